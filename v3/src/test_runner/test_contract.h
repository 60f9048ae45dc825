// The suite's contract checks (the engine may not change what a passing case
// computes): their violation count, which the runner reports in its summary.
#pragma once

#include "drevalcore/rt/types.h"

// Zeroes the violation count.
void test_contract_reset();
// Violations counted since the last reset.
int32_t test_contract_violations();
