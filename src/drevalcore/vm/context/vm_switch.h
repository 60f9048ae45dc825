// Cooperative VM switching on the VMs' native stacks.
//
// One VM runs at a time: the current VM. A running VM gives the processor to
// another only at the preemption point between two words or by yielding from
// its own context; no VM is ever suspended inside a primitive. A VM that has
// never run gets a fresh context at the top of its native stack, which starts
// in vm_context_body: it delivers the VM's queued messages, then yields back
// to the VM that switched to it. A suspended VM keeps the stack pointer of its
// context in its saved-context field until it is resumed.
//
// The inner interpreter calls vm_preempt_point after each word at interpreter
// nesting 1 or less, but only when vm_switch_requested() says the tick has
// chosen a target; the flag is an inline read kept up to date by the
// switch-signal service, so the per-word cost is one load while no switch is due.
//
// Only the foreground switches; the timer tick only counts the switch signals
// and sets the pending request.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_fleet.h"

struct VM;

inline bool vm_switch_requested() { return (vm_switch_pending & VM_GATE_SWITCH) != 0; }

// The VM whose native context runs (null until the start-up names Hera).
VM* vm_current();
void vm_set_current(VM* vm);

// Switches from the running VM to another; from's registry state becomes
// from_state (1 yielded, 5 preempted) meanwhile. Returns 0 once some VM
// switches back, or -1 at once (nothing changed) when either VM is null, both
// are the same, or either has no native stack (a VM without one could never be
// resumed, so it neither switches away nor is switched to).
int32_t vm_switch_to(VM* from, VM* to, uint32_t from_state);
// vm_switch_to with state 5 (switched out).
int32_t vm_preempt_switch(VM* from, VM* to);
// Takes the pending switch request and switches to its VM; 1 when it switched
// (and control came back), else 0.
int32_t vm_preempt_point(VM* vm);
// Entry of every fresh VM context; never returns.
void vm_context_body();

// Runs body(vm) on the VM's native stack, as that VM's own context, and
// returns when body returns; without a native stack body runs right here.
// Not reentrant: one such call at a time.
void vm_run_on_native_stack(VM* vm, void (*body)(VM* vm));
