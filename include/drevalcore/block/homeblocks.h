// Home-blocks header check: whether a device carries a valid home-blocks
// header (the 4 KiB record that starts an identity area) in four 1 KiB blocks
// from a first block (4 on every caller). It checks the magic "TOHB", the
// version byte 0 and the CRC-64 of bytes 0..55 stored at offset 56. A CRC is
// no proof of identity: anyone can write a header that passes.
#pragma once

#include "blockdev.h"

constexpr uint32_t HOMEBLOCKS_HEADER_SIZE = 4096;
constexpr uint32_t HOMEBLOCKS_MAGIC = 0x42484F54;  // the bytes "TOHB"
constexpr uint32_t HOMEBLOCKS_CRC_SPAN = 56;
constexpr uint32_t HOMEBLOCKS_CRC_OFFSET = 56;

enum HomeblocksResult : int32_t {
  HOMEBLOCKS_OK = 0,
  HOMEBLOCKS_BAD_MAGIC = 1,
  HOMEBLOCKS_BAD_VERSION = 2,
  HOMEBLOCKS_BAD_CRC = 3,
  HOMEBLOCKS_UNREADABLE = 4,  // null device or a block that cannot be read
};

// CRC-64 of the first 56 bytes of a header record.
uint64_t homeblocks_header_crc(const uint8_t* record);
// The out buffer (4096 bytes, may be null) receives the header only on 0.
int32_t homeblocks_sig_check(BlockDevice* dev, uint32_t first_block, uint8_t* out);
