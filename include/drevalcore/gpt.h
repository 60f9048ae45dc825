// GUID partition tables of disks with 1 KiB blocks and 512-byte sectors.
#pragma once

#include "drevalcore/blockdev.h"

struct GptPartition {
  uint8_t type[16];  // partition type GUID as stored on disk
  uint64_t first_lba;
  uint64_t last_lba;  // inclusive
};

enum GptReadResult : int32_t {
  GPT_OK = 0,
  GPT_NONE = 1,
  GPT_INVALID = 2,
  GPT_UNREADABLE = 3,
  GPT_TOO_MANY = 5,
};

// The system's own partition types, as stored on disk (mixed-endian GUID bytes).
extern const uint8_t GPT_TYPE_IDENTITY[16];
extern const uint8_t GPT_TYPE_VOLUME[16];

int32_t gpt_read(BlockDevice* dev, GptPartition* out, uint32_t capacity, uint32_t* count);
int32_t gpt_find_type(const GptPartition* parts, uint32_t count, const uint8_t type[16]);
void gpt_disk_guid(uint8_t out[16]);
