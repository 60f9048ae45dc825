// Cooperative VM switching: the preemption point between two words.
//
// The inner interpreter calls vm_preempt_point after each word at interpreter
// nesting 1 or less, but only when vm_switch_requested() says the tick has
// chosen a target; the flag is an inline read kept up to date by the
// switch-signal service, so the per-word cost is one load while no switch is due.
#pragma once

#include "drevalcore/types.h"

struct VM;

// Non-zero while a switch request is pending; set by the switch-signal tick.
extern uint32_t vm_switch_pending;

inline bool vm_switch_requested() { return vm_switch_pending != 0; }

// Takes the pending switch request and switches to its VM; 1 when it switched
// (and control came back), else 0.
int32_t vm_preempt_point(VM* vm);
