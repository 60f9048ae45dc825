// RAM disk: a block device whose blocks live in a memory buffer that the
// caller owns (the identity mint uses a small one as scratch space).
//
// Usage: ramdisk_init(space, sizeof space, data, blocks, block size, ro, &rd),
// then blkdev_open(dev, ramdisk_ops(), &cfg) with cfg.priv = rd. The record
// lives in the caller's space (at least ramdisk_state_size() bytes, 8-byte
// aligned); close releases nothing and the blocks survive it.
#pragma once

#include "blockdev.h"

struct RamDisk {
  uint8_t* data;         // block_count x block_size bytes, owned by the caller
  uint32_t block_count;  // number of blocks
  uint32_t block_size;   // bytes per block; 0 given at init becomes 1024
  uint8_t read_only;     // 0 or 1
};

uint64_t ramdisk_state_size();
// -1 for a null record, data or out pointer, a space smaller than the record
// or one not aligned for it; otherwise fills the record, stores its address
// through out and returns 0.
int32_t ramdisk_init(void* space, uint64_t space_size, uint8_t* data, uint32_t block_count,
                     uint32_t block_size, uint8_t read_only, RamDisk** out);
const BlockDeviceOps* ramdisk_ops();
