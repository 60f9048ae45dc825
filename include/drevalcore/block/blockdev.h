// Block devices: every store of 1 KiB blocks is reached through a BlockDevice
// record that its driver fills, a table of six driver operations, one shared
// open routine and five access routines.
//
// Usage: blkdev_open(dev, ops, cfg) makes a record usable (it checks the table,
// sets the size fields and runs the driver's open); then blkdev_read, _write,
// _flush, _info and _close. Callers never call a driver slot directly (the
// partition device's flush and info forwarding is the one exception).
//
// Rules: the record belongs to whoever made it; the interface never allocates
// or frees. Block numbers are 32-bit. Every refusal is a result code and
// nothing is logged. The interface remembers the addresses of the records it
// opened (up to BLKDEV_OPEN_RECORDS at a time) until they are closed, so that
// an address handed over as a number can be checked before it is used.
#pragma once

#include "drevalcore/rt/types.h"

struct BlockDevice;

struct BlockDeviceConfig {
  uint32_t block_size;   // requested block size; 0 means 1024
  uint32_t block_count;  // initial block count
  void* priv;            // the driver record to bind
};

struct BlockDeviceInfo {
  uint32_t block_size;   // bytes per block
  uint32_t block_count;  // number of blocks
  uint32_t sector_size;  // the medium's own sector size
  uint64_t total_bytes;  // capacity in bytes
  uint8_t read_only;     // 1 for a read-only medium
};

// The six driver slots, in this order; each returns a BlockDevResult.
struct BlockDeviceOps {
  int32_t (*open)(BlockDevice* dev, const BlockDeviceConfig* cfg);
  int32_t (*close)(BlockDevice* dev);
  int32_t (*read_block)(BlockDevice* dev, uint32_t block, void* buf);
  int32_t (*write_block)(BlockDevice* dev, uint32_t block, const void* buf);
  int32_t (*flush)(BlockDevice* dev);
  int32_t (*info)(BlockDevice* dev, BlockDeviceInfo* out);
};

struct BlockDevice {
  const BlockDeviceOps* ops;  // set by the open routine
  uint32_t block_size;        // bytes per block; 1024 for every device here
  uint32_t block_count;       // valid block numbers are 0 .. block_count - 1
  void* priv;                 // the driver's own record; null until its open binds it
  uint8_t open;               // 1 only after the driver's open returned 0
};

// Result codes of the slots and access routines.
enum BlockDevResult : int32_t {
  BLKDEV_OK = 0,
  BLKDEV_EARG = -1,      // null argument, block out of range, incomplete table, refused open
  BLKDEV_EREFUSED = -2,  // read-only medium (drivers may use it for other refusals)
  BLKDEV_EIO = -3,       // I/O error or time-out
  BLKDEV_ENOTOPEN = -5,  // flush or close of a device that is not open
};

constexpr uint32_t BLKDEV_DEFAULT_BLOCK_SIZE = 1024;

int32_t blkdev_open(BlockDevice* dev, const BlockDeviceOps* ops, const BlockDeviceConfig* cfg);
int32_t blkdev_read(BlockDevice* dev, uint32_t block, void* buf);
int32_t blkdev_write(BlockDevice* dev, uint32_t block, const void* buf);
int32_t blkdev_flush(BlockDevice* dev);
int32_t blkdev_info(BlockDevice* dev, BlockDeviceInfo* out);
int32_t blkdev_close(BlockDevice* dev);

constexpr uint32_t BLKDEV_OPEN_RECORDS = 64;
// The record at that address when blkdev_open opened it and it has not been
// closed since; null otherwise. Only addresses are compared: nothing is read
// at the address before it is known to be such a record.
BlockDevice* blkdev_open_record(uint64_t address);
