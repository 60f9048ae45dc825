// Growth of the superuser's stick (see stick_growth.h).
#include "stick_growth.h"

#include "drevalcore/block/blk_types.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"

namespace {

// Grows the superuser's stick at two levels: stick_grow_gpt stretches the volume's partition over
// a larger drive, and stick_volume_grow stretches the volume over its partition. Both read the
// volume header into the one static header_page and are bounded by the pages its bam can address.
// Each returns 0 without writing when the sizes already match.
constexpr uint32_t BLOCKS_PER_PAGE = 4;
constexpr uint64_t SECTORS_PER_PAGE = 8;
constexpr uint64_t PAST_CAP_SLACK = 0x20000800ull;

alignas(8) constinit uint8_t header_page[BLK_PAGE_SIZE] = {};
alignas(8) constinit uint8_t move_page[BLK_PAGE_SIZE] = {};
constinit uint32_t small_notice_shown = 0;

const VolumeHeader* header() { return reinterpret_cast<const VolumeHeader*>(header_page); }

}  // namespace

int32_t stick_page_io(BlockDevice* volume, uint64_t page, uint8_t* buffer, int32_t write) {
  if (!volume || !buffer) return -1;
  for (uint32_t i = 0; i < BLOCKS_PER_PAGE; i++) {
    uint64_t block = page * BLOCKS_PER_PAGE + i;
    // Block numbers are 32 bits wide on the device, so a page past that range fails instead of
    // wrapping to a low block.
    if (block > 0xFFFFFFFFull) return -1;
    uint8_t* b = buffer + i * BLK_SIZE;
    int32_t r = write ? blkdev_write(volume, static_cast<uint32_t>(block), b)
                      : blkdev_read(volume, static_cast<uint32_t>(block), b);
    if (r != BLKDEV_OK) return -1;
  }
  return 0;
}

// On success the header stays in header_page, where the callers pick it up; the next read
// overwrites it.
int32_t stick_volume_header_read(BlockDevice* volume) {
  if (stick_page_io(volume, 0, header_page, 0) != 0) return -1;
  const VolumeHeader* h = header();
  if (h->magic != VOLUME_MAGIC || h->version != 2 || h->bam_pages == 0 || h->fence_pages == 0) return -1;
  return 0;
}

uint64_t stick_bam_can_address(const VolumeHeader* h) {
  // Counts three bits for each page the bam tracks; the bam, reloc and fence pages and one more
  // are added on top.
  return static_cast<uint64_t>(h->bam_pages) * BLK_BAM_BITS_PER_PAGE / 3 + h->bam_pages + h->reloc_pages +
         h->fence_pages + 1;
}

uint64_t stick_size_cap(BlockDevice* volume, uint64_t limit) {
  if (stick_volume_header_read(volume) != 0) return 0;
  // Pages become 512-byte sectors: 1000 pages give 8000. A result of 0 means the header was
  // unusable, and the caller then leaves the table alone.
  uint64_t sectors = stick_bam_can_address(header()) * SECTORS_PER_PAGE;
  return sectors < limit ? sectors : limit;
}

int32_t stick_grow_gpt(BlockDevice* drive, GptPartition* parts, uint32_t* count) {
  if (!drive || !parts || !count) return 0;
  uint64_t sectors = static_cast<uint64_t>(drive->block_count) * 2;
  int32_t v = gpt_find_type(parts, *count, GPT_TYPE_VOLUME);
  if (v < 0) return 0;
  // The alternate table header on the last sector means the table already spans the drive: with
  // 1000 sectors it sits at 999.
  if (gpt_alt_lba() + 1 == sectors) return 0;
  if (sectors * 512 < STICK_GROW_MIN_BYTES) {
    if (!small_notice_shown) console_println("Artemis: the stick is under 8 GB -- not grown");
    small_notice_shown = 1;
    return 0;
  }
  BlockDevice volume = {};
  PartitionDevice record = {};
  if (gpt_part_open(&volume, &record, drive, &parts[v]) != 0) return 0;
  uint64_t limit = stick_size_cap(&volume, STICK_SECTOR_CAP);
  blkdev_close(&volume);
  if (limit == 0) return 0;
  uint64_t last = 0;
  if (gpt_grow_partition(drive, GPT_TYPE_VOLUME, limit, &last) != GPT_OK) {
    console_println("GPT: the stick's table could not be grown");
  } else if (last + 1 - parts[v].first_lba >= STICK_SECTOR_CAP && parts[v].first_lba + PAST_CAP_SLACK < sectors) {
    console_println("Artemis: past 256 GiB of the stick is left unused");
  }
  // The caller's entries still hold the old bounds, so they are read again even after a failed
  // growth; -1 means they can no longer be relied on.
  if (gpt_read(drive, parts, STICK_GPT_CAPACITY, count) != GPT_OK) return -1;
  if (gpt_find_type(parts, *count, GPT_TYPE_VOLUME) < 0 || gpt_find_type(parts, *count, GPT_TYPE_IDENTITY) < 0)
    return -1;
  return 0;
}

int32_t stick_volume_grow(BlockDevice* volume) {
  BlockDeviceInfo info = {};
  if (stick_volume_header_read(volume) != 0 || blkdev_info(volume, &info) != BLKDEV_OK) return -1;
  auto* h = reinterpret_cast<VolumeHeader*>(header_page);
  uint64_t old_pages = h->pages;
  // A trailing partial page is dropped: 4003 blocks give 1000 pages.
  uint64_t new_pages = (info.block_count ? info.block_count : volume->block_count) / BLOCKS_PER_PAGE;
  if (old_pages >= new_pages) return 0;
  uint32_t fence = h->fence_pages;
  // Growth by at least the fence size keeps the copies clear of the originals: from 100 to 110
  // pages with a fence of 4, pages 96 to 99 go to 106 to 109.
  if (stick_bam_can_address(h) < new_pages || fence >= old_pages || new_pages - old_pages < fence) return -1;
  // From the last page down, so that a page is read before anything lands on it.
  for (uint32_t i = 0; i < fence; i++) {
    if (stick_page_io(volume, old_pages - i - 1, move_page, 0) != 0) return -1;
    if (stick_page_io(volume, new_pages - i - 1, move_page, 1) != 0) return -1;
  }
  // The moved fence must be on the stick before the header that counts the new pages; until then
  // the old header and old fence still belong together.
  if (blkdev_flush(volume) != BLKDEV_OK) return -1;
  uint64_t old_total = h->total_blocks;
  h->pages = new_pages;
  if (blk_geometry_update(h) != 0) return -1;
  // Only the added blocks become free: if the total goes from 1000 to 1500, 200 free blocks become
  // 700. The test prevents an unsigned wrap.
  if (h->total_blocks > old_total) h->free_blocks += h->total_blocks - old_total;
  if (stick_page_io(volume, 0, header_page, 1) != 0 || blkdev_flush(volume) != BLKDEV_OK) return -1;
  return 1;
}

#if defined(DREVALCORE_HOST)
void stick_growth_reset_for_tests() { small_notice_shown = 0; }
#endif
