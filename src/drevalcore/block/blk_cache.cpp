// Page cache, buffer addresses, UPDATE and FLUSH, the allocation state with
// its bitmap, and metadata record access.
//
// Each disk entry has 8 page slots; cache_order lists them oldest first, so
// eviction renumbers positions instead of moving pages. A lookup is one range
// walk over the chain, one indexed relocation probe and a scan of 8 slots;
// nothing on the access path logs.
#include "drevalcore/block/blk_cache.h"

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"

namespace {

uint8_t* states_of(BlkDeviceEntry* e, uint64_t lbn) { return e->block_states + 2 * (lbn - e->first_lbn); }

void mark_touched(BlkDeviceEntry* e, uint64_t lbn) {
  uint8_t* st = states_of(e, lbn);
  st[0] = 1;
  st[1] = 1;
  e->touched_any = 1;
}

void claim(BlkCacheSlot* s, uint32_t page) {
  rt::memset(s, 0, sizeof *s);
  s->valid = 1;
  s->page = page;
}

void empty_record(BlockMeta* r) {
  rt::memset(r, 0, sizeof *r);
  r->magic = BLOCK_META_MAGIC;
}

// The block of a cached page slot whose record says it was updated but whose
// bytes no longer give the stored CRC is reported; its data stays as read.
void check_crcs(BlkDeviceEntry* e, const BlkCacheSlot* s, const uint8_t had_magic[3]) {
  for (uint32_t k = 0; k < 3; k++) {
    if (!had_magic[k] || s->records[k].created == 0) continue;
    uint64_t u = static_cast<uint64_t>(s->page) * 3 + k;
    if (u < BLK_RESERVED_INDICES || u - BLK_RESERVED_INDICES >= e->user_blocks) continue;
    if (crc64(s->bytes + k * BLK_SIZE, BLK_SIZE) != s->records[k].crc)
      log_message(LOG_WARN, "blk: CRC-64 mismatch in LBN %u (data kept as read)",
                  static_cast<uint32_t>(e->first_lbn + (u - BLK_RESERVED_INDICES)));
  }
}

int32_t flush_all() {
  BlkState* st = blk_state();
  int32_t result = BLK_OK;
  for (BlkDeviceEntry* e = st->chain; e; e = e->next) {
    if (!e->device || !e->device->open) continue;  // a retired device has nothing to flush
    for (uint32_t pos = 0; pos < BLK_CACHE_SLOTS; pos++) {
      BlkCacheSlot* s = blk_cache_slot_at(e, pos);
      if (!s->valid || !(s->dirty || s->meta_dirty)) continue;
      int32_t r = blk_cache_writeback(e, s);
      if (r != 0 && result == 0) result = r;
    }
    if (blkdev_flush(e->device) != 0 && result == 0) result = BLK_EIO;
    int32_t r = blk_bam_write(e);
    if (r != 0 && result == 0) result = r;
  }
  for (BlkDeviceEntry* e = st->chain; e; e = e->next) {
    if (!e->touched_any) continue;
    for (uint64_t i = 0; i < e->user_blocks; i++) e->block_states[2 * i + 1] = 0;
    e->touched_any = 0;
  }
  rt::memset(st->ram_dirty, 0, sizeof st->ram_dirty);
  return result;
}

}  // namespace

BlkCacheSlot* blk_cache_slot_at(BlkDeviceEntry* e, uint32_t pos) { return &e->cache[e->cache_order[pos]]; }

BlkCacheSlot* blk_cache_slot(BlkDeviceEntry* e, uint32_t page) {
  for (uint32_t pos = 0; pos < BLK_CACHE_SLOTS; pos++) {
    BlkCacheSlot* s = blk_cache_slot_at(e, pos);
    if (s->valid && s->page == page) return s;
  }
  for (uint32_t pos = 0; pos < BLK_CACHE_SLOTS; pos++) {
    BlkCacheSlot* s = blk_cache_slot_at(e, pos);
    if (!s->valid) {
      claim(s, page);
      return s;
    }
  }
  // Evict the oldest page that is clean or can be written back; a page whose
  // write-back fails stays, so its changes are not lost.
  for (uint32_t pos = 0; pos < BLK_CACHE_SLOTS; pos++) {
    BlkCacheSlot* s = blk_cache_slot_at(e, pos);
    if (blk_cache_writeback(e, s) != 0) {
      log_message(LOG_WARN, "blk: write-back of page %u failed; page kept in cache", s->page);
      continue;
    }
    uint8_t victim = e->cache_order[pos];
    for (uint32_t k = pos; k + 1 < BLK_CACHE_SLOTS; k++) e->cache_order[k] = e->cache_order[k + 1];
    e->cache_order[BLK_CACHE_SLOTS - 1] = victim;
    claim(s, page);
    return s;
  }
  return nullptr;
}

