// Start-up after kernel_main: the 100 Hz heartbeat, the choice between the two
// Forth systems, and the path of the chosen one. Interrupts stay masked until
// the chosen path starts the heartbeat (under v4, the stick service at the end
// of v4_start).
#include "drevalcore/arch/arch.h"
#include "drevalcore/boot/bootargs.h"
#include "drevalcore/console/console.h"
#include "drevalcore/startup/kernel.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/pci/pci.h"
#include "drevalcore/virtio/rng.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/virtio/virtio_input.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/block/ramdrive.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "engine/heartbeat.h"
#include "kernel/v4_kernel.h"
#include "engine/stadium.h"
#include "engine/stadium_opcodes.h"

namespace {

// The boot record, for the v4 device start that v4_start calls back.
constinit BootInfo* v4_boot_info = nullptr;

// For steps the start-up cannot go on without. It never returns, so code after a call may rely on
// the step having worked.
[[noreturn]] void stop_here(const char* text) {
  console_println(text);
  for (;;) cpu_relax();
}

}  // namespace

// Version 3 needs both the request and a boot disk that is not a stick. Asking for 3 on a stick
// therefore gives 4, as does a null record.
uint32_t kernel_choose_system(const BootInfo* bi) {
  if (!bi) return 4;
  return (bi->args.system == 3 && !bi->boot_disk.is_stick) ? 3 : 4;
}

// Only explains the choice, so its branches must be kept in step with kernel_choose_system.
void kernel_report_choice(const BootInfo* bi) {
  bool stick = bi && bi->boot_disk.is_stick;
  uint32_t asked = bi ? bi->args.system : 0;
  console_println(stick ? "Boot disk: a TorvelinOS stick" : "Boot disk: not a TorvelinOS stick");
  // Tested before the plain asked == 3 case, which would otherwise announce v3 on a stick that
  // gets v4.
  if (asked == 3 && stick) console_println("System: v3 is not on this stick -- Quillmoth v4");
  else if (asked == 4) console_println("System: Quillmoth v4 (system=v4)");
  else if (asked == 3) console_println("System: Quillmoth v3 (system=v3)");
  else console_println("System: Quillmoth v4 (this build's default)");
}

uint64_t cpu_yield_hint(uint64_t value) {
  cpu_relax();
  return value;
}

// timer_arm loads the reload value that timer_configure_tick stored, so the tick must be
// configured before this runs.
void kernel_start_heartbeat() {
  console_println("Starting heartbeat...");
  timer_arm();
  arch_irq_enable();
  console_println("Heartbeat running.");
}

void kernel_report_heartbeat() {
  uint64_t start = heartbeat_ticks();
  // Waits for three further ticks, but gives up after 100 million spins so that a heartbeat that
  // does not beat cannot hang the start-up.
  for (uint64_t spins = 0; heartbeat_ticks() - start < 3 && spins < 100000000; spins++) cpu_yield_hint(spins);
  char line[96];
  rt::snprintf(line, sizeof line, "Heartbeat: %llu ticks, trust=0x%08x, variance=0x%08x\n", heartbeat_ticks(),
               static_cast<uint32_t>(heartbeat_trust()), static_cast<uint32_t>(heartbeat_state()->variance));
  console_print(line);
}

void kernel_startup(BootInfo* bi) {
  console_println("Heartbeat: init...");
  uint64_t f = timer_frequency();
  // Only computes the reload value; nothing ticks until timer_arm. A 62.5 MHz counter at 100 Hz
  // gives 62,500,000 / 100 = 625,000 counts.
  if (timer_configure_tick(f, 100) != 0) console_println("APIC Timer initialization failed.");
  heartbeat_init(f, 100);
  console_println("Heartbeat: init done");
  console_println("Kernel initialization complete.");
  console_println("Boot successful!\n");
  kernel_report_choice(bi);

  // This branch does not fall through to the v4 set-up: kernel_startup_v3 ends in an endless wait.
  if (kernel_choose_system(bi) == 3) {
    // The v3 system's Stadium belongs to Hera; the fleet's tables are sized
    // from its quota slots.
    stadium_init_boot();
    session_table_init();
    switch_signal_init();
    kh_channels_init();
    kh_queues_init();
    kernel_startup_v3(bi);
  }

  // The v4 system: the Stadium belongs to Hera's node.
  VmId hera = node_identity(static_cast<uint64_t>(V4_HERA_ID));
  // The Stadium comes first here too, because the tables set up after it are sized from its quota
  // slots.
  stadium_init(hera);
  session_table_init();
  switch_signal_init();
  kh_channels_init();
  kh_queues_init();
  stadium_seat_first_patron(hera, "Hera");
  stadium_words_init();
  stadium_blocks_init();
  stadium_opcodes_init();
  kernel_test_hook(bi);
  // The device callback takes no arguments, so the record must be stored before v4_start is
  // called.
  v4_boot_info = bi;
  v4_start(kernel_v4_devices_start, bi ? &bi->boot_disk : nullptr);
  v4_feed_stadium();
  stadium_opcodes_report(hera);
  stadium_words_report(hera);
  kernel_stadium_grant_selftest(hera, "Hera");
  kernel_report_heartbeat();
  v4_console_loop();
}

// Runs as a callback of v4_start. The RAM block chain is required and stops the start-up when it
// fails, while missing entropy is only reported. The result is that of the input probe.
int32_t kernel_v4_devices_start() {
  BootInfo* bi = v4_boot_info;
  void* area = kmalloc(RAMDRIVE_AREA_SIZE);
  void* drive = kmalloc(RAMDRIVE_BUFFER_SIZE);
  kernel_apply_log_level(bi);
  if (!area || !drive) stop_here("Quillmoth v4: no memory for the block chain");
  rt::memset(area, 0, RAMDRIVE_AREA_SIZE);
  rt::memset(drive, 0, RAMDRIVE_BUFFER_SIZE);
  if (capsule_ramdrive_register(nullptr, area, RAMDRIVE_AREA_SIZE, drive) != 0)
    stop_here("Quillmoth v4: the block chain could not be set up");

  console_println("PCI: init...");
  pci_init(bi ? bi->acpi_rsdp : 0);
  console_println(rng_init() == 0 ? "entropy: ready" : "entropy: not available (continuing without)");
  kernel_screen_console_init(bi);
  // The routing is set in both cases, even when kernel_screen_console_init returned early for want
  // of a framebuffer.
  if (bi && bi->args.screen_boot) {
    console_set_screen_routing(1);
    console_screen_use_ttf();
    console_println("Screen: the console stays on until login (screen=boot)");
  } else {
    console_set_screen_routing(0);
  }
  return virtio_input_probe();
}
