// Block devices: every store of 1 KiB blocks is reached through a BlockDevice
// record that its driver fills, a table of six driver operations, one shared
// open routine and five access routines. Callers never call a driver slot
// directly.
#pragma once

#include "drevalcore/types.h"

struct BlockDevice;

struct BlockDeviceConfig {
  uint32_t block_size;  // 0 means 1024
  uint32_t block_count;
  void* priv;  // the driver record to bind
};

struct BlockDeviceInfo {
  uint32_t block_size;
  uint32_t block_count;
  uint32_t sector_size;
  uint64_t total_bytes;
  uint8_t read_only;
};

struct BlockDeviceOps {
  int32_t (*open)(BlockDevice* dev, const BlockDeviceConfig* cfg);
  int32_t (*close)(BlockDevice* dev);
  int32_t (*read_block)(BlockDevice* dev, uint32_t block, void* buf);
  int32_t (*write_block)(BlockDevice* dev, uint32_t block, const void* buf);
  int32_t (*flush)(BlockDevice* dev);
  int32_t (*info)(BlockDevice* dev, BlockDeviceInfo* out);
};

struct BlockDevice {
  const BlockDeviceOps* ops;
  uint32_t block_size;
  uint32_t block_count;
  void* priv;
  uint8_t open;
};

// Result codes of the slots and access routines.
enum BlockDevResult : int32_t {
  BLKDEV_OK = 0,
  BLKDEV_EARG = -1,
  BLKDEV_EREFUSED = -2,
  BLKDEV_EIO = -3,
  BLKDEV_ENOTOPEN = -5,
};

int32_t blkdev_open(BlockDevice* dev, const BlockDeviceOps* ops, const BlockDeviceConfig* cfg);
int32_t blkdev_read(BlockDevice* dev, uint32_t block, void* buf);
int32_t blkdev_write(BlockDevice* dev, uint32_t block, const void* buf);
int32_t blkdev_flush(BlockDevice* dev);
int32_t blkdev_info(BlockDevice* dev, BlockDeviceInfo* out);
int32_t blkdev_close(BlockDevice* dev);
