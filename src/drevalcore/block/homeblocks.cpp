// Home-blocks header check: read four blocks, then magic, version, CRC in that
// order; the first mismatch decides.
#include "drevalcore/block/homeblocks.h"

#include "drevalcore/math/crc64.h"
#include "drevalcore/rt/rt.h"

uint64_t homeblocks_header_crc(const uint8_t* record) { return crc64(record, HOMEBLOCKS_CRC_SPAN); }

int32_t homeblocks_sig_check(BlockDevice* dev, uint32_t first_block, uint8_t* out) {
  if (!dev) return HOMEBLOCKS_UNREADABLE;
  alignas(8) uint8_t buf[HOMEBLOCKS_HEADER_SIZE];
  for (uint32_t i = 0; i < 4; i++) {
    if (first_block + i < first_block) return HOMEBLOCKS_UNREADABLE;  // past the last block number
    if (blkdev_read(dev, first_block + i, buf + i * 1024) != 0) return HOMEBLOCKS_UNREADABLE;
  }
  uint32_t magic = static_cast<uint32_t>(buf[0]) | (static_cast<uint32_t>(buf[1]) << 8) |
                   (static_cast<uint32_t>(buf[2]) << 16) | (static_cast<uint32_t>(buf[3]) << 24);
  if (magic != HOMEBLOCKS_MAGIC) return HOMEBLOCKS_BAD_MAGIC;
  if (buf[4] != 0) return HOMEBLOCKS_BAD_VERSION;
  uint64_t stored = 0;
  for (int i = 7; i >= 0; i--) stored = (stored << 8) | buf[HOMEBLOCKS_CRC_OFFSET + i];
  if (homeblocks_header_crc(buf) != stored) return HOMEBLOCKS_BAD_CRC;
  if (out) rt::memcpy(out, buf, HOMEBLOCKS_HEADER_SIZE);
  return HOMEBLOCKS_OK;
}
