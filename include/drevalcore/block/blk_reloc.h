// Relocation, named runs and hot-block migration.
//
// Relocation redirects one LBN to another in the same LBN space (the RAM
// LBNs, or one device's range): the data is copied, the source released, and
// from then on the source LBN reaches the target. One level only. Each disk
// keeps the pairs of its own range on its own relocation page, stamped with
// the first LBN they were numbered from; a later attach at another first LBN
// shifts them, so a pair means the same blocks whatever the attach order. RAM
// and raw-device pairs are volatile like the blocks they redirect. A pair
// whose target is itself redirected, or whose source is a target, would leave
// a block reachable only through a released one and is refused.
//
// Named runs reserve whole free triples on the system volume under an 8-byte
// tag, linked head to head. Migration moves the triple of a hot run head to a
// free triple, one step per call.
#pragma once

#include "blk_types.h"

// Offset of the first-LBN stamp in a relocation page (after the 500 pairs).
constexpr uint32_t BLK_RELOC_STAMP_OFFSET = 4092;
constexpr uint64_t BLK_MIGRATE_HEAT = 10000;
constexpr uint32_t BLK_MIGRATE_SCAN_HEADS = 256;
constexpr uint32_t BLK_RUN_MAX = 256;

uint64_t blk_reloc_map(uint64_t lbn);
int32_t blk_relocate(uint64_t from, uint64_t to);
int32_t blk_reloc_load(BlkDeviceEntry* e);
int32_t blk_reloc_save(BlkDeviceEntry* e);

int32_t blk_run_alloc(const uint8_t tag[8], uint32_t n, uint64_t* out_first_head);
int32_t blk_triple_is_free(BlkDeviceEntry* e, uint64_t head, const BlockMeta* head_record);
int32_t blk_run_find(const uint8_t tag[8]);
int32_t blk_run_move(uint64_t from_head, uint64_t to_head);
void blk_migrate_hot();
void blk_migrate_hot_device(BlkDeviceEntry* e);

// ---- Relocation tables -----------------------------------------------------
void blk_reloc_table_clear(BlkRelocTable* t);
// The pair number whose `from` is the LBN (the first such), or -1.
int32_t blk_reloc_table_find(const BlkRelocTable* t, uint64_t from);
// The `to` of that pair, else the LBN itself.
uint64_t blk_reloc_table_map(const BlkRelocTable* t, uint64_t lbn);
// Appends a pair; -7 when the table is full.
int32_t blk_reloc_table_add(BlkRelocTable* t, uint32_t from, uint32_t to);