int32_t blk_page_read(BlkDeviceEntry* e, uint32_t page, uint8_t* buf) {
  return blk_dev_read_page(e, blk_page_sector(e, page), buf) == 0 ? BLK_OK : BLK_EIO;
}

int32_t blk_page_write(BlkDeviceEntry* e, uint32_t page, const uint8_t* buf) {
  return blk_dev_write_page(e, blk_page_sector(e, page), buf);
}

void blk_meta_pack(const BlockMeta* record, uint8_t* cell) {
  rt::memcpy(cell, record, sizeof(BlockMeta));
  rt::memset(cell + sizeof(BlockMeta), 0, BLK_META_CELL - sizeof(BlockMeta));
}

void blk_meta_unpack(BlockMeta* record, const uint8_t* cell) { rt::memcpy(record, cell, sizeof(BlockMeta)); }

BlkCacheSlot* blk_cache_load(BlkDeviceEntry* e, uint32_t page) {
  BlkCacheSlot* s = blk_cache_slot(e, page);
  if (!s || s->decoded) return s;
  // A page that cannot be read is not cached: its zeros are not the blocks'
  // data, and writing them back would overwrite the page's other blocks.
  if (blk_page_read(e, page, s->bytes) != 0) {
    if (!s->dirty && !s->meta_dirty) s->valid = 0;
    return nullptr;
  }
  uint8_t had_magic[3];
  for (uint32_t k = 0; k < 3; k++) {
    blk_meta_unpack(&s->records[k], s->bytes + BLK_META_AREA + k * BLK_META_CELL);
    had_magic[k] = s->records[k].magic == BLOCK_META_MAGIC;
    if (!had_magic[k]) empty_record(&s->records[k]);
  }
  s->decoded = 1;
  check_crcs(e, s, had_magic);
  return s;
}

int32_t blk_cache_writeback(BlkDeviceEntry* e, BlkCacheSlot* s) {
  if (!e->device || !(s->dirty || s->meta_dirty)) return BLK_OK;
  if (s->meta_dirty)
    for (uint32_t k = 0; k < 3; k++) blk_meta_pack(&s->records[k], s->bytes + BLK_META_AREA + k * BLK_META_CELL);
  if (blk_page_write(e, s->page, s->bytes) != 0) return BLK_EIO;
  s->dirty = 0;
  s->meta_dirty = 0;
  return BLK_OK;
}

uint8_t* blk_get_buffer(uint64_t lbn, int32_t for_write) {
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  int32_t w = blk_resolve(lbn, &m, &e);
  BlkState* st = blk_state();
  if (w == BLK_WHERE_RAM) {
    if (m + BLK_RAM_SKIP >= BLK_RAM_POSITIONS) return nullptr;
    if (for_write) st->ram_dirty[m + BLK_RAM_SKIP] = 1;
    return st->ram + (m + BLK_RAM_SKIP) * BLK_SIZE;
  }
  if (w != BLK_WHERE_DEVICE) return nullptr;
  if (e->raw) {
    if (for_write) mark_touched(e, m);
    return e->raw + (m - e->first_lbn) * BLK_SIZE;
  }
  if (for_write && e->unformatted) return nullptr;
  uint64_t u = blk_user_index(e, m);
  BlkCacheSlot* s = blk_cache_load(e, blk_page_of(u));
  if (!s) return nullptr;
  if (for_write) s->dirty = 1;
  return s->bytes + blk_slot_of(u) * BLK_SIZE;
}

uint8_t* blk_buffer_zeroed(uint64_t lbn) {
  uint8_t* p = blk_get_buffer(lbn, 1);
  if (p) rt::memset(p, 0, BLK_SIZE);
  return p;
}

