// The rolling window.
//
// Not built yet: no VM has a window, so nothing is recorded.
#include "rolling_window.h"

void rolling_window_record(RollingWindow*, uint32_t) {}
