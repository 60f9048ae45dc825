// System-wide state of the outer interpreter: which VM is inside vm_interpret
// and how many vm_interpret calls are active in all VMs together.
//
// vm_interpret enters and leaves it around every line; the logger reads the
// interpreting VM to stage its lines, the inner interpreter reads the nesting
// to decide whether message delivery and preemption may run.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

// The VM now inside vm_interpret, or null.
VM* vm_interpreting();
// Active vm_interpret calls in all VMs together (read inline on the per-word path).
extern int32_t vm_interpret_active;
// true while fewer than two vm_interpret calls are active.
inline bool vm_interpret_is_outermost() { return vm_interpret_active < 2; }
// Active vm_interpret calls in all VMs.
int32_t vm_interpret_nesting();

// Used by vm_interpret only: makes vm the interpreting VM and counts one more
// active call; returns the VM that was interpreting before.
VM* vm_interpret_enter(VM* vm);
// Undoes vm_interpret_enter, restoring the previous interpreting VM.
void vm_interpret_leave(VM* previous);
