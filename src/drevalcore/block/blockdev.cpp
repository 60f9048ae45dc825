// The shared open routine and the five access routines of the block-device
// interface. Each routine checks the device before it reaches the driver, so
// drivers may rely on an open device, a non-null buffer and a block number
// below block_count. A table of the records opened and not yet closed lets
// blkdev_open_record recognise them (a full table only leaves a record
// unrecognised; the open itself still succeeds).
#include "drevalcore/block/blockdev.h"

namespace {

bool usable(const BlockDevice* dev) { return dev && dev->open && dev->ops; }

constinit BlockDevice* open_records[BLKDEV_OPEN_RECORDS] = {};

void remember(BlockDevice* dev) {
  BlockDevice** free_slot = nullptr;
  for (BlockDevice*& r : open_records) {
    if (r == dev) return;
    if (!r && !free_slot) free_slot = &r;
  }
  if (free_slot) *free_slot = dev;
}

void forget(const BlockDevice* dev) {
  for (BlockDevice*& r : open_records)
    if (r == dev) r = nullptr;
}

}  // namespace

int32_t blkdev_open(BlockDevice* dev, const BlockDeviceOps* ops, const BlockDeviceConfig* cfg) {
  if (!dev || !ops || !ops->open || !ops->close || !ops->read_block || !ops->write_block || !ops->flush ||
      !ops->info)
    return BLKDEV_EARG;
  forget(dev);
  dev->ops = ops;
  dev->open = 0;
  dev->priv = nullptr;
  dev->block_size = (cfg && cfg->block_size) ? cfg->block_size : BLKDEV_DEFAULT_BLOCK_SIZE;
  dev->block_count = cfg ? cfg->block_count : 0;
  int32_t r = ops->open(dev, cfg);
  if (r == 0) {
    dev->open = 1;
    remember(dev);
  }
  return r;
}

int32_t blkdev_read(BlockDevice* dev, uint32_t block, void* buf) {
  if (!usable(dev) || !buf || block >= dev->block_count) return BLKDEV_EARG;
  return dev->ops->read_block(dev, block, buf);
}

int32_t blkdev_write(BlockDevice* dev, uint32_t block, const void* buf) {
  if (!usable(dev) || !buf || block >= dev->block_count) return BLKDEV_EARG;
  return dev->ops->write_block(dev, block, buf);
}

int32_t blkdev_flush(BlockDevice* dev) {
  if (!usable(dev)) return BLKDEV_ENOTOPEN;
  return dev->ops->flush(dev);
}

int32_t blkdev_info(BlockDevice* dev, BlockDeviceInfo* out) {
  if (!usable(dev) || !out) return BLKDEV_EARG;
  int32_t r = dev->ops->info(dev, out);
  if (r != 0) return r;
  if (out->block_size == 0) out->block_size = dev->block_size;
  if (out->block_count == 0) out->block_count = dev->block_count;
  return 0;
}

int32_t blkdev_close(BlockDevice* dev) {
  if (!usable(dev)) return BLKDEV_ENOTOPEN;
  int32_t r = dev->ops->close(dev);
  dev->open = 0;
  forget(dev);
  return r;
}

BlockDevice* blkdev_open_record(uint64_t address) {
  if (address == 0) return nullptr;
  for (BlockDevice* r : open_records)
    if (r && reinterpret_cast<uint64_t>(r) == address) return r;
  return nullptr;
}