int32_t blk_update(uint64_t lbn) {
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  int32_t w = blk_resolve(lbn, &m, &e);
  if (w == BLK_WHERE_RAM) {
    blk_state()->ram_dirty[m + BLK_RAM_SKIP] = 1;
    return BLK_OK;
  }
  if (w != BLK_WHERE_DEVICE) return w;
  if (e->unformatted) return BLK_EUNFORMATTED;
  bool was_allocated = states_of(e, m)[0] != 0;
  if (e->raw) {
    mark_touched(e, m);
    e->bam_dirty = 1;
    return BLK_OK;
  }
  uint64_t u = blk_user_index(e, m);
  BlkCacheSlot* s = blk_cache_load(e, blk_page_of(u));
  if (!s) return BLK_EIO;
  mark_touched(e, m);
  e->bam_dirty = 1;
  uint32_t k = blk_slot_of(u);
  BlockMeta* r = &s->records[k];
  uint64_t now = blk_now();
  r->crc = crc64(s->bytes + k * BLK_SIZE, BLK_SIZE);
  if (r->created == 0) {
    r->magic = BLOCK_META_MAGIC;
    r->created = now;
  }
  r->modified = now;
  s->dirty = 1;
  s->meta_dirty = 1;
  if (!was_allocated && e->header.free_blocks > 0) {
    e->header.free_blocks--;
    e->header_dirty = 1;
  }
  return BLK_OK;
}

int32_t blk_flush(uint64_t lbn) {
  if (!blk_state()->initialised) return BLK_ENOINIT;
  if (lbn == 0) return flush_all();
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  int32_t w = blk_resolve(lbn, &m, &e);
  if (w == BLK_WHERE_RAM) {
    if (m == 0) return flush_all();
    blk_state()->ram_dirty[m + BLK_RAM_SKIP] = 0;
    return BLK_OK;
  }
  if (w != BLK_WHERE_DEVICE) return w;
  states_of(e, m)[1] = 0;
  if (e->raw) return BLK_OK;
  uint32_t page = blk_page_of(blk_user_index(e, m));
  for (uint32_t pos = 0; pos < BLK_CACHE_SLOTS; pos++) {
    BlkCacheSlot* s = blk_cache_slot_at(e, pos);
    if (!s->valid || s->page != page || !(s->dirty || s->meta_dirty)) continue;
    int32_t r = blk_cache_writeback(e, s);
    if (r != 0) return r;
    if (blkdev_flush(e->device) != 0) return BLK_EIO;
    return blk_bam_write(e);
  }
  return BLK_OK;
}

uint32_t blk_bam_pages_used(const BlkDeviceEntry* e) {
  uint64_t need = (static_cast<uint64_t>(e->user_blocks) + BLK_RESERVED_INDICES + BLK_BAM_BITS_PER_PAGE - 1) /
                  BLK_BAM_BITS_PER_PAGE;
  return need < e->header.bam_pages ? static_cast<uint32_t>(need) : e->header.bam_pages;
}

namespace {

uint8_t* bam_read(BlkDeviceEntry* e, uint32_t n) {
  auto* buf = static_cast<uint8_t*>(kmalloc(static_cast<uint64_t>(n) * BLK_PAGE_SIZE));
  if (!buf) return nullptr;
  for (uint32_t p = 0; p < n; p++)
    blk_dev_read_page(e, (static_cast<uint64_t>(e->header.bam_start) + p) * BLK_BLOCKS_PER_PAGE,
                      buf + static_cast<uint64_t>(p) * BLK_PAGE_SIZE);
  return buf;
}

}  // namespace

int32_t blk_bam_load(BlkDeviceEntry* e) {
  if (!e->device || e->header.bam_pages == 0) return BLK_EARG;
  uint32_t n = blk_bam_pages_used(e);
  uint8_t* bits = bam_read(e, n);
  if (!bits) return BLK_ENOMEM;
  uint64_t cap = static_cast<uint64_t>(n) * BLK_BAM_BITS_PER_PAGE;
  for (uint64_t i = 0; i < e->user_blocks; i++) {
    uint64_t bit = i + BLK_RESERVED_INDICES;
    e->block_states[2 * i] = bit < cap ? static_cast<uint8_t>(blk_bit_test(bits, bit)) : 0;
  }
  kfree(bits);
  e->bam_dirty = 0;
  return BLK_OK;
}

