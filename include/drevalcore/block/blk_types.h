// Records of the block subsystem: the on-disk volume header and block
// metadata (layouts checked below), the page-cache slot, the per-device entry,
// the relocation table, the state record and the block layer's result codes.
//
// Disk layout (all little-endian): a page is 4 KiB = 4 device blocks. Page 0
// holds the VolumeHeader, then the allocation bitmap (BAM), one relocation
// page, the data pages, and a fence area of the last 128 pages. A data page
// packs three 1 KiB user blocks and their three 341-byte metadata cells. The
// LBN x of a disk has user index u = x - first LBN + 32: data page u / 3,
// slot u mod 3; indices 0..31 belong to no LBN.
#pragma once

#include "blockdev.h"

// Result codes of the block layer.
enum BlkResult : int32_t {
  BLK_OK = 0,
  BLK_EARG = -1,          // bad argument, or a refused detach of a device that is not the last
  BLK_ENOENT = -2,        // no such LBN or device, or a raw device where a disk is needed
  BLK_EIO = -3,           // a device read, write or page write failed
  BLK_ENOINIT = -4,       // not initialised; device not attached; no system volume
  BLK_EUNFORMATTED = -5,  // the disk is unformatted
  BLK_ENOMEM = -7,        // out of memory, or the relocation table is full
  BLK_ENOROOM = -8,       // no room
};

constexpr uint32_t BLK_SIZE = 1024;
constexpr uint32_t BLK_PAGE_SIZE = 4096;
constexpr uint32_t BLK_BLOCKS_PER_PAGE = 4;
constexpr uint32_t BLK_RAM_LBNS = 2048;
constexpr uint32_t BLK_RAM_SKIP = 32;  // leading blocks of the RAM area that are never used
constexpr uint32_t BLK_RAM_POSITIONS = BLK_RAM_LBNS + BLK_RAM_SKIP;
constexpr uint64_t BLK_RAM_AREA_MIN = static_cast<uint64_t>(BLK_RAM_POSITIONS) * BLK_SIZE;  // 2,129,920
constexpr uint32_t BLK_RESERVED_INDICES = 32;  // user indices that belong to no LBN
constexpr uint32_t BLK_CACHE_SLOTS = 8;
constexpr uint32_t BLK_RELOC_MAX = 500;
constexpr uint32_t BLK_FENCE_PAGES = 128;
constexpr uint32_t BLK_BAM_BITS_PER_PAGE = BLK_PAGE_SIZE * 8;  // 32768

constexpr uint32_t VOLUME_MAGIC = 0x514C4D54;  // 'QLMT' read big-endian; bytes "TMLQ"
constexpr uint32_t VOLUME_VERSION = 2;
constexpr uint64_t BLOCK_META_MAGIC = 0x424C4B5F44525643ull;  // 'BLK_DRVC'; bytes "CVRD_KLB"
constexpr uint32_t BLK_META_AREA = 3072;  // offset of the first cell in a data page
constexpr uint32_t BLK_META_CELL = 341;   // 336-byte record and 5 zero bytes
constexpr uint64_t BLK_META_FLAG_RUN_HEAD = 1;  // head of a named-run triple
constexpr uint64_t BLK_META_FLAG_MOVING = 2;    // the triple is being moved

// The 4096-byte header page. Fields not named are zero; the whole page is
// kept in memory and written back as a whole.
struct VolumeHeader {
  uint32_t magic;            // 0x00 VOLUME_MAGIC
  uint32_t version;          // 0x04 2
  uint32_t reserved_08;      // 0x08 1, not interpreted
  uint32_t pad_0c;           // 0x0C
  char label[64];            // 0x10 NUL-padded, at most 63 characters
  uint64_t pages;            // 0x50 device blocks / 4 (replaced at every mount)
  uint32_t bam_start;        // 0x58 first BAM page (1)
  uint32_t bam_pages;        // 0x5C must be non-zero
  uint32_t base_page;        // 0x60 first data page
  uint32_t pad_64;           // 0x64
  uint64_t bam_bits;         // 0x68 BAM pages x 32768
  uint64_t total_blocks;     // 0x70 total user blocks; the LBN range is total - 32
  uint64_t free_blocks;      // 0x78 free count
  uint64_t next_free_hint;   // 0x80 start of cyclic allocation (a system-wide LBN)
  uint64_t last_allocated;   // 0x88 a system-wide LBN
  uint32_t reserved_90;      // 0x90 32, not interpreted
  uint32_t reserved_94;      // 0x94 32, not interpreted
  uint64_t created;          // 0x98 ns
  uint64_t mounted;          // 0xA0 ns
  uint64_t pad_a8;           // 0xA8
  uint32_t reloc_start;      // 0xB0 relocation page
  uint32_t reloc_pages;      // 0xB4 0 means no relocation page
  uint32_t fence_pages;      // 0xB8 size of the fence area
  uint8_t rest[4096 - 0xBC];  // 0xBC .. 0xFFF
};
static_assert(sizeof(VolumeHeader) == 4096, "the header is one page");
static_assert(offsetof(VolumeHeader, label) == 0x10 && offsetof(VolumeHeader, pages) == 0x50);
static_assert(offsetof(VolumeHeader, bam_start) == 0x58 && offsetof(VolumeHeader, bam_pages) == 0x5C);
static_assert(offsetof(VolumeHeader, base_page) == 0x60 && offsetof(VolumeHeader, bam_bits) == 0x68);
static_assert(offsetof(VolumeHeader, total_blocks) == 0x70 && offsetof(VolumeHeader, free_blocks) == 0x78);
static_assert(offsetof(VolumeHeader, next_free_hint) == 0x80 && offsetof(VolumeHeader, last_allocated) == 0x88);
static_assert(offsetof(VolumeHeader, reserved_90) == 0x90 && offsetof(VolumeHeader, reserved_94) == 0x94);
static_assert(offsetof(VolumeHeader, created) == 0x98 && offsetof(VolumeHeader, mounted) == 0xA0);
static_assert(offsetof(VolumeHeader, reloc_start) == 0xB0 && offsetof(VolumeHeader, reloc_pages) == 0xB4);
static_assert(offsetof(VolumeHeader, fence_pages) == 0xB8);

