// Relocation tables and the relocate operation, named runs and migration.
// Lookups go through an open-addressed index over the `from` LBNs; the pairs
// themselves stay in the order they were made, as on disk.
#include "drevalcore/block/blk_reloc.h"

#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"

namespace {

uint32_t hash_of(uint32_t lbn) { return (lbn * 2654435761u) >> 22; }  // 10 bits

bool table_has_to(const BlkRelocTable* t, uint64_t to) {
  for (uint32_t i = 0; i < t->count; i++)
    if (t->pairs[i].to == to) return true;
  return false;
}

uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The relocation table and entry (null for the RAM LBNs) of the space that
// holds the LBN, before relocation; null table when none does.
BlkRelocTable* space_of(uint64_t lbn, BlkDeviceEntry** entry) {
  BlkState* st = blk_state();
  *entry = nullptr;
  if (lbn < st->ram_lbns) return &st->reloc;
  BlkDeviceEntry* e = blk_entry_by_range(lbn);
  if (!e) return nullptr;
  *entry = e;
  return &e->reloc;
}

bool in_range(const BlkDeviceEntry* e, uint64_t lbn) {
  return lbn >= e->first_lbn && lbn < static_cast<uint64_t>(e->first_lbn) + e->user_blocks;
}

}  // namespace

void blk_reloc_table_clear(BlkRelocTable* t) { rt::memset(t, 0, sizeof *t); }

int32_t blk_reloc_table_find(const BlkRelocTable* t, uint64_t from) {
  if (t->count == 0 || from > 0xFFFFFFFFull) return -1;
  uint32_t h = hash_of(static_cast<uint32_t>(from));
  for (uint32_t probe = 0; probe < BLK_RELOC_INDEX; probe++) {
    uint16_t n = t->index[h];
    if (n == 0) return -1;
    if (t->pairs[n - 1].from == from) return n - 1;
    h = (h + 1) & (BLK_RELOC_INDEX - 1);
  }
  return -1;
}

uint64_t blk_reloc_table_map(const BlkRelocTable* t, uint64_t lbn) {
  int32_t i = blk_reloc_table_find(t, lbn);
  return i < 0 ? lbn : t->pairs[i].to;
}

int32_t blk_reloc_table_add(BlkRelocTable* t, uint32_t from, uint32_t to) {
  if (t->count >= BLK_RELOC_MAX) return BLK_ENOMEM;
  bool known = blk_reloc_table_find(t, from) >= 0;
  t->pairs[t->count] = {from, to};
  t->count++;
  if (known) return BLK_OK;  // the first pair of a `from` wins
  uint32_t h = hash_of(from);
  while (t->index[h] != 0) h = (h + 1) & (BLK_RELOC_INDEX - 1);
  t->index[h] = static_cast<uint16_t>(t->count);
  return BLK_OK;
}

uint64_t blk_reloc_map(uint64_t lbn) {
  uint64_t m;
  BlkDeviceEntry* e;
  int32_t w = blk_resolve(lbn, &m, &e);
  return (w == BLK_WHERE_RAM || w == BLK_WHERE_DEVICE) ? m : lbn;
}

