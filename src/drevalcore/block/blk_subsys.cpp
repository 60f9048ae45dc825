// Block subsystem state: the RAM LBNs, the chain of attached devices with
// attach and detach, LBN resolution and the queries over the chain.
//
// Re-initialisation forgets an earlier chain without releasing it and keeps
// the generation counter rising, so a block window filled before it never
// matches the new state.
#include "drevalcore/block/blk_subsys.h"

#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_reloc.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"

namespace {

constinit BlkState state = {};

constexpr uint64_t LBN_LIMIT = 0x100000000ull;  // LBNs are 32-bit

void entry_release(BlkDeviceEntry* e) {
  if (!e) return;
  if (e->block_states) kfree(e->block_states);
  kfree(e);
}

BlkDeviceEntry* entry_new() {
  auto* e = static_cast<BlkDeviceEntry*>(kmalloc(sizeof(BlkDeviceEntry)));
  if (!e) return nullptr;
  rt::memset(e, 0, sizeof(BlkDeviceEntry));
  for (uint32_t i = 0; i < BLK_CACHE_SLOTS; i++) e->cache_order[i] = static_cast<uint8_t>(i);
  return e;
}

void label_of(const BlkDeviceEntry* e, char out[64]) {
  rt::memcpy(out, e->header.label, 64);
  out[63] = 0;
}

}  // namespace

BlkState* blk_state() { return &state; }

uint32_t blk_user_blocks_for(uint64_t total) {
  if (total <= BLK_RESERVED_INDICES) return 0;
  uint64_t u = total - BLK_RESERVED_INDICES;
  return u > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(u);
}

int32_t blk_subsys_init(void* area, uint64_t size) {
  if (!area || size < BLK_RAM_AREA_MIN) return BLK_EARG;
  uint64_t generation = state.generation;
  rt::memset(&state, 0, sizeof state);
  state.generation = generation + 1;
  state.ram = static_cast<uint8_t*>(area);
  state.area_size = size;
  state.ram_lbns = BLK_RAM_LBNS;
  state.next_lbn = BLK_RAM_LBNS;
  state.initialised = 1;
  return BLK_OK;
}

void blk_subsys_link(BlkDeviceEntry* entry) {
  if (!entry) return;
  entry->next = nullptr;
  BlkDeviceEntry** at = &state.chain;
  while (*at) at = &(*at)->next;
  *at = entry;
}

int32_t blk_subsys_attach_raw(void* memory, uint32_t n) {
  if (!state.initialised) return BLK_ENOINIT;
  if (!memory || n == 0) return BLK_EARG;
  if (state.next_lbn + n > LBN_LIMIT) return BLK_ENOROOM;
  BlkDeviceEntry* e = entry_new();
  if (!e) return BLK_ENOMEM;
  e->block_states = static_cast<uint8_t*>(kmalloc(2ull * n));
  if (!e->block_states) {
    entry_release(e);
    return BLK_ENOMEM;
  }
  rt::memset(e->block_states, 0, 2ull * n);
  e->raw = static_cast<uint8_t*>(memory);
  e->first_lbn = static_cast<uint32_t>(state.next_lbn);
  e->user_blocks = n;
  blk_subsys_link(e);
  state.next_lbn += n;
  state.generation++;
  log_message(LOG_INFO, "blk: raw device LBN %u..%u (%u blocks)", e->first_lbn, e->first_lbn + n - 1, n);
  return BLK_OK;
}

