// libFuzzer harness for the v3 VM: each input is split into lines that a fresh
// VM interprets as the console would, each line under a step budget (the
// break ends it, so loops without end are fuzzed too). The mutator puts in
// the names of every registered word and edge numbers; the seed corpus holds
// the lines of the host tests' sessions (tools/fuzz_seeds.py). Afterwards the
// VM's stacks, nesting counters and HERE must be in range and the stacks must
// still work. Only BYE, COLD and REBOOT are kept out.
#include "fakes/fake_mmio.h"
#include "fuzz_vm.h"

using fuzzvm::check;

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t max_size, unsigned seed) {
  return fuzzvm::mutate_forth(data, size, max_size, seed);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = fuzzvm::setup_kernel();
  if (!ready || size > 4096) return 0;
  fuzzvm::learn_fresh_vm_words();
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos || fuzzvm::excluded(text)) return 0;

  VM* vm = fuzzvm::fresh_vm();
  if (!vm) return 0;
  fuzzvm::run_lines(vm, text, [&] { fuzzvm::check_vm_state(vm); });
  fuzzvm::check_plain_line(vm);
  fuzzvm::drop_vm(vm);
  fake::uart_clear();
  return 0;
}
