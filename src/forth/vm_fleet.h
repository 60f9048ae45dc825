// What the VM core asks of the VM fleet between words.
//
// After each word at interpreter nesting 1 or less the inner interpreter
// hands one queued kernel-Zedaru message to the VM, then runs the preemption
// point when the tick asked for a switch. Both services belong to the fleet
// (kernel-Zedaru and VM switching); the core reaches them only through this
// table, which each fills when it starts. The two gates are the fleet's own
// counts, kept here so that the core tests each with one load per word and
// calls out only when one is set.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

struct VmFleetHooks {
  int32_t (*deliver)(VM* vm);  // one queued message into vm (kh_deliver)
  int32_t (*preempt)(VM* vm);  // the preemption point (vm_preempt_point)
};

extern VmFleetHooks vm_fleet_hooks;

// Messages queued in all kernel-Zedaru queues together; kept by the queue code.
extern uint32_t kh_queued_total;

// Non-zero while a switch request is pending; set by the switch-signal tick.
extern uint32_t vm_switch_pending;

// Calls the inner interpreter has made through the hooks above (so the fast
// loop can tell that a heartbeat ran no other VM's or message's code).
extern uint64_t vm_fleet_hook_calls;
