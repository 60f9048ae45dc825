// Hera's bring-up: the v3 system's root VM, built once at start-up.
//
// The order matters: the VM memory must be the first request of its size (so
// it comes from the guarded arena), the bootstrap mark comes before anything is
// interpreted in Hera, the RAM blocks exist before the self-tests touch
// blocks, and the executable regions are frozen only after the suite ran.
// The suite runs on Hera's native stack: the stack the start-up runs on (the
// firmware's) is far too small for deeply nested Forth.
#include "hera_boot.h"

#include "test_runner/test_common.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/console/console.h"
#include "drevalcore/hal/hal.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/context/parity.h"
#include "drevalcore/vm/context/vm_arena.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "capsule/capsule_hooks.h"
#include "forth/vm.h"
#include "engine/vm_physics.h"
#include "word_source/fleet/capsule_words.h"

namespace {

constinit VM hera = {};

// RAM blocks 0..2047 of the block subsystem.
alignas(4096) constinit uint8_t ram_area[HERA_RAM_AREA_SIZE] = {};

}  // namespace

VM* vm_hera() { return &hera; }

int32_t vm_boot_hera(ParityRecord* record) {
  ParityRecord local;
  ParityRecord* r = record ? record : &local;
  *r = ParityRecord{};
  r->code = PARITY_CODE_NO_VM;

  hal_init();
  rt::time_ops_install();
  HalOps* host = hal_ops_default();

  if (vm_init(&hera, host) != 0 || hera.error) {
    // A VM that failed to build is reported as no VM, never as a dictionary.
    console_println("VM: init failed");
    parity_collect(nullptr, r);
    parity_report(r);
    return -1;
  }
  if (dv_vm_native_stack_alloc(&hera.native_stack) != 0) console_println("VM: Hera native stack allocation failed");
  capsule_hooks_install();
  capsule_vm_registry_init(&hera);
  hera.identity = vm_id_mama();
  vm_physics_register(hera.identity);
  run_log_init();
  register_capsule_words(&hera);

  klog_set_level(LOG_TEST);
  vm_mark_bootstrap_complete(&hera);
  blk_subsys_init(ram_area, sizeof ram_area);

  console_println("POST: Running comprehensive test suite...");
  vm_run_on_native_stack(&hera, test_run_all);

  parity_collect(&hera, r);
  const TestTotals* t = test_totals();
  r->tests = t->run;
  r->pass = t->passed;
  r->fail = t->failed;
  r->skip = t->stubs;
  r->err = t->errors;
  parity_report(r);
  console_println(r->code == 0 && r->fail == 0 && r->err == 0 ? "POST: PASSED" : "POST: FAILED");

  hal_exec_regions_freeze();
  return r->code != 0 ? -1 : 0;
}
