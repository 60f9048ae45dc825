// The Artemis superblock on the system disk: locate, check, format.
#include "artemis_superblock.h"

#include "drevalcore/math/crc64.h"
#include "drevalcore/virtio/rng.h"
#include "drevalcore/rt/rt.h"

namespace {

constexpr uint32_t BLOCK = 1024;
constexpr uint32_t BLOCKS_PER_PAGE = ARTEMIS_SB_SIZE / BLOCK;

// The four blocks of the page, in order; false at the first failure.
bool read_page(BlockDevice* dev, uint32_t first, uint8_t* page) {
  for (uint32_t i = 0; i < BLOCKS_PER_PAGE; i++)
    if (blkdev_read(dev, first + i, page + i * BLOCK) != 0) return false;
  return true;
}

bool write_page(BlockDevice* dev, uint32_t first, const uint8_t* page) {
  for (uint32_t i = 0; i < BLOCKS_PER_PAGE; i++)
    if (blkdev_write(dev, first + i, page + i * BLOCK) != 0) return false;
  return true;
}

}  // namespace

// The division drops a partial last page: 1003 blocks give 250 pages, so the superblock is page
// 185 and starts at block 740. With exactly 65 pages it starts at block 0.
int32_t artemis_superblock_block(BlockDevice* dev, uint32_t* first_block) {
  BlockDeviceInfo info{};
  if (!dev || !first_block || blkdev_info(dev, &info) != 0) return -1;
  if (info.block_size != BLOCK) return -1;
  uint32_t pages = info.block_count / BLOCKS_PER_PAGE;
  if (pages < ARTEMIS_SB_PAGES_FROM_END) return -1;  // 64 pages or fewer
  *first_block = (pages - ARTEMIS_SB_PAGES_FROM_END) * BLOCKS_PER_PAGE;
  return 0;
}

// The page is read into a local copy, so page_out stays untouched unless the answer is
// ARTEMIS_SB_VALID.
int32_t artemis_superblock_check(BlockDevice* dev, void* page_out) {
  uint32_t first;
  if (artemis_superblock_block(dev, &first) != 0) return ARTEMIS_SB_NO_DEVICE;
  ArtemisSuperblock sb;
  if (!read_page(dev, first, reinterpret_cast<uint8_t*>(&sb))) return ARTEMIS_SB_NO_DEVICE;
  if (sb.magic != ARTEMIS_SB_MAGIC) return ARTEMIS_SB_BAD_MAGIC;
  if (sb.version != 0) return ARTEMIS_SB_BAD_VERSION;
  if (crc64(&sb, ARTEMIS_SB_CRC_SPAN) != sb.crc) return ARTEMIS_SB_BAD_CRC;
  if (page_out) rt::memcpy(page_out, &sb, sizeof sb);
  return ARTEMIS_SB_VALID;
}

int32_t artemis_superblock_format(BlockDevice* dev) {
  uint32_t first;
  if (artemis_superblock_block(dev, &first) != 0) return -1;
  ArtemisSuperblock sb;
  // Clearing the whole page sets the version and the unnamed fields to zero and keeps stale stack
  // bytes off the disk.
  rt::memset(&sb, 0, sizeof sb);
  sb.magic = ARTEMIS_SB_MAGIC;
  if (rng_get_bytes(sb.volume_id, sizeof sb.volume_id) != 0) return -1;
  sb.const_32 = 1;
  // The CRC comes last because its span includes the volume id and const_32; the crc field itself
  // lies just past the span.
  sb.crc = crc64(&sb, ARTEMIS_SB_CRC_SPAN);
  // From here on a -1 no longer means the disk is unchanged, since some of the four blocks may
  // have been written.
  if (!write_page(dev, first, reinterpret_cast<const uint8_t*>(&sb))) return -1;
  if (blkdev_flush(dev) != 0) return -1;
  ArtemisSuperblock back;
  if (artemis_superblock_check(dev, &back) != ARTEMIS_SB_VALID) return -1;
  // Comparing the whole page also covers the bytes after the CRC, and tells this stamp from an
  // older valid one by its volume id.
  return rt::memcmp(&back, &sb, sizeof sb) == 0 ? 0 : -1;
}
