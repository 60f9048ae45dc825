// GUID partition tables of disks with 1 KiB blocks and 512-byte sectors
// (LBA n is half n mod 2 of block n / 2), and partition block devices.
//
// gpt_read checks the protective MBR, the primary header and the entry array
// and returns the used entries; it remembers block 0, the array, the disk GUID
// and the alternate-header LBA for gpt_disk_guid, gpt_alt_lba and the grow.
// gpt_create writes a fresh GPT with one partition at LBA 2048; it wipes the
// disk's partitioning, so confirmation belongs to the caller.
// gpt_grow_partition moves the backup structures to the end of a larger disk
// and grows the last partition of a type. gpt_part_open exposes one partition
// as a BlockDevice over its parent.
#pragma once

#include "blockdev.h"

struct GptPartition {
  uint8_t type[16];  // partition type GUID as stored on disk
  uint64_t first_lba;
  uint64_t last_lba;  // inclusive
};

enum GptReadResult : int32_t {
  GPT_OK = 0,
  GPT_NONE = 1,        // no GPT (also: no 1 KiB blocks, or sectors other than 512 bytes)
  GPT_INVALID = 2,     // invalid GPT; for create and grow: unsuitable device, size or layout
  GPT_UNREADABLE = 3,  // block 0 unreadable; for create: no random GUID or the first write failed;
                       // for grow: a write or flush failed
  GPT_LATE_WRITE = 4,  // create: a later write or flush failed
  GPT_TOO_MANY = 5,    // more used entries than capacity
};

// The system's own partition types, as stored on disk (mixed-endian GUID bytes).
extern const uint8_t GPT_TYPE_IDENTITY[16];
extern const uint8_t GPT_TYPE_VOLUME[16];

// Name of the partition that gpt_create writes, whatever its type.
constexpr char GPT_PARTITION_NAME[] = "TorvelinOS identity";

int32_t gpt_read(BlockDevice* dev, GptPartition* out, uint32_t capacity, uint32_t* count);
int32_t gpt_find_type(const GptPartition* parts, uint32_t count, const uint8_t type[16]);
void gpt_disk_guid(uint8_t out[16]);
uint64_t gpt_alt_lba();
int32_t gpt_create(BlockDevice* dev, const uint8_t type[16], uint64_t size_sectors, uint8_t out_unique_guid[16]);
int32_t gpt_grow_partition(BlockDevice* dev, const uint8_t type[16], uint64_t limit_sectors, uint64_t* out_last_lba);
int32_t gpt_new_guid(uint8_t out[16]);
int32_t gpt_write_sectors(BlockDevice* dev, uint64_t first_lba, const uint8_t* data, uint32_t sectors);
uint32_t gpt_crc32(const void* bytes, uint64_t length);

uint32_t gpt_get_u32_le(const uint8_t* p);
uint64_t gpt_get_u64_le(const uint8_t* p);
void gpt_put_u32_le(uint8_t* p, uint32_t v);
void gpt_put_u64_le(uint8_t* p, uint64_t v);

// The private record of a partition device (storage supplied by the caller).
struct PartitionDevice {
  BlockDevice* parent;   // the whole-disk device
  uint32_t start_block;  // first LBA / 2
  uint32_t block_count;  // sectors / 2
};

// -1 unless every argument is set, the partition starts on an even LBA, spans
// an even number of sectors and lies inside the parent; otherwise the result
// of blkdev_open over the partition operations.
int32_t gpt_part_open(BlockDevice* dev, PartitionDevice* record, BlockDevice* parent, const GptPartition* part);
