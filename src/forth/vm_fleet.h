// What the VM core asks of the VM fleet and of the console between words.
//
// After each word at interpreter nesting 1 or less the inner interpreter
// hands one queued kernel-Zedaru message to the VM, then runs the preemption
// point when the tick asked for a switch. Both services belong to the fleet
// (kernel-Zedaru and VM switching); the core reaches them only through this
// table, which each fills when it starts. The two gates are the fleet's own
// counts, kept here so that the core tests each with one load per word and
// calls out only when one is set.
//
// The switch gate carries two more requests that the input side raises: an
// input check (the heartbeat asks for the break keys to be looked at, in the
// foreground) and a break (a break key came: every running colon body ends
// with the error flag, at every nesting, until the console clears it when
// its line is over). The fast loop closes on any set bit, so neither costs
// it anything while clear.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

struct VmFleetHooks {
  int32_t (*deliver)(VM* vm);  // one queued message into vm (kh_deliver)
  int32_t (*preempt)(VM* vm);  // the preemption point (vm_preempt_point)
  void (*input)(VM* vm);       // the input check: looks for a break key
};

extern VmFleetHooks vm_fleet_hooks;

// Messages queued in all kernel-Zedaru queues together; kept by the queue code.
extern uint32_t kh_queued_total;

// The gate bits of vm_switch_pending.
constexpr uint32_t VM_GATE_SWITCH = 1;  // the switch-signal tick asks for a switch
constexpr uint32_t VM_GATE_INPUT = 2;   // an input check is due
constexpr uint32_t VM_GATE_BREAK = 4;   // a break key ends the running line
constexpr uint32_t VM_GATE_INPUT_BITS = VM_GATE_INPUT | VM_GATE_BREAK;

// Non-zero while a request is pending; each bit is set and cleared on its
// own, from interrupts as well as the foreground.
extern uint32_t vm_switch_pending;

// Calls the inner interpreter has made through the hooks above (so the fast
// loop can tell that a heartbeat ran no other VM's or message's code).
extern uint64_t vm_fleet_hook_calls;

inline void vm_gate_raise(uint32_t bits) { __atomic_fetch_or(&vm_switch_pending, bits, __ATOMIC_SEQ_CST); }
inline void vm_gate_clear(uint32_t bits) { __atomic_fetch_and(&vm_switch_pending, ~bits, __ATOMIC_SEQ_CST); }

// The input requests at a word boundary: the input check runs (its bit is
// cleared first), then a pending break sets vm's error flag.
void vm_gate_input_step(VM* vm);

// For a word's own long loop (output of a count the user gave): every so
// many steps, the same input requests as between words; true when a break
// ends the word (vm's error flag is then set).
bool vm_break_poll(VM* vm);
