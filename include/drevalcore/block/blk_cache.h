// Page cache and block metadata: an LBN becomes the host address of its 1 KiB
// buffer, and changes are carried back to the disks.
//
// RAM and raw-device LBNs are plain memory. A disk LBN lives in a data page
// that the disk caches in 8 slots, first in first out, with write-back.
// blk_update stamps the block's metadata record (CRC-64, times) and marks it
// allocated; blk_flush writes dirty pages and the allocation bitmap (never
// the header page). A page load checks the CRC of every block that has been
// updated and logs a WARN naming the LBN when the bytes no longer match; the
// data is still handed out.
//
// An address from blk_get_buffer stays valid only until the next block-layer
// call that may load another page into the same disk's cache: copy at once.
// A page whose write-back fails is kept in the cache (the next oldest clean or
// writable page is evicted instead), and flushes report the failure. A page
// that cannot be read is not cached: the call that needed it fails (null, -3).
#pragma once

#include "blk_types.h"

uint8_t* blk_get_buffer(uint64_t lbn, int32_t for_write);
uint8_t* blk_buffer_zeroed(uint64_t lbn);
int32_t blk_update(uint64_t lbn);
// LBN 0 (or one that maps to 0) flushes everything and answers the first
// error met while still writing the rest.
int32_t blk_flush(uint64_t lbn);

int32_t blk_mark_allocated(uint64_t lbn);
int32_t blk_unallocate(uint64_t lbn);
int32_t blk_is_allocated(uint64_t lbn);  // 1 or 0; -1 for a RAM LBN
int32_t blk_alloc_block(uint64_t* out_lbn);

int32_t blk_meta_get(uint64_t lbn, BlockMeta* out);
int32_t blk_meta_put(uint64_t lbn, const BlockMeta* record);
int32_t blk_meta_get_owner(uint64_t lbn, uint8_t out[8]);
int32_t blk_meta_set_owner(uint64_t lbn, const uint8_t tag[8]);
int32_t blk_meta_get_acl_allow(uint64_t lbn, uint8_t* out);
int32_t blk_meta_set_acl_allow(uint64_t lbn, uint8_t allow);
int32_t blk_meta_get_acl_ttl(uint64_t lbn, uint32_t* out);
int32_t blk_meta_set_acl_ttl(uint64_t lbn, uint32_t ttl);
int32_t blk_meta_get_flags(uint64_t lbn, uint64_t* out);
int32_t blk_meta_set_flags(uint64_t lbn, uint64_t flags);

// ---- Inside the block layer ------------------------------------------------
inline uint64_t blk_user_index(const BlkDeviceEntry* e, uint64_t lbn) {
  return lbn - e->first_lbn + BLK_RESERVED_INDICES;
}
inline uint32_t blk_page_of(uint64_t u) { return static_cast<uint32_t>(u / 3); }
inline uint32_t blk_slot_of(uint64_t u) { return static_cast<uint32_t>(u % 3); }
inline uint64_t blk_page_sector(const BlkDeviceEntry* e, uint32_t page) {
  return (static_cast<uint64_t>(page) + e->base_page) * BLK_BLOCKS_PER_PAGE;
}

// The slot at claim position pos (0 = oldest).
BlkCacheSlot* blk_cache_slot_at(BlkDeviceEntry* e, uint32_t pos);
BlkCacheSlot* blk_cache_slot(BlkDeviceEntry* e, uint32_t page);  // null when no slot can be freed
BlkCacheSlot* blk_cache_load(BlkDeviceEntry* e, uint32_t page);
int32_t blk_cache_writeback(BlkDeviceEntry* e, BlkCacheSlot* slot);
int32_t blk_page_read(BlkDeviceEntry* e, uint32_t page, uint8_t* buf);
int32_t blk_page_write(BlkDeviceEntry* e, uint32_t page, const uint8_t* buf);
void blk_meta_pack(const BlockMeta* record, uint8_t* cell);
void blk_meta_unpack(BlockMeta* record, const uint8_t* cell);
uint32_t blk_bam_pages_used(const BlkDeviceEntry* e);
int32_t blk_bam_load(BlkDeviceEntry* e);
int32_t blk_bam_write(BlkDeviceEntry* e);
inline int32_t blk_bit_test(const uint8_t* bits, uint64_t i) { return (bits[i / 8] >> (i % 8)) & 1; }
inline void blk_bit_set(uint8_t* bits, uint64_t i) { bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8)); }
inline void blk_bit_clear(uint8_t* bits, uint64_t i) { bits[i / 8] &= static_cast<uint8_t>(~(1u << (i % 8))); }
int32_t blk_in_named_run(BlkDeviceEntry* e, uint64_t lbn);
// The record of an LBN inside the disk's range, without relocation.
int32_t blk_meta_get_at(BlkDeviceEntry* e, uint64_t lbn, BlockMeta* out);
int32_t blk_meta_put_at(BlkDeviceEntry* e, uint64_t lbn, const BlockMeta* record);
