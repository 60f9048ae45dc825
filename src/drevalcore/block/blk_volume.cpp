// Volume format: geometry, default header, mount, format, header and fence
// pages. Nothing here writes to a disk that was attached unformatted, except
// format itself and fence-page writes on behalf of the identity and log code.
#include "drevalcore/block/blk_volume.h"

#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"

namespace {

constinit uint64_t bam_floor = 0;

constexpr char DEFAULT_LABEL[] = "Quillmoth Volume";

uint64_t device_pages(const BlkDeviceEntry* e) { return e->device_blocks / BLK_BLOCKS_PER_PAGE; }

// A stored geometry must keep the BAM, the relocation page and the data pages
// apart and inside the device, in front of the fence area; a header that does
// not would send block writes into the fence records or past the disk.
bool geometry_fits(const BlkDeviceEntry* e, const VolumeHeader* h) {
  uint64_t pages = device_pages(e);
  uint64_t bam_end = static_cast<uint64_t>(h->bam_start) + h->bam_pages;
  if (h->bam_start < 1 || bam_end > h->base_page) return false;
  if (h->reloc_pages != 0 &&
      (h->reloc_start < bam_end || static_cast<uint64_t>(h->reloc_start) + h->reloc_pages > h->base_page))
    return false;
  if (h->total_blocks > static_cast<uint64_t>(h->bam_pages) * BLK_BAM_BITS_PER_PAGE) return false;
  uint64_t data_pages = (h->total_blocks + 2) / 3;
  uint64_t used = static_cast<uint64_t>(h->base_page) + data_pages + h->fence_pages;
  return used <= pages;
}

int32_t alloc_states(BlkDeviceEntry* e) {
  if (e->user_blocks == 0) return BLK_OK;
  uint64_t bytes = 2ull * e->user_blocks;
  e->block_states = static_cast<uint8_t*>(kmalloc(bytes));
  if (!e->block_states) return BLK_ENOMEM;
  rt::memset(e->block_states, 0, bytes);
  return BLK_OK;
}

}  // namespace

