// MINT-VORN: the replacement stick mint of the v4 console's kernel word 2.
// Not built in this tree: it says so and changes nothing.
#pragma once

#include "drevalcore/rt/types.h"

// 0 when a stick was minted; -1 when nothing was done.
int32_t mint_vorn();
