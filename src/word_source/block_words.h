// Services of the block word set that other word sets call.
//
// block_words_cross_device tells copying words (MOVE, CMOVE, CMOVE>) whether
// two VM addresses lie in block-window slots holding blocks of two different
// block devices; such a copy is refused.
#pragma once

#include "drevalcore/types.h"

struct VM;

// 1 when both VM addresses lie in window slots that hold blocks (non-zero
// block numbers) living on two different devices, else 0.
int32_t block_words_cross_device(VM* vm, uint64_t a, uint64_t b);
