// Switch signals. The VM fleet is not built yet: there are no slots, so a tick
// has nothing to count.
#include "drevalcore/vm/switch_signal.h"

void switch_signal_tick() {}