int32_t blk_bam_write(BlkDeviceEntry* e) {
  if (!e->device || !e->bam_dirty || e->header.bam_pages == 0) return BLK_OK;
  uint32_t n = blk_bam_pages_used(e);
  uint8_t* bits = bam_read(e, n);
  if (!bits) return BLK_ENOMEM;
  uint64_t cap = static_cast<uint64_t>(n) * BLK_BAM_BITS_PER_PAGE;
  for (uint64_t bit = 0; bit < BLK_RESERVED_INDICES; bit++) blk_bit_set(bits, bit);
  for (uint64_t i = 0; i < e->user_blocks; i++) {
    uint64_t bit = i + BLK_RESERVED_INDICES;
    if (bit >= cap) break;
    if (e->block_states[2 * i])
      blk_bit_set(bits, bit);
    else
      blk_bit_clear(bits, bit);
  }
  int32_t r = BLK_OK;
  for (uint32_t p = 0; p < n && r == 0; p++)
    r = blk_dev_write_page(e, (static_cast<uint64_t>(e->header.bam_start) + p) * BLK_BLOCKS_PER_PAGE,
                           bits + static_cast<uint64_t>(p) * BLK_PAGE_SIZE);
  kfree(bits);
  if (r != 0) return r;
  if (blkdev_flush(e->device) != 0) return BLK_EIO;
  e->bam_dirty = 0;
  return BLK_OK;
}

namespace {

// Resolves an LBN for the allocation-state operations: -4, -1 (RAM), -2, -5.
int32_t alloc_target(uint64_t lbn, uint64_t* m, BlkDeviceEntry** e) {
  int32_t w = blk_resolve(lbn, m, e);
  if (w == BLK_WHERE_RAM) return BLK_EARG;
  if (w != BLK_WHERE_DEVICE) return w;
  if ((*e)->unformatted) return BLK_EUNFORMATTED;
  return BLK_OK;
}

}  // namespace

int32_t blk_mark_allocated(uint64_t lbn) {
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  int32_t r = alloc_target(lbn, &m, &e);
  if (r != 0) return r;
  uint8_t* st = states_of(e, m);
  if (st[0]) return BLK_OK;
  st[0] = 1;
  e->bam_dirty = 1;
  if (e->device && e->header.free_blocks > 0) {
    e->header.free_blocks--;
    e->header_dirty = 1;
  }
  return BLK_OK;
}

int32_t blk_unallocate(uint64_t lbn) {
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  int32_t r = alloc_target(lbn, &m, &e);
  if (r != 0) return r;
  uint8_t* st = states_of(e, m);
  if (!st[0]) return BLK_OK;
  st[0] = 0;
  e->bam_dirty = 1;
  if (e->raw) return BLK_OK;
  e->header.free_blocks++;
  if (m < e->header.next_free_hint) e->header.next_free_hint = m;
  e->header_dirty = 1;
  return BLK_OK;
}

int32_t blk_is_allocated(uint64_t lbn) {
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  int32_t w = blk_resolve(lbn, &m, &e);
  if (w == BLK_WHERE_RAM) return BLK_EARG;
  if (w != BLK_WHERE_DEVICE) return w;
  return states_of(e, m)[0] ? 1 : 0;
}

int32_t blk_in_named_run(BlkDeviceEntry* e, uint64_t lbn) {
  uint64_t i = lbn - e->first_lbn;
  uint32_t s = blk_slot_of(blk_user_index(e, lbn));
  if (i < s) return 0;
  BlockMeta head;
  if (blk_meta_get_at(e, lbn - s, &head) != 0) return 0;
  return (head.flags & BLK_META_FLAG_RUN_HEAD) ? 1 : 0;
}

int32_t blk_alloc_block(uint64_t* out_lbn) {
  if (!out_lbn) return BLK_EARG;
  BlkState* st = blk_state();
  if (!st->initialised) return BLK_ENOINIT;
  for (BlkDeviceEntry* e = st->chain; e; e = e->next) {
    if (!e->device || e->unformatted || e->header.free_blocks == 0) continue;
    uint64_t c = e->user_blocks;
    uint64_t start = e->header.next_free_hint > e->first_lbn ? e->header.next_free_hint - e->first_lbn : 0;
    for (uint64_t i = 0; i < c; i++) {
      uint64_t idx = start >= c ? i : (i + start) % c;
      uint64_t lbn = e->first_lbn + idx;
      if (e->block_states[2 * idx] || blk_in_named_run(e, lbn)) continue;
      e->block_states[2 * idx] = 1;
      e->bam_dirty = 1;
      if (e->header.free_blocks > 0) e->header.free_blocks--;
      e->header.last_allocated = lbn;
      e->header.next_free_hint = lbn + 1;
      e->header_dirty = 1;
      *out_lbn = lbn;
      return BLK_OK;
    }
  }
  return BLK_ENOENT;
}

