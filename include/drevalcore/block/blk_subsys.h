// Block subsystem: one address space of 1 KiB blocks numbered by LBN.
//
// LBNs 0..2047 are RAM blocks in the area given to blk_subsys_init (LBN n at
// area offset (n + 32) x 1024); each attached device takes the next free range
// in attach order: raw memory devices (blk_subsys_attach_raw) and disks in the
// volume format (blk_subsys_attach_device, which mounts the disk). Only the
// last device can be detached, so ranges never overlap and never leave gaps.
// The first disk in the chain is the system volume (fence pages live there).
//
// Every per-LBN operation resolves an LBN with blk_resolve: first through the
// relocation table of the space it lies in (the RAM LBNs, or the device whose
// range holds it), then to RAM or to that device. Codes: BlkResult.
//
// The generation counter rises by one on every attach, detach, relocation and
// re-initialisation, so holders of block buffers can tell that theirs may be
// stale. Not reentrant; foreground only.
#pragma once

#include "blk_types.h"

int32_t blk_subsys_init(void* area, uint64_t size);
int32_t blk_subsys_attach_raw(void* memory, uint32_t n);
int32_t blk_subsys_attach_device(BlockDevice* dev);
int32_t blk_attach_device_alias(BlockDevice* dev);
int32_t blk_subsys_detach_device(BlockDevice* dev);
// A device that went away: the tail is detached; one with newer devices after
// it keeps its LBN range reserved (their LBNs do not move) but is reached no
// more: its cached pages are dropped, the entry points at no device and the
// caller's record is closed, so the record can be reused. A retired range is
// freed once it is the tail. 0, or the detach's refusal codes.
int32_t blk_subsys_retire_device(BlockDevice* dev);
void blk_subsys_link(BlkDeviceEntry* entry);
int32_t blk_subsys_shutdown();

BlkDeviceEntry* blk_entry_by_range(uint64_t lbn);  // no relocation
BlkDeviceEntry* blk_entry_of_lbn(uint64_t lbn);    // after relocation
BlkDeviceEntry* blk_entry_of_device(const BlockDevice* dev);
BlkDeviceEntry* blk_system_volume();
// 1 when the LBN (after relocation) is a RAM LBN or inside an attached range;
// 0 otherwise and before initialisation.
int32_t blk_lbn_valid(uint64_t lbn);
uint64_t blk_generation();
uint32_t blk_lbn_count();  // the next LBN; 0xFFFFFFFF when larger
int32_t blk_device_range(const BlockDevice* dev, uint32_t* first, uint32_t* count);
int32_t blk_device_space(const BlockDevice* dev, uint64_t* free_blocks, uint64_t* total_blocks);
int32_t blk_system_range(uint32_t* first, uint32_t* count);
// Time stamp of volumes and blocks: wall-clock ns when there is a wall clock,
// else monotonic ns.
uint64_t blk_now();

// ---- Inside the block layer ------------------------------------------------
BlkState* blk_state();
constexpr int32_t BLK_WHERE_DEVICE = 0;
constexpr int32_t BLK_WHERE_RAM = 1;
// Maps the LBN through its relocation table and finds where it lives: the
// mapped LBN through *mapped and its entry (null for RAM) through *entry.
// BLK_WHERE_RAM, BLK_WHERE_DEVICE, BLK_ENOENT, or BLK_ENOINIT.
int32_t blk_resolve(uint64_t lbn, uint64_t* mapped, BlkDeviceEntry** entry);
// Disk user blocks for a header's total: total - 32, 0 when total <= 32, at
// most 0xFFFFFFFF.
uint32_t blk_user_blocks_for(uint64_t total);
