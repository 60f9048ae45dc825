// Switch signals: which waiting v3 VM gets the processor next.
//
// The table holds one slot per schedulable VM, in the order the VMs were
// added. Every timer tick (switch_signal_tick, from the heartbeat's interrupt
// step) resets the running VM's slot and ages every other slot by one; when no
// switch is pending, the first slot that has waited 50 ticks or more and is
// marked ready becomes the pending target. The foreground takes the target at
// its preemption point (switch_signal_take_pending) and reports the switch
// (switch_signal_ran). Nothing here switches contexts.
//
// Rules: only switch_signal_tick runs in interrupt context. Foreground edits
// of the slots (add, remove with its shift) are shielded from the tick: a tick
// that arrives during an edit is held back and run by the foreground once the
// edit is done, so a tick never sees a slot half moved and no tick is lost.
// The tick writes the pending target only while nothing is pending, so taking
// it needs no shield. vm_switch_pending (vm_switch.h) mirrors the pending flag.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

struct SwitchSignal {
  VmId vm;
  uint32_t ticks_since_run;  // 0 while it is the running VM
  int32_t ready;             // nonzero when the VM has work waiting
};

// A ready VM becomes the target once it has waited this many ticks.
constexpr uint32_t SWITCH_SIGNAL_THRESHOLD = 50;

// Allocates the table with one slot per Stadium quota slot and prints
// "Switch-signal: N slots"; -1 for capacity 0 or a failed allocation.
int32_t switch_signal_init();
// The same with a given capacity (switch_signal_init passes the Stadium's).
int32_t switch_signal_init_slots(uint64_t capacity);
// The id's existing slot, or a new slot at the end with zero counters; -1
// when the table is full (or not made).
int32_t switch_signal_add(VmId id);
// Slot index of the id, or -1.
int32_t switch_signal_find(VmId id);
// Removes the id's slot, moving later slots down; clears a pending switch to
// it. 0, or -1 when the id has no slot.
int32_t switch_signal_remove(VmId id);
// The interrupt step: the running VM's slot index, or -1 when the running VM
// has none (or there is no running VM).
int32_t switch_signal_tick();
// The pending target, clearing the pending flag; vm_id_none() when none.
VmId switch_signal_take_pending();
// The foreground switched to the VM: its slot's counters are cleared, the
// switch count grows and the ticks since the last switch restart. Slot or -1.
int32_t switch_signal_ran(VmId id);
// Sets the VM's ready flag. Slot or -1.
int32_t switch_signal_mark_ready(VmId id);

// Telemetry.
uint64_t switch_signal_switch_count();
uint32_t switch_signal_ticks_since_switch();
int32_t switch_signal_current_slot();
uint32_t switch_signal_ticks_of_vm(VmId id);      // 0 when the id has no slot
uint32_t switch_signal_count();
uint32_t switch_signal_capacity();
uint32_t switch_signal_ticks_of_slot(int32_t i);  // 0 outside the used slots

