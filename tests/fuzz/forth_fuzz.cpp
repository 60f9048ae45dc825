// libFuzzer harness for the v3 VM: each input is split into lines that a fresh
// VM interprets as the console would (error and abort flags cleared between
// lines). Afterwards the VM's stacks, nesting counters and HERE must be in
// range and a plain line must still work. Inputs that name words which wait
// for keys, loop without bound or restart the machine are skipped: they are
// legitimate Forth, not faults.
#include "fakes/fake_mmio.h"
#include "fuzz_vm.h"

using fuzzvm::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = fuzzvm::setup_kernel();
  if (!ready || size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos || fuzzvm::skipped(text)) return 0;

  VM* vm = fuzzvm::fresh_vm();
  if (!vm) return 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    vm->error = 0;
    vm->abort_flag = 0;
    vm_interpret(vm, line.c_str());
    fuzzvm::check_vm_state(vm);
    start = end + 1;
  }
  // The VM still takes a plain line.
  vm->error = 0;
  vm->abort_flag = 0;
  vm->compile_flag = 0;
  vm->dsp = -1;
  vm_push(vm, 40);
  vm_push(vm, 2);
  check(vm->dsp == 1 && vm_pop(vm) == 2 && vm_pop(vm) == 40);
  fuzzvm::drop_vm(vm);
  fake::uart_clear();
  return 0;
}
