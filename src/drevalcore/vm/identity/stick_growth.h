// Growth of the superuser's stick: the stick is made from an image whose
// partition table and volume are smaller than most sticks. When the stick is
// recognised, the volume partition first grows over the rest of a large stick
// (stick_grow_gpt), then the volume inside it grows to fill the partition,
// its fence pages (genesis marker, Artemis superblock, log ring) moving to the
// new end (stick_volume_grow).
//
// Rules that hold:
// - A stick under 8,000,000,000 bytes is not grown (a notice once per run);
//   a table whose backup header already lies on the last sector is left alone.
// - The partition never grows past 0x20000000 sectors (256 GiB) nor past what
//   the volume's allocation bitmap can address.
// - The volume header is written only after every fence page was copied, so
//   an interrupted growth leaves the old header with its fence pages intact.
#pragma once

#include "drevalcore/block/blockdev.h"
#include "drevalcore/block/gpt.h"
#include "drevalcore/rt/types.h"

constexpr uint64_t STICK_GROW_MIN_BYTES = 8000000000ull;
constexpr uint64_t STICK_SECTOR_CAP = 0x20000000ull;  // 256 GiB of 512-byte sectors
constexpr uint32_t STICK_GPT_CAPACITY = 16;

struct VolumeHeader;

// 0, or -1 when the table read again after a growth lacks a partition type.
// parts/count: the table gpt_read read from the drive just before; they are
// read again after a growth.
int32_t stick_grow_gpt(BlockDevice* drive, GptPartition* parts, uint32_t* count);
// min(addressable pages x 8, limit) in sectors; 0 when the header is unusable.
uint64_t stick_size_cap(BlockDevice* volume, uint64_t limit);
// 0 when page 0 of the volume reads as a usable header (kept in a static page).
int32_t stick_volume_header_read(BlockDevice* volume);
// Pages a volume with this BAM can span.
uint64_t stick_bam_can_address(const VolumeHeader* header);
// 1 grown, 0 nothing to do, -1 refused or failed.
int32_t stick_volume_grow(BlockDevice* volume);
// The four 1 KiB blocks of a 4 KiB page: 0 or -1.
int32_t stick_page_io(BlockDevice* volume, uint64_t page, uint8_t* buffer, int32_t write);

#if defined(DREVALCORE_HOST)
// Host tests only: the under-8-GB notice may be printed again.
void stick_growth_reset_for_tests();
#endif
