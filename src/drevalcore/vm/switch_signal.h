// Switch signals: per-VM counters the timer tick advances to choose the next
// VM for a cooperative switch.
#pragma once

#include "drevalcore/types.h"
#include "drevalcore/vm/vm_id.h"

// Run by every heartbeat tick, in interrupt context.
void switch_signal_tick();
// Takes and clears the pending switch target; vm_id_none() when none.
VmId switch_signal_take_pending();
// Records that the VM is being switched to (clears its counters).
void switch_signal_ran(VmId id);
// Marks the VM as having work.
void switch_signal_mark_ready(VmId id);
// The VM's slot index, added with cleared counters when absent; -1 when the
// table is full.
int32_t switch_signal_add(VmId id);
