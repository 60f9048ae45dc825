// Switch signals. The VM fleet is not built yet: there are no slots, so a tick
// has nothing to count, no switch is ever pending and no VM can be added.
#include "drevalcore/vm/switch_signal.h"

void switch_signal_tick() {}
VmId switch_signal_take_pending() { return vm_id_none(); }
void switch_signal_ran(VmId) {}
void switch_signal_mark_ready(VmId) {}
int32_t switch_signal_add(VmId) { return -1; }