int32_t blk_relocate(uint64_t from, uint64_t to) {
  BlkState* st = blk_state();
  if (!st->initialised) return BLK_ENOINIT;
  if (from == to) return BLK_EARG;
  BlkDeviceEntry* fe = nullptr;
  BlkDeviceEntry* te = nullptr;
  BlkRelocTable* ft = space_of(from, &fe);
  BlkRelocTable* tt = space_of(to, &te);
  if (!ft || !tt) return BLK_ENOENT;
  if (blk_reloc_table_find(ft, from) >= 0 || table_has_to(tt, to)) return BLK_EARG;
  if (blk_reloc_table_find(tt, to) >= 0 || table_has_to(ft, from)) return BLK_EARG;
  if (ft->count >= BLK_RELOC_MAX) return BLK_ENOMEM;
  if (ft != tt) {
    log_message(LOG_WARN, "blk: refused cross-device relocate LBN %u -> %u", static_cast<uint32_t>(from),
                static_cast<uint32_t>(to));
    return BLK_EARG;
  }
  // The target fetch may evict the source's page, so the bytes go through a copy.
  alignas(8) uint8_t block[BLK_SIZE];
  const uint8_t* src = blk_get_buffer(from, 0);
  if (!src) return BLK_EIO;
  rt::memcpy(block, src, BLK_SIZE);
  uint8_t* dst = blk_get_buffer(to, 1);
  if (!dst) return BLK_EIO;
  rt::memcpy(dst, block, BLK_SIZE);
  if (blk_update(to) != 0) return BLK_EIO;
  blk_unallocate(from);
  blk_reloc_table_add(ft, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
  st->generation++;
  // The copy reaches the disk before the pair does, so a stored pair never
  // points at a target that does not hold the data yet.
  if (fe && fe->device && (blk_flush(to) != 0 || blk_reloc_save(fe) != 0)) {
    // After the next attach the source is in use again: keep it allocated.
    uint8_t* st_from = fe->block_states + 2 * (from - fe->first_lbn);
    if (!st_from[0]) {
      st_from[0] = 1;
      fe->bam_dirty = 1;
      if (fe->header.free_blocks > 0) fe->header.free_blocks--;
    }
    log_message(LOG_WARN, "blk: relocation page write failed; LBN %u -> %u not kept", static_cast<uint32_t>(from),
                static_cast<uint32_t>(to));
  }
  log_message(LOG_INFO, "blk: relocated LBN %u -> %u", static_cast<uint32_t>(from), static_cast<uint32_t>(to));
  return BLK_OK;
}

int32_t blk_reloc_load(BlkDeviceEntry* e) {
  if (!e || !e->device) return BLK_EARG;
  BlkRelocTable* t = &e->reloc;
  blk_reloc_table_clear(t);
  // A disk without a volume holds no pairs; whatever its page holds is not ours.
  if (e->unformatted || e->header.reloc_pages == 0) return BLK_OK;
  alignas(8) uint8_t page[BLK_PAGE_SIZE];
  blk_dev_read_page(e, static_cast<uint64_t>(e->header.reloc_start) * BLK_BLOCKS_PER_PAGE, page);
  uint32_t count = get_u32(page);
  if (count > BLK_RELOC_MAX) return BLK_OK;
  uint32_t stamp = get_u32(page + BLK_RELOC_STAMP_OFFSET);
  int64_t shift = stamp ? static_cast<int64_t>(e->first_lbn) - stamp : 0;
  uint32_t dropped = 0;
  for (uint32_t k = 0; k < count; k++) {
    int64_t from = static_cast<int64_t>(get_u32(page + 4 + 8 * k)) + shift;
    int64_t to = static_cast<int64_t>(get_u32(page + 8 + 8 * k)) + shift;
    if (from < 0 || to < 0 || from == to || !in_range(e, static_cast<uint64_t>(from)) ||
        !in_range(e, static_cast<uint64_t>(to))) {
      dropped++;
      continue;
    }
    blk_reloc_table_add(t, static_cast<uint32_t>(from), static_cast<uint32_t>(to));
  }
  if (dropped) log_message(LOG_WARN, "blk: %u relocation pairs outside the disk dropped", dropped);
  return BLK_OK;
}

int32_t blk_reloc_save(BlkDeviceEntry* e) {
  if (!e || !e->device || e->unformatted || e->header.reloc_pages == 0) return BLK_OK;
  alignas(8) uint8_t page[BLK_PAGE_SIZE];
  rt::memset(page, 0, sizeof page);
  const BlkRelocTable* t = &e->reloc;
  put_u32(page, t->count);
  for (uint32_t k = 0; k < t->count; k++) {
    put_u32(page + 4 + 8 * k, t->pairs[k].from);
    put_u32(page + 8 + 8 * k, t->pairs[k].to);
  }
  put_u32(page + BLK_RELOC_STAMP_OFFSET, e->first_lbn);
  if (blk_dev_write_page(e, static_cast<uint64_t>(e->header.reloc_start) * BLK_BLOCKS_PER_PAGE, page) != 0)
    return BLK_EIO;
  return blkdev_flush(e->device) == 0 ? BLK_OK : BLK_EIO;
}

int32_t blk_triple_is_free(BlkDeviceEntry* e, uint64_t head, const BlockMeta* r) {
  if (!e || !r || !e->block_states) return 0;
  if (r->flags & BLK_META_FLAG_RUN_HEAD) return 0;
  for (int i = 0; i < 8; i++)
    if (r->owner[i]) return 0;
  if (!in_range(e, head) || !in_range(e, head + 2)) return 0;
  for (uint64_t i = 0; i < 3; i++)
    if (e->block_states[2 * (head + i - e->first_lbn)]) return 0;
  return 1;
}

namespace {

// The first triple head at or after lbn inside the entry (heads have slot 0).
uint64_t first_head_from(const BlkDeviceEntry* e, uint64_t lbn) {
  uint32_t s = blk_slot_of(blk_user_index(e, lbn));
  return s == 0 ? lbn : lbn + (3 - s);
}

}  // namespace

int32_t blk_run_alloc(const uint8_t tag[8], uint32_t n, uint64_t* out_first_head) {
  if (!tag || !out_first_head || n == 0) return BLK_EARG;
  BlkDeviceEntry* e = blk_system_volume();
  if (!e) return BLK_ENOINIT;
  if (n > BLK_RUN_MAX) return BLK_ENOROOM;
  uint64_t heads[BLK_RUN_MAX];
  uint32_t found = 0;
  uint64_t end = static_cast<uint64_t>(e->first_lbn) + e->user_blocks;
  for (uint64_t lbn = first_head_from(e, e->first_lbn); lbn < end && found < n; lbn += 3) {
    BlockMeta r;
    if (blk_meta_get(lbn, &r) != 0) continue;
    if (blk_triple_is_free(e, lbn, &r)) heads[found++] = lbn;
  }
  if (found < n) return BLK_ENOROOM;
  for (uint32_t k = 0; k < n; k++) {
    BlockMeta r;
    if (blk_meta_get(heads[k], &r) != 0) return BLK_EIO;
    rt::memcpy(r.owner, tag, 8);
    r.flags |= BLK_META_FLAG_RUN_HEAD;
    r.prev_head = k == 0 ? 0 : heads[k - 1];
    r.next_head = k + 1 == n ? 0 : heads[k + 1];
    r.run_length = n;
    if (blk_meta_put(heads[k], &r) != 0) return BLK_EIO;
    for (uint64_t i = 0; i < 3; i++) blk_mark_allocated(heads[k] + i);
  }
  *out_first_head = heads[0];
  return BLK_OK;
}

int32_t blk_run_find(const uint8_t tag[8]) {
  if (!tag) return 0;
  BlkDeviceEntry* e = blk_system_volume();
  if (!e) return 0;
  uint64_t end = static_cast<uint64_t>(e->first_lbn) + e->user_blocks;
  for (uint64_t lbn = first_head_from(e, e->first_lbn); lbn < end; lbn += 3) {
    BlockMeta r;
    if (blk_meta_get(lbn, &r) != 0) continue;
    if ((r.flags & BLK_META_FLAG_RUN_HEAD) && rt::memcmp(r.owner, tag, 8) == 0) return 1;
  }
  return 0;
}

int32_t blk_run_move(uint64_t from, uint64_t to) {
  if (from == to) return BLK_EARG;
  BlockMeta src;
  int32_t r = blk_meta_get(from, &src);
  if (r != 0) return r;
  src.flags |= BLK_META_FLAG_MOVING;
  if (blk_meta_put(from, &src) != 0) return BLK_EIO;
  for (uint64_t i = 0; i < 3; i++) {
    r = blk_relocate(from + i, to + i);
    if (r != 0) return r;
  }
  BlockMeta dst;
  r = blk_meta_get(to, &dst);
  if (r != 0) return r;
  rt::memcpy(dst.owner, src.owner, 8);
  dst.acl_allow = src.acl_allow;
  dst.acl_ttl = src.acl_ttl;
  dst.flags |= BLK_META_FLAG_RUN_HEAD;
  if (blk_meta_put(to, &dst) != 0) return BLK_EIO;
  // The source LBN now reaches the target; its own record is reached by its
  // place in the device, past the relocation table.
  BlkDeviceEntry* e = blk_entry_by_range(from);
  if (!e) return BLK_OK;
  BlockMeta own;
  r = blk_meta_get_at(e, from, &own);
  if (r != 0) return r;
  rt::memset(own.owner, 0, 8);
  own.acl_allow = 0;
  own.acl_ttl = 0;
  own.flags &= ~(BLK_META_FLAG_RUN_HEAD | BLK_META_FLAG_MOVING);
  return blk_meta_put_at(e, from, &own);
}

void blk_migrate_hot_device(BlkDeviceEntry* e) {
  if (!e || !e->migration_enabled || e->user_blocks == 0) return;
  uint64_t first = e->first_lbn;
  uint64_t end = first + e->user_blocks;
  if (first_head_from(e, first) >= end) return;  // no triple head in the range
  uint64_t lbn = e->migration_cursor;
  if (lbn < first || lbn >= end) lbn = first;
  uint64_t hot = 0;
  uint64_t free_head = 0;
  for (uint32_t heads = 0; heads < BLK_MIGRATE_SCAN_HEADS && !(hot && free_head);) {
    if (blk_slot_of(blk_user_index(e, lbn)) == 0) {
      heads++;
      BlockMeta r;
      if (blk_meta_get(lbn, &r) == 0) {
        if (!hot && (r.flags & BLK_META_FLAG_RUN_HEAD) && !(r.flags & BLK_META_FLAG_MOVING) &&
            r.heat >= BLK_MIGRATE_HEAT)
          hot = lbn;
        if (!free_head && blk_triple_is_free(e, lbn, &r)) free_head = lbn;
      }
    }
    lbn = lbn + 1 == end ? first : lbn + 1;
  }
  e->migration_cursor = static_cast<uint32_t>(lbn);
  if (hot && free_head && hot != free_head) blk_run_move(hot, free_head);
}

void blk_migrate_hot() {
  for (BlkDeviceEntry* e = blk_state()->chain; e; e = e->next) blk_migrate_hot_device(e);
}
