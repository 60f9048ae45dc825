// The v3 path of the start-up: the fleet's Stadium seat for Hera, Hera with
// her self-test and parity report, the devices, the Mama capsule run in Hera,
// the heartbeat, the births of Zizode and Artemis, and last the console. From
// Hera's bring-up on, everything runs on Hera's own 2 MiB native stack: the
// firmware's stack the start-up arrives on is far too small for deeply nested
// Forth.
//
// Every step prints its line and the start goes on when it fails; the births
// and the EXEC-DOE line are interpreted in Hera as they are and report there.
#include "drevalcore/arch/arch.h"
#include "drevalcore/vm/artemis/artemis_disk.h"
#include "drevalcore/vm/identity/vorn.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/boot/bootargs.h"
#include "drevalcore/console/console.h"
#include "drevalcore/startup/kernel.h"
#include "drevalcore/boot/loader.h"
#include "drevalcore/pci/pci.h"
#include "drevalcore/virtio/rng.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/boot/uefi.h"
#include "drevalcore/virtio/virtio_blk.h"
#include "drevalcore/virtio/virtio_input.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/zedaru/kernel_zedaru_selftest.h"
#include "drevalcore/vm/context/parity.h"
#include "drevalcore/vm/fleet/vm_parity_lines.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "drevalcore/usb/xhci.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/block/ramdrive.h"
#include "capsule/capsule_birth.h"
#include "capsule/capsule_loader.h"
#include "hera/console_repl.h"
#include "drevalcore/capsule/capsule.h"
#include "engine/stadium.h"
#include "hera/hera_boot.h"
#include "forth/vm.h"

namespace {

constexpr uint32_t XHCI_MAX_CONTROLLERS = 8;

constinit BootInfo* v3_boot_info = nullptr;
constinit BlockDevice artemis_disk = {};
constinit XhciController xhci_controllers[XHCI_MAX_CONTROLLERS] = {};

// One start-up line in Hera; the flags it leaves are cleared for the next one.
// A line that failed leaves Hera's data stack as it found it, so what a failed
// word did not consume is not left for the console's first line.
void interpret_in_hera(VM* hera, const char* line) {
  int32_t depth = hera->dsp;
  vm_interpret(hera, line);
  if (hera->error && hera->dsp > depth) hera->dsp = depth;
  hera->error = 0;
  hera->abort_flag = 0;
}

void birth_fleet_vm(VM* hera, const char* name, const char* line) {
  char text[64];
  rt::snprintf(text, sizeof text, "Startup: birthing %s (fleet foundation)...", name);
  console_println(text);
  interpret_in_hera(hera, line);
  VmRecord rec;
  bool live = capsule_vm_lookup_name_ci(name, &rec) == 0 && rec.state == VM_STATE_LIVE;
  rt::snprintf(text, sizeof text, live ? "Startup: %s live" : "Startup: %s birth registry lookup FAILED", name);
  console_println(text);
  // The start-up's VMs are the core of the fleet: child VMs may not drive them.
  if (live) capsule_vm_mark_core(rec.id);
}

void pin_strict(VM* hera, const char* word, const char* line) {
  DictEntry* e = vm_find_word(hera, word, rt::strlen(word));
  if (!e) return;
  e->acl_mode = 1;
  e->acl_pinned = 1;
  console_println(line);
}

void start_devices(BootInfo* bi) {
  console_println("PCI: init...");
  pci_init(bi ? bi->acpi_rsdp : 0);
  console_println(rng_init() == 0 ? "entropy: ready" : "entropy: not available (continuing without)");

  if (virtio_blk_probe(&artemis_disk) == 0) {
    console_println("Artemis: virtio-blk attached");
    blk_subsys_attach_device(&artemis_disk);
    artemis_disk_stamp(&artemis_disk);
    vorn_root_key_load(vm_hera());
  } else {
    console_println("Artemis: no virtio-blk disk (continuing without)");
  }
  virtio_input_probe();
  for (uint32_t i = 0; i < XHCI_MAX_CONTROLLERS; i++) {
    int32_t r = xhci_probe(&xhci_controllers[i], i);
    if (r == 1) break;
    if (r == 0) xhci_init(&xhci_controllers[i]);
  }
  kernel_screen_console_init(bi);
}

}  // namespace

void kernel_screen_console_init(const BootInfo* bi) {
  if (!bi || bi->framebuffer.base == 0 || bi->framebuffer.size == 0) return;
  console_screen_init(&bi->framebuffer, bi->framebuffer.pixel_format == 0 ? 1 : 0);
}

void kernel_stadium_grant_selftest(VmId parent, const char* name) {
  constexpr VmId test = {0, 1};  // keeps its quota slot afterwards
  if (stadium_quota_birth(test, parent) != 0) {
    console_println("Stadium quota grant self-test: REFUSED");
    return;
  }
  console_println("Stadium quota grant self-test: OK");
  char line[128];
  rt::snprintf(line, sizeof line, "  %s reservoir=%llu", name, stadium_reservoir(parent));
  console_println(line);
  rt::snprintf(line, sizeof line, "  test-vm reservoir=%llu", stadium_reservoir(test));
  console_println(line);
}