int32_t blk_subsys_attach_device(BlockDevice* dev) {
  if (!state.initialised) return BLK_ENOINIT;
  if (!dev) return BLK_EARG;
  // Two entries over one device would keep two independent caches of the
  // same pages, and each flush would overwrite the other's changes.
  if (blk_entry_of_device(dev)) return BLK_EARG;
  BlkDeviceEntry* e = entry_new();
  if (!e) return BLK_ENOMEM;
  BlockDeviceInfo info = {};
  if (blkdev_info(dev, &info) != 0) {
    entry_release(e);
    return BLK_EIO;
  }
  e->device = dev;
  e->device_blocks = info.block_count;
  e->first_lbn = state.next_lbn < LBN_LIMIT ? static_cast<uint32_t>(state.next_lbn) : 0xFFFFFFFFu;
  int32_t r = blk_volume_mount(e);
  if (r != 0) {
    entry_release(e);
    return r;
  }
  if (state.next_lbn + e->user_blocks > LBN_LIMIT) {
    entry_release(e);
    return BLK_ENOROOM;
  }
  e->header.mounted = blk_now();
  if (!e->unformatted) e->header_dirty = 1;
  blk_subsys_link(e);
  state.next_lbn += e->user_blocks;
  state.generation++;
  blk_reloc_load(e);
  char label[64];
  label_of(e, label);
  const VolumeHeader& h = e->header;
  log_message(LOG_INFO,
              "blk: disk '%s' v2 LBN %u..%u (%u user blocks); devblocks=%llu bam=%u base=%u total=%llu "
              "free=%llu fence=%u",
              label, e->first_lbn, e->first_lbn + e->user_blocks - 1, e->user_blocks, h.pages, h.bam_pages,
              h.base_page, h.total_blocks, h.free_blocks, h.fence_pages);
  return BLK_OK;
}

int32_t blk_attach_device_alias(BlockDevice* dev) { return blk_subsys_attach_device(dev); }

namespace {

// What a retired entry points at: a record no driver opened, so every access
// routine refuses it.
constinit BlockDevice gone_device = {};

// Frees retired entries left at the tail of the chain.
void release_retired_tail() {
  for (;;) {
    BlkDeviceEntry** at = &state.chain;
    if (!*at) return;
    while ((*at)->next) at = &(*at)->next;
    BlkDeviceEntry* e = *at;
    if (e->device != &gone_device) return;
    *at = nullptr;
    state.next_lbn -= e->user_blocks;
    state.generation++;
    entry_release(e);
  }
}

}  // namespace

int32_t blk_subsys_detach_device(BlockDevice* dev) {
  if (!state.initialised) return BLK_ENOINIT;
  if (!dev) return BLK_EARG;
  BlkDeviceEntry** at = &state.chain;
  while (*at && (*at)->device != dev) at = &(*at)->next;
  BlkDeviceEntry* e = *at;
  if (!e) return BLK_ENOINIT;
  if (e->next) {
    log_message(LOG_WARN, "blk: refusing detach of non-tail device (LBN %u..%u)", e->first_lbn,
                e->first_lbn + e->user_blocks - 1);
    return BLK_EARG;
  }
  *at = nullptr;
  char label[64];
  label_of(e, label);
  log_message(LOG_INFO, "blk: detaching disk '%s' LBN %u..%u (%u user blocks)", label, e->first_lbn,
              e->first_lbn + e->user_blocks - 1, e->user_blocks);
  state.next_lbn -= e->user_blocks;
  state.generation++;
  blkdev_close(dev);
  entry_release(e);
  release_retired_tail();
  return BLK_OK;
}


int32_t blk_subsys_retire_device(BlockDevice* dev) {
  if (!state.initialised) return BLK_ENOINIT;
  if (!dev || dev == &gone_device) return BLK_EARG;
  BlkDeviceEntry* e = state.chain;
  while (e && e->device != dev) e = e->next;
  if (!e) return BLK_ENOINIT;
  if (!e->next) {
    int32_t r = blk_subsys_detach_device(dev);
    release_retired_tail();
    return r;
  }
  // Newer devices keep their LBNs, so the range stays reserved; nothing of it
  // can be written back to a device that is gone.
  log_message(LOG_INFO, "blk: device of LBN %u..%u gone; its range is retired", e->first_lbn,
              e->first_lbn + e->user_blocks - 1);
  for (uint32_t i = 0; i < BLK_CACHE_SLOTS; i++) {
    e->cache[i].valid = 0;
    e->cache[i].dirty = 0;
    e->cache[i].meta_dirty = 0;
  }
  e->header_dirty = 0;
  e->bam_dirty = 0;
  e->migration_enabled = 0;
  e->unformatted = 1;  // no block of it is allocated or written again
  e->header.free_blocks = 0;
  e->device = &gone_device;
  state.generation++;
  blkdev_close(dev);
  return BLK_OK;
}

