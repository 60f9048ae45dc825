// System-wide state of the outer interpreter.
//
// Two globals, written only around vm_interpret: the interpreting VM and the
// vm_interpret_active of active calls. Both return to their previous values when a call
// ends, whatever VM it ran in.
#include "vm_interpret_state.h"

constinit int32_t vm_interpret_active = 0;

namespace {
constinit VM* interpreting = nullptr;
}  // namespace

VM* vm_interpreting() { return interpreting; }

int32_t vm_interpret_nesting() { return vm_interpret_active; }

VM* vm_interpret_enter(VM* vm) {
  VM* previous = interpreting;
  interpreting = vm;
  vm_interpret_active++;
  return previous;
}

void vm_interpret_leave(VM* previous) {
  vm_interpret_active--;
  interpreting = previous;
}
