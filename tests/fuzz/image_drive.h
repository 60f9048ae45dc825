// A fuzz target's drive: 1 KiB blocks over a byte image in memory, reporting
// 512-byte sectors as a USB stick does (a RAM disk's 1 KiB sectors would keep
// its partition table from being read).
#pragma once

#include <cstring>

#include "drevalcore/block/blockdev.h"

namespace fuzzdrive {

// The input laid over a zeroed image: its first half at the start, the rest
// at the end, where partition tables and volume trailers live.
inline void fill_ends(uint8_t* image, uint64_t bytes, const uint8_t* data, size_t size) {
  memset(image, 0, bytes);
  size_t head = size < bytes / 2 ? size : bytes / 2;
  memcpy(image, data, head);
  size_t tail = size - head < bytes / 2 ? size - head : bytes / 2;
  memcpy(image + bytes - tail, data + head, tail);
}

template <uint8_t* Image, uint32_t Blocks>
struct ImageDrive {
  static int32_t open(BlockDevice*, const BlockDeviceConfig*) { return 0; }
  static int32_t close(BlockDevice*) { return 0; }
  static int32_t read(BlockDevice*, uint32_t b, void* buf) {
    memcpy(buf, Image + uint64_t{b} * 1024, 1024);
    return 0;
  }
  static int32_t write(BlockDevice*, uint32_t b, const void* buf) {
    memcpy(Image + uint64_t{b} * 1024, buf, 1024);
    return 0;
  }
  static int32_t flush(BlockDevice*) { return 0; }
  static int32_t info(BlockDevice*, BlockDeviceInfo* out) {
    out->block_size = 1024;
    out->block_count = Blocks;
    out->sector_size = 512;
    out->total_bytes = uint64_t{Blocks} * 1024;
    out->read_only = 0;
    return 0;
  }
  static constexpr BlockDeviceOps OPS = {open, close, read, write, flush, info};
};

}  // namespace fuzzdrive