int32_t blk_meta_get_at(BlkDeviceEntry* e, uint64_t lbn, BlockMeta* out) {
  if (e->raw) {
    empty_record(out);
    return BLK_OK;
  }
  uint64_t u = blk_user_index(e, lbn);
  BlkCacheSlot* s = blk_cache_load(e, blk_page_of(u));
  if (!s) return BLK_EIO;
  *out = s->records[blk_slot_of(u)];
  return BLK_OK;
}

int32_t blk_meta_put_at(BlkDeviceEntry* e, uint64_t lbn, const BlockMeta* record) {
  if (e->raw) return BLK_OK;
  if (e->unformatted) return BLK_EUNFORMATTED;
  uint64_t u = blk_user_index(e, lbn);
  BlkCacheSlot* s = blk_cache_load(e, blk_page_of(u));
  if (!s) return BLK_EIO;
  s->records[blk_slot_of(u)] = *record;
  s->meta_dirty = 1;
  if (record->flags & BLK_META_FLAG_RUN_HEAD) e->migration_enabled = 1;
  return BLK_OK;
}

int32_t blk_meta_get(uint64_t lbn, BlockMeta* out) {
  if (!out) return BLK_EARG;
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  int32_t w = blk_resolve(lbn, &m, &e);
  if (w == BLK_WHERE_RAM) {
    empty_record(out);
    return BLK_OK;
  }
  if (w != BLK_WHERE_DEVICE) return w;
  return blk_meta_get_at(e, m, out);
}

int32_t blk_meta_put(uint64_t lbn, const BlockMeta* record) {
  if (!record) return BLK_EARG;
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  int32_t w = blk_resolve(lbn, &m, &e);
  if (w == BLK_WHERE_RAM) return BLK_OK;
  if (w != BLK_WHERE_DEVICE) return w;
  return blk_meta_put_at(e, m, record);
}

namespace {

// Reads the block's record and hands one field to `read`; the result of the read.
template <typename Read>
int32_t meta_read(uint64_t lbn, Read read) {
  BlockMeta r;
  int32_t rc = blk_meta_get(lbn, &r);
  if (rc == 0) read(r);
  return rc;
}

// Reads the block's record, lets `change` edit it and writes it back.
template <typename Change>
int32_t meta_change(uint64_t lbn, Change change) {
  BlockMeta r;
  int32_t rc = blk_meta_get(lbn, &r);
  if (rc != 0) return rc;
  change(r);
  return blk_meta_put(lbn, &r);
}

}  // namespace

int32_t blk_meta_get_owner(uint64_t lbn, uint8_t out[8]) {
  if (!out) return BLK_EARG;
  return meta_read(lbn, [&](const BlockMeta& r) { rt::memcpy(out, r.owner, 8); });
}

int32_t blk_meta_set_owner(uint64_t lbn, const uint8_t tag[8]) {
  if (!tag) return BLK_EARG;
  return meta_change(lbn, [&](BlockMeta& r) { rt::memcpy(r.owner, tag, 8); });
}

int32_t blk_meta_get_acl_allow(uint64_t lbn, uint8_t* out) {
  if (!out) return BLK_EARG;
  return meta_read(lbn, [&](const BlockMeta& r) { *out = r.acl_allow; });
}

int32_t blk_meta_set_acl_allow(uint64_t lbn, uint8_t allow) {
  return meta_change(lbn, [&](BlockMeta& r) { r.acl_allow = allow; });
}

int32_t blk_meta_get_acl_ttl(uint64_t lbn, uint32_t* out) {
  if (!out) return BLK_EARG;
  return meta_read(lbn, [&](const BlockMeta& r) { *out = r.acl_ttl; });
}

int32_t blk_meta_set_acl_ttl(uint64_t lbn, uint32_t ttl) {
  return meta_change(lbn, [&](BlockMeta& r) { r.acl_ttl = ttl; });
}

int32_t blk_meta_get_flags(uint64_t lbn, uint64_t* out) {
  if (!out) return BLK_EARG;
  return meta_read(lbn, [&](const BlockMeta& r) { *out = r.flags; });
}

int32_t blk_meta_set_flags(uint64_t lbn, uint64_t flags) {
  return meta_change(lbn, [&](BlockMeta& r) { r.flags = flags; });
}
