// CRC-64 of the system's on-disk records (block metadata, volume headers,
// identity and log records). The checksum is part of the disk format.
//
// Usage: crc64(bytes, length). The 256-entry table is built on the first call
// (crc64_init_table may be called earlier; building twice writes the same
// values). The table comes from the ECMA-182 polynomial 0x42F0E1EBA9EA3693 in
// its normal form run through a right-shifting loop, so it is not the table of
// CRC-64/XZ; the register starts as all ones and the result is complemented.
#pragma once

#include "drevalcore/rt/types.h"

constexpr uint64_t CRC64_POLY = 0x42F0E1EBA9EA3693ull;

void crc64_init_table();
uint64_t crc64(const void* bytes, uint64_t length);
