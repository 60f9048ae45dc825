// libFuzzer harness for the capsule block executor: each input is a capsule
// payload ("Block N" headers and their lines, as a drive's personality may
// carry) that a fresh VM runs block by block with the deferral window, over
// RAM blocks and the RAM drive. Afterwards the VM's stacks, nesting counters
// and HERE must be in range, no definition may be left open, and the payload's
// blocks can be cleared again. Inputs that name words which wait for keys,
// loop without bound or restart the machine are skipped: they are legitimate
// Forth, not faults.
#include "capsule/capsule_loader.h"
#include "drevalcore/block/blk_subsys.h"
#include "fakes/fake_mmio.h"
#include "fuzz_vm.h"

namespace {

// The kernel heap, RAM blocks 0..2047 and the RAM drive 2048..3071.
bool setup() {
  if (!fuzzvm::setup_kernel()) return false;
  static uint8_t area[2129920];
  static uint8_t drive[1024 * 1024];
  return blk_subsys_init(area, sizeof area) == 0 && blk_subsys_attach_raw(drive, 1024) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos || fuzzvm::skipped(text)) return 0;

  VM* vm = fuzzvm::fresh_vm();
  if (!vm) return 0;
  exec_block(vm, data, size);
  fuzzvm::check_vm_state(vm);
  fuzzvm::check(vm->compile_flag == 0);
  capsule_clear_payload_blocks(data, size);
  fuzzvm::drop_vm(vm);
  fake::uart_clear();
  return 0;
}
