// Start-up after kernel_main: the 100 Hz heartbeat, the choice between the two
// Forth systems, and the path of the chosen one. Interrupts stay masked until
// the chosen path starts the heartbeat.
#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/startup/kernel.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "engine/heartbeat.h"
#include "engine/stadium.h"

uint32_t kernel_choose_system(const BootInfo* bi) {
  if (!bi) return 4;
  return (bi->args.system == 3 && !bi->boot_disk.is_stick) ? 3 : 4;
}

void kernel_report_choice(const BootInfo* bi) {
  bool stick = bi && bi->boot_disk.is_stick;
  uint32_t asked = bi ? bi->args.system : 0;
  console_println(stick ? "Boot disk: a TorvelinOS stick" : "Boot disk: not a TorvelinOS stick");
  if (asked == 3 && stick) console_println("System: v3 is not on this stick -- Quillmoth v4");
  else if (asked == 4) console_println("System: Quillmoth v4 (system=v4)");
  else if (asked == 3) console_println("System: Quillmoth v3 (system=v3)");
  else console_println("System: Quillmoth v4 (this build's default)");
}

uint64_t cpu_yield_hint(uint64_t value) {
  cpu_relax();
  return value;
}

void kernel_start_heartbeat() {
  console_println("Starting heartbeat...");
  timer_arm();
  arch_irq_enable();
  console_println("Heartbeat running.");
}

void kernel_report_heartbeat() {
  uint64_t start = heartbeat_ticks();
  for (uint64_t spins = 0; heartbeat_ticks() - start < 3 && spins < 100000000; spins++) cpu_yield_hint(spins);
  char line[96];
  rt::snprintf(line, sizeof line, "Heartbeat: %llu ticks, trust=0x%08x, variance=0x%08x\n", heartbeat_ticks(),
               static_cast<uint32_t>(heartbeat_trust()), static_cast<uint32_t>(heartbeat_state()->variance));
  console_print(line);
}

void kernel_startup(BootInfo* bi) {
  console_println("Heartbeat: init...");
  uint64_t f = timer_frequency();
  if (timer_configure_tick(f, 100) != 0) console_println("APIC Timer initialization failed.");
  heartbeat_init(f, 100);
  console_println("Heartbeat: init done");
  console_println("Kernel initialization complete.");
  console_println("Boot successful!\n");
  kernel_report_choice(bi);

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

  // The v4 system is brought up by a later stage; its path so far starts the
  // heartbeat, checks that ticks arrive and names the system it would run.
  kernel_start_heartbeat();
  kernel_report_heartbeat();
  kernel_test_hook(bi);
  console_println("Start-up: the Quillmoth v4 system is not built yet; it would start here");
  for (;;) arch_wait_for_interrupt();
}
