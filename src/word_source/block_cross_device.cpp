// The cross-device test of the block window, until the block layer exists.
//
// Without the block layer no block lives on any attached device, so no two
// window slots can hold blocks of two different devices: the answer is 0.
// The block word set replaces this file with the real test.
#include "block_words.h"

int32_t block_words_cross_device(VM*, uint64_t, uint64_t) { return 0; }
