// RAM disk driver: six slots over a caller-owned buffer. A read-only disk
// refuses every write with -2, tested before the range.
#include "drevalcore/block/ramdisk.h"

#include "drevalcore/rt/rt.h"

namespace {

RamDisk* rd_of(BlockDevice* dev) { return dev ? static_cast<RamDisk*>(dev->priv) : nullptr; }

uint8_t* block_at(const RamDisk* rd, uint32_t block) {
  return rd->data + static_cast<uint64_t>(block) * rd->block_size;
}

int32_t rd_open(BlockDevice* dev, const BlockDeviceConfig* cfg) {
  if (!dev || !cfg || !cfg->priv) return BLKDEV_EARG;
  RamDisk* rd = static_cast<RamDisk*>(cfg->priv);
  if (!rd->data || rd->block_size == 0) return BLKDEV_EARG;
  dev->priv = rd;
  dev->block_size = rd->block_size;
  dev->block_count = rd->block_count;
  return 0;
}

int32_t rd_close(BlockDevice* dev) { return (dev && dev->priv) ? 0 : BLKDEV_EARG; }

int32_t rd_read(BlockDevice* dev, uint32_t block, void* buf) {
  RamDisk* rd = rd_of(dev);
  if (!rd || !buf || block >= rd->block_count) return BLKDEV_EARG;
  rt::memcpy(buf, block_at(rd, block), rd->block_size);
  return 0;
}

int32_t rd_write(BlockDevice* dev, uint32_t block, const void* buf) {
  RamDisk* rd = rd_of(dev);
  if (!rd || !buf) return BLKDEV_EARG;
  if (rd->read_only) return BLKDEV_EREFUSED;
  if (block >= rd->block_count) return BLKDEV_EARG;
  rt::memcpy(block_at(rd, block), buf, rd->block_size);
  return 0;
}

int32_t rd_flush(BlockDevice*) { return 0; }

int32_t rd_info(BlockDevice* dev, BlockDeviceInfo* out) {
  RamDisk* rd = rd_of(dev);
  if (!rd || !out) return BLKDEV_EARG;
  out->block_size = rd->block_size;
  out->block_count = rd->block_count;
  out->sector_size = rd->block_size;
  out->total_bytes = static_cast<uint64_t>(rd->block_size) * rd->block_count;
  out->read_only = rd->read_only;
  return 0;
}

constexpr BlockDeviceOps kRamDiskOps = {rd_open, rd_close, rd_read, rd_write, rd_flush, rd_info};

}  // namespace

uint64_t ramdisk_state_size() { return sizeof(RamDisk); }

int32_t ramdisk_init(void* space, uint64_t space_size, uint8_t* data, uint32_t block_count,
                     uint32_t block_size, uint8_t read_only, RamDisk** out) {
  if (!space || !data || !out || space_size < sizeof(RamDisk)) return -1;
  if (reinterpret_cast<uint64_t>(space) % alignof(RamDisk) != 0) return -1;
  RamDisk* rd = static_cast<RamDisk*>(space);
  rd->data = data;
  rd->block_count = block_count;
  rd->block_size = block_size ? block_size : BLKDEV_DEFAULT_BLOCK_SIZE;
  rd->read_only = read_only ? 1 : 0;
  *out = rd;
  return 0;
}

const BlockDeviceOps* ramdisk_ops() { return &kRamDiskOps; }
