// GPT reader. Not built yet: every disk reads as one without a partition table.
#include "drevalcore/gpt.h"

// {23BEBFE1-4817-4CF3-A537-9069BF159788} and {BCD7B586-1C8E-4EEF-86A3-273A8D8EE624}:
// the first three fields little-endian, the last eight bytes as written.
const uint8_t GPT_TYPE_IDENTITY[16] = {0xE1, 0xBF, 0xBE, 0x23, 0x17, 0x48, 0xF3, 0x4C,
                                       0xA5, 0x37, 0x90, 0x69, 0xBF, 0x15, 0x97, 0x88};
const uint8_t GPT_TYPE_VOLUME[16] = {0x86, 0xB5, 0xD7, 0xBC, 0x8E, 0x1C, 0xEF, 0x4E,
                                     0x86, 0xA3, 0x27, 0x3A, 0x8D, 0x8E, 0xE6, 0x24};

int32_t gpt_read(BlockDevice*, GptPartition*, uint32_t, uint32_t* count) {
  if (count) *count = 0;
  return GPT_NONE;
}

int32_t gpt_find_type(const GptPartition*, uint32_t, const uint8_t*) { return -1; }

void gpt_disk_guid(uint8_t out[16]) {
  for (int i = 0; i < 16; i++) out[i] = 0;
}
