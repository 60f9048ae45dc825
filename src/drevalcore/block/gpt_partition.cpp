// Partition devices: a BlockDevice over a range of its parent's blocks. Reads
// and writes go through the parent's access routines; flush and info are
// forwarded to the parent's slots directly.
#include "drevalcore/block/gpt.h"

namespace {

PartitionDevice* part_of(BlockDevice* dev) { return dev ? static_cast<PartitionDevice*>(dev->priv) : nullptr; }

int32_t part_open(BlockDevice* dev, const BlockDeviceConfig* cfg) {
  if (!dev || !cfg || !cfg->priv) return BLKDEV_EARG;
  auto* rec = static_cast<PartitionDevice*>(cfg->priv);
  dev->priv = rec;
  dev->block_size = 1024;
  dev->block_count = rec->block_count;
  return 0;
}

int32_t part_close(BlockDevice*) { return 0; }

int32_t part_read(BlockDevice* dev, uint32_t block, void* buf) {
  PartitionDevice* p = part_of(dev);
  if (!p || block >= p->block_count) return BLKDEV_EARG;
  return blkdev_read(p->parent, p->start_block + block, buf);
}

int32_t part_write(BlockDevice* dev, uint32_t block, const void* buf) {
  PartitionDevice* p = part_of(dev);
  if (!p || block >= p->block_count) return BLKDEV_EARG;
  return blkdev_write(p->parent, p->start_block + block, buf);
}

int32_t part_flush(BlockDevice* dev) {
  PartitionDevice* p = part_of(dev);
  if (!p || !p->parent || !p->parent->ops) return BLKDEV_EARG;
  return p->parent->ops->flush(p->parent);
}

int32_t part_info(BlockDevice* dev, BlockDeviceInfo* out) {
  PartitionDevice* p = part_of(dev);
  if (!p || !out || !p->parent || !p->parent->ops) return BLKDEV_EARG;
  int32_t r = p->parent->ops->info(p->parent, out);
  if (r != 0) return r;
  out->block_count = p->block_count;
  out->total_bytes = static_cast<uint64_t>(p->block_count) * 1024;
  return 0;
}

constexpr BlockDeviceOps kPartitionOps = {part_open, part_close, part_read, part_write, part_flush, part_info};

}  // namespace

int32_t gpt_part_open(BlockDevice* dev, PartitionDevice* record, BlockDevice* parent, const GptPartition* part) {
  if (!dev || !record || !parent || !part) return -1;
  if ((part->first_lba & 1) || part->last_lba < part->first_lba) return -1;
  uint64_t sectors = part->last_lba - part->first_lba + 1;
  if (sectors & 1) return -1;
  if (static_cast<uint64_t>(parent->block_count) < part->first_lba / 2 + sectors / 2) return -1;
  record->parent = parent;
  record->start_block = static_cast<uint32_t>(part->first_lba / 2);
  record->block_count = static_cast<uint32_t>(sectors / 2);
  BlockDeviceConfig cfg = {1024, record->block_count, record};
  return blkdev_open(dev, &kPartitionOps, &cfg);
}
