// The Artemis superblock: one 4 KiB page that stamps the system disk as the
// logging VM's own. It lies on device page (device blocks / 4 - 65), which is
// fence page 64 of a volume spanning its device, and is read and written
// through the raw device operations, never through the block cache.
//
// Usage: artemis_superblock_check (disk, page or null) tells what the disk
// holds there; artemis_superblock_format (disk) writes a fresh superblock,
// flushes and reads it back. The format takes its 16-byte volume id from the
// entropy source and refuses (-1) before writing anything when there is none.
//
// Rules: a disk of 64 pages or fewer has no superblock (check answers 4,
// format -1); only 1 KiB device blocks are used. The check tests the magic,
// then the version byte, then the CRC-64 of bytes 0..47.
#pragma once

#include "drevalcore/block/blockdev.h"

constexpr uint32_t ARTEMIS_SB_MAGIC = 0x4D545241;  // "ARTM" stored little-endian
constexpr uint32_t ARTEMIS_SB_PAGES_FROM_END = 65;  // device page = pages - 65
constexpr uint32_t ARTEMIS_SB_SIZE = 4096;
constexpr uint32_t ARTEMIS_SB_CRC_SPAN = 48;  // the CRC covers bytes 0..47

// The superblock page (little-endian; bytes not named are zero).
struct ArtemisSuperblock {
  uint32_t magic;         // 0  ARTEMIS_SB_MAGIC
  uint8_t version;        // 4  0
  uint8_t zero_5[3];      // 5
  uint8_t volume_id[16];  // 8  random bytes from the entropy source
  uint64_t const_24;      // 24 0
  uint64_t const_32;      // 32 1
  uint32_t const_40;      // 40 0
  uint32_t const_44;      // 44 0
  uint64_t crc;           // 48 CRC-64 of bytes 0..47
  uint8_t rest[ARTEMIS_SB_SIZE - 56];
};
static_assert(sizeof(ArtemisSuperblock) == ARTEMIS_SB_SIZE, "the superblock is one page");
static_assert(offsetof(ArtemisSuperblock, version) == 4 && offsetof(ArtemisSuperblock, volume_id) == 8);
static_assert(offsetof(ArtemisSuperblock, const_24) == 24 && offsetof(ArtemisSuperblock, const_32) == 32);
static_assert(offsetof(ArtemisSuperblock, const_40) == 40 && offsetof(ArtemisSuperblock, const_44) == 44);
static_assert(offsetof(ArtemisSuperblock, crc) == 48 && offsetof(ArtemisSuperblock, rest) == 56);

enum ArtemisSuperblockCheck : int32_t {
  ARTEMIS_SB_VALID = 0,
  ARTEMIS_SB_BAD_MAGIC = 1,    // a disk never stamped
  ARTEMIS_SB_BAD_VERSION = 2,  // the version byte is not 0
  ARTEMIS_SB_BAD_CRC = 3,
  ARTEMIS_SB_NO_DEVICE = 4,    // no device, too small, or a read failed
};

// The first device block of the superblock page; -1 when the device's info
// fails, its blocks are not 1 KiB, or it has 64 pages or fewer.
int32_t artemis_superblock_block(BlockDevice* dev, uint32_t* first_block);
// ArtemisSuperblockCheck; on ARTEMIS_SB_VALID the page is copied to page_out
// (4096 bytes) when it is not null.
int32_t artemis_superblock_check(BlockDevice* dev, void* page_out);
// 0 when the page read back equals the one written; -1 otherwise.
int32_t artemis_superblock_format(BlockDevice* dev);
