// System-wide state of the outer interpreter.
//
// Two globals, written only around vm_interpret: the interpreting VM and the
// nesting of active calls. Both return to their previous values when a call
// ends, whatever VM it ran in.
#include "vm_interpret_state.h"

namespace {

constinit VM* interpreting = nullptr;
constinit int32_t nesting = 0;

}  // namespace

VM* vm_interpreting() { return interpreting; }

bool vm_interpret_is_outermost() { return nesting < 2; }

int32_t vm_interpret_nesting() { return nesting; }

VM* vm_interpret_enter(VM* vm) {
  VM* previous = interpreting;
  interpreting = vm;
  nesting++;
  return previous;
}

void vm_interpret_leave(VM* previous) {
  nesting--;
  interpreting = previous;
}
