// Switch signals: per-VM counters the timer tick advances to choose the next
// VM for a cooperative switch.
#pragma once

#include "drevalcore/types.h"

// Run by every heartbeat tick, in interrupt context.
void switch_signal_tick();