int32_t blk_subsys_shutdown() {
  if (!state.initialised) return BLK_OK;
  int32_t result = blk_flush(0);
  alignas(8) uint8_t page[BLK_PAGE_SIZE];
  for (BlkDeviceEntry* e = state.chain; e; e = e->next) {
    if (!e->device || e->unformatted || !e->header_dirty) continue;
    blk_header_to_page(&e->header, page);
    int32_t r = blk_header_write(e, page);
    if (r == 0) r = blkdev_flush(e->device) == 0 ? BLK_OK : BLK_EIO;
    if (r == 0) e->header_dirty = 0;
    if (result == 0) result = r;
  }
  for (BlkDeviceEntry* e = state.chain; e; e = e->next)
    if (e->device && blkdev_flush(e->device) != 0 && result == 0) result = BLK_EIO;
  for (BlkDeviceEntry* e = state.chain; e;) {
    BlkDeviceEntry* next = e->next;
    entry_release(e);
    e = next;
  }
  uint64_t generation = state.generation;
  rt::memset(&state, 0, sizeof state);
  state.generation = generation + 1;
  return result;
}

BlkDeviceEntry* blk_entry_by_range(uint64_t lbn) {
  for (BlkDeviceEntry* e = state.chain; e; e = e->next)
    if (lbn >= e->first_lbn && lbn < static_cast<uint64_t>(e->first_lbn) + e->user_blocks) return e;
  return nullptr;
}

int32_t blk_resolve(uint64_t lbn, uint64_t* mapped, BlkDeviceEntry** entry) {
  if (!state.initialised) return BLK_ENOINIT;
  if (lbn < state.ram_lbns) {
    *mapped = blk_reloc_table_map(&state.reloc, lbn);
    *entry = nullptr;
    return BLK_WHERE_RAM;
  }
  BlkDeviceEntry* e = blk_entry_by_range(lbn);
  if (!e) return BLK_ENOENT;
  // A device's pairs never leave its range, so the entry stays the same.
  *mapped = blk_reloc_table_map(&e->reloc, lbn);
  *entry = e;
  return BLK_WHERE_DEVICE;
}

BlkDeviceEntry* blk_entry_of_lbn(uint64_t lbn) {
  uint64_t m;
  BlkDeviceEntry* e = nullptr;
  return blk_resolve(lbn, &m, &e) == BLK_WHERE_DEVICE ? e : nullptr;
}

int32_t blk_lbn_valid(uint64_t lbn) {
  uint64_t m;
  BlkDeviceEntry* e;
  int32_t w = blk_resolve(lbn, &m, &e);
  return (w == BLK_WHERE_RAM || w == BLK_WHERE_DEVICE) ? 1 : 0;
}

BlkDeviceEntry* blk_system_volume() {
  for (BlkDeviceEntry* e = state.chain; e; e = e->next)
    if (e->device) return e;
  return nullptr;
}

uint64_t blk_generation() { return state.generation; }

uint32_t blk_lbn_count() { return state.next_lbn > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(state.next_lbn); }

BlkDeviceEntry* blk_entry_of_device(const BlockDevice* dev) {
  if (!dev) return nullptr;
  for (BlkDeviceEntry* e = state.chain; e; e = e->next)
    if (e->device == dev) return e;
  return nullptr;
}

int32_t blk_device_range(const BlockDevice* dev, uint32_t* first, uint32_t* count) {
  if (!dev || !first || !count) return BLK_EARG;
  BlkDeviceEntry* e = blk_entry_of_device(dev);
  if (!e) return BLK_ENOINIT;
  *first = e->first_lbn;
  *count = e->user_blocks;
  return BLK_OK;
}

int32_t blk_device_space(const BlockDevice* dev, uint64_t* free_blocks, uint64_t* total_blocks) {
  if (!dev || !free_blocks || !total_blocks) return BLK_EARG;
  BlkDeviceEntry* e = blk_entry_of_device(dev);
  if (!e) return BLK_ENOINIT;
  *free_blocks = e->raw ? 0 : e->header.free_blocks;
  *total_blocks = e->raw ? 0 : e->header.total_blocks;
  return BLK_OK;
}

int32_t blk_system_range(uint32_t* first, uint32_t* count) {
  if (!first || !count) return BLK_EARG;
  BlkDeviceEntry* e = blk_system_volume();
  if (!e) return BLK_ENOINIT;
  *first = e->first_lbn;
  *count = e->user_blocks;
  return BLK_OK;
}

uint64_t blk_now() { return rt::time_wall_available() ? rt::time_wall_ns() : rt::time_monotonic_ns(); }
