// Where the dictionary-space word set puts the pad.
//
// The pad is a fixed scratch area of VM memory above the dictionary limit and
// below the block window, so text placed at PAD never lands in a block buffer
// that UPDATE or a flush would carry to disk, and HERE never reaches it.
#pragma once

#include "forth/vm.h"

constexpr uint64_t VM_PAD_SIZE = 0x1000;
constexpr uint64_t VM_PAD_ADDR = VM_BLOCK_WINDOW - VM_PAD_SIZE;  // 0x4FE000
static_assert(VM_PAD_ADDR >= VM_DICT_LIMIT, "the pad lies above the dictionary");
static_assert(VM_PAD_ADDR + VM_PAD_SIZE <= VM_BLOCK_WINDOW, "the pad stays out of the block window");
