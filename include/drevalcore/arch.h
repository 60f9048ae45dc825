// Processor services the portable code needs. Each target supplies them in its
// own file: the image in arch/aarch64, the host tests in tests/host/fakes.
#pragma once

#include "drevalcore/types.h"


// One processor yield hint inside a polling loop.
void cpu_relax();
// Wait for an interrupt.
void cpu_wait_for_interrupt();
// The free-running counter (CNTPCT_EL0 on AArch64) and its frequency in Hz.
uint64_t arch_counter_now();
uint64_t arch_counter_frequency();