uint32_t blk_bam_pages_for(uint64_t pages) {
  if (pages <= 2) return 1;
  uint64_t n = (3 * pages + 32764) >> 15;
  if (n < 1) n = 1;
  return n > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

void blk_set_bam_floor(uint64_t pages) { bam_floor = pages; }

void blk_geometry_compute(VolumeHeader* h) {
  h->bam_bits = static_cast<uint64_t>(h->bam_pages) * BLK_BAM_BITS_PER_PAGE;
  uint64_t overhead = static_cast<uint64_t>(h->bam_pages) + h->reloc_pages + h->fence_pages + 1;
  uint64_t capacity = overhead < h->pages ? 3 * (h->pages - overhead) : 0;
  h->total_blocks = h->bam_bits < capacity ? h->bam_bits : capacity;
}

int32_t blk_geometry_update(VolumeHeader* h) {
  if (!h) return BLK_EARG;
  blk_geometry_compute(h);
  return BLK_OK;
}

void blk_volume_default_header(BlkDeviceEntry* e) {
  VolumeHeader* h = &e->header;
  rt::memset(h, 0, sizeof *h);
  h->magic = VOLUME_MAGIC;
  h->version = VOLUME_VERSION;
  h->reserved_08 = 1;
  h->reserved_90 = 32;
  h->reserved_94 = 32;
  rt::strncpy(h->label, DEFAULT_LABEL, 63);
  h->pages = device_pages(e);
  h->bam_start = 1;
  h->bam_pages = blk_bam_pages_for(h->pages > bam_floor ? h->pages : bam_floor);
  h->reloc_start = h->bam_start + h->bam_pages;
  h->reloc_pages = 1;
  h->base_page = h->reloc_start + 1;
  h->fence_pages = BLK_FENCE_PAGES;
  blk_geometry_compute(h);
  h->next_free_hint = e->first_lbn;
  h->last_allocated = static_cast<uint64_t>(e->first_lbn) - 1;
  h->created = blk_now();
  e->user_blocks = blk_user_blocks_for(h->total_blocks);
  e->base_page = h->base_page;
  h->free_blocks = e->user_blocks;
}

uint32_t blk_dev_read_page(BlkDeviceEntry* e, uint64_t first_block, uint8_t* buf) {
  uint32_t zeroed = 0;
  for (uint32_t i = 0; i < BLK_BLOCKS_PER_PAGE; i++) {
    uint64_t b = first_block + i;
    uint8_t* dst = buf + i * BLK_SIZE;
    if (b >= e->device_blocks || blkdev_read(e->device, static_cast<uint32_t>(b), dst) != 0) {
      rt::memset(dst, 0, BLK_SIZE);
      zeroed++;
    }
  }
  return zeroed;
}

int32_t blk_dev_write_page(BlkDeviceEntry* e, uint64_t first_block, const uint8_t* buf) {
  for (uint32_t i = 0; i < BLK_BLOCKS_PER_PAGE; i++) {
    uint64_t b = first_block + i;
    if (b >= e->device_blocks || blkdev_write(e->device, static_cast<uint32_t>(b), buf + i * BLK_SIZE) != 0)
      return BLK_EIO;
  }
  return BLK_OK;
}

int32_t blk_header_read(BlkDeviceEntry* e, void* page) {
  if (!e || !e->device || !page) return BLK_EARG;
  blk_dev_read_page(e, 0, static_cast<uint8_t*>(page));
  return BLK_OK;
}

void blk_header_copy_in(VolumeHeader* image, const void* page) { rt::memcpy(image, page, BLK_PAGE_SIZE); }

void blk_header_to_page(const VolumeHeader* image, void* page) { rt::memcpy(page, image, BLK_PAGE_SIZE); }

int32_t blk_header_write(BlkDeviceEntry* e, const void* page) {
  if (!e || !e->device || !page) return BLK_EARG;
  return blk_dev_write_page(e, 0, static_cast<const uint8_t*>(page));
}

int32_t blk_volume_mount(BlkDeviceEntry* e) {
  alignas(8) uint8_t page[BLK_PAGE_SIZE];
  rt::memset(page, 0, sizeof page);
  blk_dev_read_page(e, 0, page);
  blk_header_copy_in(&e->header, page);
  VolumeHeader* h = &e->header;
  bool ours = h->magic == VOLUME_MAGIC && h->version == VOLUME_VERSION && h->bam_pages != 0;
  if (ours && blk_user_blocks_for(h->total_blocks) == 0) return BLK_ENOMEM;
  if (ours && geometry_fits(e, h)) {
    h->pages = device_pages(e);
    e->user_blocks = blk_user_blocks_for(h->total_blocks);
    if (alloc_states(e) != 0) return BLK_ENOMEM;
    e->base_page = h->base_page;
    e->unformatted = 0;
    int32_t r = blk_bam_load(e);
    if (r != 0) return r;
    // The header reaches the disk only at format and shutdown, so its free
    // count may be stale; the bitmap is written by every flush and is not.
    uint64_t allocated = 0;
    for (uint32_t i = 0; i < e->user_blocks; i++) allocated += e->block_states[2ull * i];
    h->free_blocks = e->user_blocks - allocated;
    return BLK_OK;
  }
  if (ours)
    log_message(LOG_WARN, "blk: volume geometry does not fit the device (%llu pages) -- disk untouched",
                device_pages(e));
  else if (h->magic != 0 || h->version != 0)
    log_message(LOG_WARN,
                "blk: unrecognised disk header (magic=0x%08x ver=%u) \xE2\x80\x94 deferring format decision to "
                "disk owner, disk untouched",
                h->magic, h->version);
  blk_volume_default_header(e);
  int32_t r = alloc_states(e);
  if (r != 0) return r;
  e->unformatted = 1;
  return BLK_OK;
}

int32_t blk_volume_format(BlkDeviceEntry* e) {
  if (!e || !e->device) return BLK_EARG;
  if (!e->unformatted) return BLK_OK;
  alignas(8) uint8_t page[BLK_PAGE_SIZE];
  rt::memset(page, 0, sizeof page);
  const VolumeHeader* h = &e->header;
  for (uint64_t p = h->bam_start; p < static_cast<uint64_t>(h->bam_start) + h->bam_pages; p++)
    if (blk_dev_write_page(e, p * BLK_BLOCKS_PER_PAGE, page) != 0) return BLK_EIO;
  for (uint64_t p = h->reloc_start; p < static_cast<uint64_t>(h->reloc_start) + h->reloc_pages; p++)
    if (blk_dev_write_page(e, p * BLK_BLOCKS_PER_PAGE, page) != 0) return BLK_EIO;
  blk_header_to_page(h, page);
  if (blk_header_write(e, page) != 0) return BLK_EIO;
  e->bam_dirty = 1;
  int32_t r = blk_bam_write(e);
  if (r != 0) return r;
  if (blkdev_flush(e->device) != 0) return BLK_EIO;
  e->header_dirty = 0;
  e->unformatted = 0;
  return BLK_OK;
}

int32_t blk_format_at(uint64_t lbn) {
  if (!blk_state()->initialised) return BLK_ENOINIT;
  BlkDeviceEntry* e = blk_entry_by_range(lbn);
  if (!e || !e->device) return BLK_ENOENT;
  return blk_volume_format(e);
}

int32_t blk_get_system_header(void* page) {
  if (!page) return BLK_EARG;
  BlkDeviceEntry* e = blk_system_volume();
  if (!e) return BLK_ENOINIT;
  blk_header_to_page(&e->header, page);
  return BLK_OK;
}

int32_t blk_set_system_header(const void* page) {
  if (!page) return BLK_EARG;
  BlkDeviceEntry* e = blk_system_volume();
  if (!e) return BLK_ENOINIT;
  blk_header_copy_in(&e->header, page);
  e->header_dirty = 1;
  return BLK_OK;
}

namespace {

// The device's first block of fence page i, or an error code.
int64_t fence_block(uint32_t i, const void* page, BlkDeviceEntry** out) {
  if (!page) return BLK_EARG;
  BlkDeviceEntry* e = blk_system_volume();
  if (!e || !e->device) return BLK_ENOINIT;
  if (i >= e->header.fence_pages || i >= e->header.pages) return BLK_EARG;
  *out = e;
  return static_cast<int64_t>((e->header.pages - 1 - i) * BLK_BLOCKS_PER_PAGE);
}

}  // namespace

int32_t blk_fence_read(uint32_t i, void* page) {
  BlkDeviceEntry* e = nullptr;
  int64_t first = fence_block(i, page, &e);
  if (first < 0) return static_cast<int32_t>(first);
  auto* buf = static_cast<uint8_t*>(page);
  for (uint32_t k = 0; k < BLK_BLOCKS_PER_PAGE; k++) {
    uint64_t b = static_cast<uint64_t>(first) + k;
    if (b >= e->device_blocks || blkdev_read(e->device, static_cast<uint32_t>(b), buf + k * BLK_SIZE) != 0)
      return BLK_EIO;
  }
  return BLK_OK;
}

int32_t blk_fence_write(uint32_t i, const void* page) {
  BlkDeviceEntry* e = nullptr;
  int64_t first = fence_block(i, page, &e);
  if (first < 0) return static_cast<int32_t>(first);
  return blk_dev_write_page(e, static_cast<uint64_t>(first), static_cast<const uint8_t*>(page));
}
