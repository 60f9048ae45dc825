// The rolling window: a ring of the last 4096 executed word ids per VM.
#pragma once

#include "drevalcore/rt/types.h"

struct RollingWindow;

// Records a word id below 1024; a null window is accepted.
void rolling_window_record(RollingWindow* window, uint32_t word_id);