// The metadata record of one user block. Bytes not named are zero in a record
// the system creates and are carried unchanged otherwise.
struct BlockMeta {
  uint64_t crc;            // 0x00 CRC-64 of the block's 1024 bytes at its last UPDATE
  uint64_t magic;          // 0x08 BLOCK_META_MAGIC
  uint64_t created;        // 0x10 ns of the first UPDATE, 0 = never updated
  uint64_t modified;       // 0x18 ns of the last UPDATE
  uint64_t flags;          // 0x20 BLK_META_FLAG_*
  uint64_t heat;           // 0x28 compared with the migration threshold
  uint8_t reserved_30[0x60];  // 0x30
  uint8_t owner[8];        // 0x90 named-run tag
  uint8_t acl_allow;       // 0x98 0 or 1
  uint8_t reserved_99[3];  // 0x99
  uint32_t acl_ttl;        // 0x9C
  uint8_t reserved_a0[16];  // 0xA0
  uint64_t prev_head;      // 0xB0 LBN of the run's previous triple head, 0 for the first
  uint64_t next_head;      // 0xB8 LBN of the run's next triple head, 0 for the last
  uint64_t reserved_c0;    // 0xC0
  uint64_t run_length;     // 0xC8 triples in the run
  uint8_t reserved_d0[0x80];  // 0xD0 .. 0x14F
};
static_assert(sizeof(BlockMeta) == 336, "a metadata record is 336 bytes");
static_assert(offsetof(BlockMeta, flags) == 0x20 && offsetof(BlockMeta, heat) == 0x28);
static_assert(offsetof(BlockMeta, owner) == 0x90 && offsetof(BlockMeta, acl_allow) == 0x98);
static_assert(offsetof(BlockMeta, acl_ttl) == 0x9C && offsetof(BlockMeta, prev_head) == 0xB0);
static_assert(offsetof(BlockMeta, next_head) == 0xB8 && offsetof(BlockMeta, run_length) == 0xC8);
static_assert(BLK_META_AREA + 3 * BLK_META_CELL == BLK_PAGE_SIZE - 1, "byte 4095 is left over");

// One page of a disk's cache.
struct BlkCacheSlot {
  alignas(8) uint8_t bytes[BLK_PAGE_SIZE];  // the page as on disk
  BlockMeta records[3];                     // decoded records of slots 0, 1, 2
  uint32_t page;                            // data page index (relative to the base page)
  uint8_t valid;                            // the slot holds a page
  uint8_t decoded;                          // the page was read and its records decoded
  uint8_t dirty;                            // page bytes changed since the last write
  uint8_t meta_dirty;                       // records changed since the last write
};

struct BlkRelocPair {
  uint32_t from;
  uint32_t to;
};

// Redirections of one LBN space (the RAM LBNs, or one device's range), in the
// order they were made, with an open-addressed index over `from` so that the
// per-access lookup is O(1). The index is not part of the disk format.
constexpr uint32_t BLK_RELOC_INDEX = 1024;
struct BlkRelocTable {
  BlkRelocPair pairs[BLK_RELOC_MAX];
  uint32_t count;
  uint16_t index[BLK_RELOC_INDEX];  // pair number + 1, 0 = empty
};

// One attached device: a raw memory range or a disk in the volume format.
struct BlkDeviceEntry {
  uint32_t first_lbn;        // first LBN of the range
  uint32_t user_blocks;      // LBNs in the range
  uint8_t* raw;              // raw devices only: block i at raw + i x 1024
  BlockDevice* device;       // disks only
  uint32_t device_blocks;    // the disk's block_count at attach
  uint32_t base_page;        // copy of the header's first data page
  VolumeHeader header;       // the header page image
  uint8_t header_dirty;      // the image differs from the disk
  uint8_t bam_dirty;         // the allocation bitmap must be rewritten
  uint8_t unformatted;       // the disk held no volume at attach
  uint8_t migration_enabled;
  uint32_t migration_cursor;  // LBN where the next migration scan starts
  uint8_t* block_states;     // 2 bytes per user block: allocated, touched
  uint8_t touched_any;       // some touched byte may be set (a full flush clears them)
  uint8_t cache_order[BLK_CACHE_SLOTS];  // slot numbers in claim order, oldest first
  BlkCacheSlot cache[BLK_CACHE_SLOTS];
  BlkRelocTable reloc;       // redirections inside this device's range
  BlkDeviceEntry* next;
};

// The single state record of the block subsystem.
struct BlkState {
  uint8_t* ram;                          // the RAM area
  uint64_t area_size;
  uint8_t ram_dirty[BLK_RAM_POSITIONS];  // one per RAM block position (LBN + 32)
  uint32_t ram_lbns;                     // 2048
  uint64_t next_lbn;                     // first LBN of the next device
  BlkDeviceEntry* chain;                 // attach order, ascending LBN
  uint64_t generation;                   // raised by attach, detach, relocation and re-init
  BlkRelocTable reloc;                   // redirections among the RAM LBNs
  uint32_t initialised;
};
