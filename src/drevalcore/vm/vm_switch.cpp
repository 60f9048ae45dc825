// Cooperative VM switching.
//
// Native VM contexts are not built yet: no switch request is ever pending and
// the preemption point never switches.
#include "drevalcore/vm/vm_switch.h"

constinit uint32_t vm_switch_pending = 0;

int32_t vm_preempt_point(VM*) { return 0; }