namespace {

// Hera runs the Mama capsule from a kernel heap copy of the capsule image;
// its blocks are cleared from the RAM drive afterwards.
void mama_birth(VM* hera) {
  const CapsuleDirectory* dir = capsule_get_directory();
  auto* copy = static_cast<CapsuleDirectory*>(kmalloc(sizeof(CapsuleDirectory)));
  if (!copy) {
    console_println("Init: dir alloc FAILED");
    return;
  }
  rt::memcpy(copy, dir, sizeof *copy);
  auto* arena = static_cast<uint8_t*>(kmalloc(dir->arena_size ? dir->arena_size : 1));
  if (!arena) {
    console_println("Init: arena alloc FAILED");
    return;
  }
  rt::memcpy(arena, capsule_get_arena(), dir->arena_size);
  copy->arena = arena;
  console_println("Init: Mama birth...");
  if (capsule_birth_mama(hera, copy, capsule_get_descriptors(), capsule_get_names(), arena) != 0) {
    console_println("Init: Mama birth FAILED");
    return;
  }
  console_println("Init: Mama birth OK");
  const CapsuleDescriptor* mama = capsule_find_mama_init(copy, capsule_get_descriptors());
  if (mama) capsule_clear_payload_blocks(arena + mama->payload_offset, mama->payload_length);
}

// Everything after Hera's bring-up, on Hera's native stack.
void v3_after_hera(VM* hera) {
  BootInfo* bi = v3_boot_info;
  kernel_apply_log_level(bi);

  capsule_parity_set_sink(nullptr, console_print);

  // The block chain: RAM blocks 0..2047 in a heap area, the RAM drive after them.
  void* area = kmalloc(RAMDRIVE_AREA_SIZE);
  void* drive = kmalloc(RAMDRIVE_BUFFER_SIZE);
  if (!area || !drive) {
    console_println("Init: blk alloc FAILED");
  } else {
    rt::memset(area, 0, RAMDRIVE_AREA_SIZE);
    rt::memset(drive, 0, RAMDRIVE_BUFFER_SIZE);
    capsule_ramdrive_register(hera, area, RAMDRIVE_AREA_SIZE, drive);
  }

  start_devices(bi);

  mama_birth(hera);
  pin_strict(hera, "CAPSULE-BIRTH", "ACL: CAPSULE-BIRTH pinned STRICT");
  pin_strict(hera, "BIRTH", "ACL: BIRTH pinned STRICT");

  kernel_start_heartbeat();
  stadium_words_report(vm_id_mama());
  kernel_stadium_grant_selftest(vm_id_mama(), "Hera");
  kh_selftest_alloc_release();

  birth_fleet_vm(hera, "Zizode", "S\" Zizode\" BIRTH");
  birth_fleet_vm(hera, "Artemis", "S\" Artemis\" BIRTH");

  if (bi && bi->args.doe) {
    console_println("Startup: --doe flag set \xE2\x80\x94 running EXEC-DOE");
    // The experiment words come with the doe.4th capsule: load it first when
    // Hera has none, so the flag runs the experiment instead of always failing.
    if (!vm_find_word(hera, "EXEC-DOE", 8)) vm_interpret(hera, "S\" doe.4th\" EXEC");
    vm_interpret(hera, "12345 3 EXEC-DOE BYE");
    if (hera->error) {
      console_println("Startup: EXEC-DOE ERROR");
      hera->error = 0;
    }
    hera->abort_flag = 0;
    if (hera->halt)
      for (;;) arch_wait_for_interrupt();
  }

  EfiRuntimeServices* rs = kernel_runtime_services;
  if (rs && rs->set_variable)
    rs->set_variable(u"QuillmothRebootTries", &BOOT_VARS_GUID, BOOT_VARS_ATTRIBUTES, 0, nullptr);
  kernel_report_heartbeat();

  VmRecord rec;
  if (capsule_vm_lookup_id(vm_id_mama(), &rec) == 0) {
    switch_signal_add(vm_id_mama());
    vm_set_current(hera);
  }
  const char* const fleet[] = {"Artemis", "Zizode"};
  for (const char* name : fleet)
    if (capsule_vm_lookup_name(name, &rec) == 0 && rec.state == VM_STATE_LIVE) switch_signal_add(rec.id);
  kh_selftests_after_births();

  kernel_test_hook(bi);
  console_cli_start(hera);
}

}  // namespace

void kernel_startup_v3(BootInfo* bi) {
  stadium_seat_hera();
  kh_channel_subscribe(0, vm_id_mama());
  stadium_words_init();
  stadium_blocks_init();
  console_println("VM: bootstrap parity...");
  ParityRecord parity;
  console_println(vm_boot_hera(&parity) != 0 ? "VM: parity bootstrap FAILED" : "VM: parity bootstrap complete");
  v3_boot_info = bi;
  vm_run_on_native_stack(vm_hera(), v3_after_hera);
  for (;;) arch_wait_for_interrupt();
}
