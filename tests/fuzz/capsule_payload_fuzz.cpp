// libFuzzer harness for the capsule block executor: each input is a capsule
// payload ("Block N" headers and their lines, as a drive's personality may
// carry) that a fresh VM runs block by block with the deferral window, over
// RAM blocks and the RAM drive, under a step budget. An input that does not
// start with a header gets "Block 1" before it, so every input runs Forth;
// the mutator puts in headers of edge block numbers beside word names. The
// seed corpus holds the host tests' lines as payloads (tools/fuzz_seeds.py).
// Afterwards the VM's stacks, nesting counters and HERE must be in range, no
// definition may be left open, and the payload's blocks can be cleared again.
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

const std::vector<std::string>& headers() {
  static const std::vector<std::string> h = [] {
    std::vector<std::string> v;
    for (const char* n : {"0", "1", "2", "7", "1023", "1024", "2047", "2048", "3071", "3072", "65535",
                          "99999999999999999999"})
      v.push_back(std::string("\nBlock ") + n + "\n");
    return v;
  }();
  return h;
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  return fuzzvm::mutate_forth(data, size, max_size, seed, headers());
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size > 8192) return 0;
  fuzzvm::learn_fresh_vm_words();
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos || fuzzvm::excluded(text)) return 0;
  if (text.compare(0, 6, "Block ") != 0) text = "Block 1\n" + text;
  const uint8_t* payload = reinterpret_cast<const uint8_t*>(text.data());

  VM* vm = fuzzvm::fresh_vm();
  if (!vm) return 0;
  fuzzvm::budget_begin(vm, 40000);
  exec_block(vm, payload, text.size());
  fuzzvm::budget_end();
  fuzzvm::check_vm_state(vm);
  fuzzvm::check(vm->compile_flag == 0);
  capsule_clear_payload_blocks(payload, text.size());
  fuzzvm::drop_vm(vm);
  fake::uart_clear();
  return 0;
}
