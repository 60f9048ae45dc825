// Superuser stick images (see stick_image.h).
#include "stick_image.h"

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/block/gpt.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"

namespace {

// Lays out a disk from nothing in layers: a two-entry partition table, zeroed blocks at the start
// of the identity partition, then a formatted volume with its Artemis superblock. The table is
// assembled in static buffers, written, and read back with gpt_read, so the later steps use what
// the disk returns rather than the numbers computed here. Those buffers are shared by every call,
// so two builds must not overlap. The first failure ends the work and leaves on the disk whatever
// was already written.
constexpr uint64_t FIRST_LBA = 2048;
constexpr uint64_t ALIGN = 2048;
constexpr uint32_t ENTRIES = 128;
constexpr uint32_t ENTRY_BYTES = 128;
constexpr uint32_t ARRAY_SECTORS = ENTRIES * ENTRY_BYTES / 512;  // 32
constexpr uint32_t HEADER_BYTES = 92;
constexpr uint32_t IDENTITY_BLANK_BLOCKS = 32;

alignas(8) constinit uint8_t entries[ENTRIES * ENTRY_BYTES] = {};
alignas(8) constinit uint8_t sector[512] = {};
alignas(8) constinit uint8_t zero_block[1024] = {};

// Only the low byte of each two-byte name character is stored, so the caller must have zeroed the
// array first. The limit of 36 characters ends the name exactly at the entry's end: 56 + 2 x 36 =
// 128.
void put_entry(uint32_t i, const uint8_t type[16], const uint8_t unique[16], uint64_t first, uint64_t last,
               const char* name) {
  uint8_t* e = entries + i * ENTRY_BYTES;
  rt::memcpy(e, type, 16);
  rt::memcpy(e + 16, unique, 16);
  gpt_put_u64_le(e + 32, first);
  gpt_put_u64_le(e + 40, last);
  for (uint32_t k = 0; name[k] && k < 36; k++) e[56 + 2 * k] = static_cast<uint8_t>(name[k]);
}

int32_t write_header(BlockDevice* disk, uint64_t at, uint64_t alternate, uint64_t entries_lba, uint64_t last_usable,
                     const uint8_t guid[16]) {
  rt::memset(sector, 0, sizeof sector);
  rt::memcpy(sector, "EFI PART", 8);
  gpt_put_u32_le(sector + 8, 0x00010000);
  gpt_put_u32_le(sector + 12, HEADER_BYTES);
  gpt_put_u64_le(sector + 24, at);
  gpt_put_u64_le(sector + 32, alternate);
  gpt_put_u64_le(sector + 40, 34);
  gpt_put_u64_le(sector + 48, last_usable);
  rt::memcpy(sector + 56, guid, 16);
  gpt_put_u64_le(sector + 72, entries_lba);
  gpt_put_u32_le(sector + 80, ENTRIES);
  gpt_put_u32_le(sector + 84, ENTRY_BYTES);
  gpt_put_u32_le(sector + 88, gpt_crc32(entries, sizeof entries));
  // This checksum covers the array checksum just stored, so it comes last, and its own field at 16
  // must still be zero from the memset while it is computed.
  gpt_put_u32_le(sector + 16, gpt_crc32(sector, HEADER_BYTES));
  return gpt_write_sectors(disk, at, sector, 1);
}

}  // namespace

int32_t stick_image_partition(BlockDevice* disk, uint64_t identity_sectors, uint64_t volume_sectors) {
  if (!disk || identity_sectors == 0 || volume_sectors == 0 || identity_sectors % ALIGN || volume_sectors % ALIGN)
    return STICK_IMAGE_BAD_SIZE;
  uint64_t sectors = static_cast<uint64_t>(disk->block_count) * 2;
  uint64_t last = sectors - 1;
  // The backup header takes the last sector and its 32-sector array the ones before it, so
  // partitions must end at sectors - 34.
  uint64_t last_usable = sectors - 34;
  uint64_t volume_first = FIRST_LBA + identity_sectors;
  // On a tiny disk the subtraction above wraps; the first test rejects such a disk before
  // last_usable is compared. With both partitions 2048 sectors long the volume covers 4096 to
  // 6143, so 3089 blocks (6178 sectors, last usable 6144) fit and 3088 do not.
  if (sectors < 34 + 34 || volume_first + volume_sectors - 1 > last_usable) return STICK_IMAGE_BAD_SIZE;
  uint8_t disk_guid[16], id_guid[16], vol_guid[16];
  if (gpt_new_guid(disk_guid) != 0 || gpt_new_guid(id_guid) != 0 || gpt_new_guid(vol_guid) != 0)
    return STICK_IMAGE_NO_ENTROPY;
  rt::memset(entries, 0, sizeof entries);
  put_entry(0, GPT_TYPE_IDENTITY, id_guid, FIRST_LBA, volume_first - 1, GPT_PARTITION_NAME);
  put_entry(1, GPT_TYPE_VOLUME, vol_guid, volume_first, volume_first + volume_sectors - 1, "TorvelinOS volume");
  // Both arrays go out before the headers that point to them, and the primary header comes after
  // the backup one.
  if (gpt_write_sectors(disk, 2, entries, ARRAY_SECTORS) != 0 ||
      gpt_write_sectors(disk, last - ARRAY_SECTORS, entries, ARRAY_SECTORS) != 0 ||
      write_header(disk, last, 1, last - ARRAY_SECTORS, last_usable, disk_guid) != 0 ||
      write_header(disk, 1, last, 2, last_usable, disk_guid) != 0) {
    return STICK_IMAGE_WRITE;
  }
  rt::memset(sector, 0, sizeof sector);
  uint8_t* rec = sector + 446;
  rec[2] = 0x02;
  rec[4] = 0xEE;
  rec[5] = rec[6] = rec[7] = 0xFF;
  gpt_put_u32_le(rec + 8, 1);
  // The protective record covers everything after sector 0, which is sectors - 1, or last; a
  // larger disk is capped at what the 32-bit field holds.
  gpt_put_u32_le(rec + 12, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
  sector[510] = 0x55;
  sector[511] = 0xAA;
  if (gpt_write_sectors(disk, 0, sector, 1) != 0 || blkdev_flush(disk) != 0) return STICK_IMAGE_WRITE;
  return STICK_IMAGE_OK;
}

int32_t stick_image_build(BlockDevice* disk, uint64_t identity_sectors, uint64_t volume_sectors) {
  int32_t r = stick_image_partition(disk, identity_sectors, volume_sectors);
  if (r != STICK_IMAGE_OK) return r;
  GptPartition parts[4];
  uint32_t n = 0;
  if (gpt_read(disk, parts, 4, &n) != GPT_OK) return STICK_IMAGE_WRITE;
  int32_t vi = gpt_find_type(parts, n, GPT_TYPE_VOLUME);
  int32_t ii = gpt_find_type(parts, n, GPT_TYPE_IDENTITY);
  if (vi < 0 || ii < 0) return STICK_IMAGE_WRITE;

  BlockDevice identity = {};
  PartitionDevice identity_record = {};
  if (gpt_part_open(&identity, &identity_record, disk, &parts[ii]) != 0) return STICK_IMAGE_WRITE;
  // Only the first 32 KiB are blanked; the rest of the partition keeps what the disk held before.
  for (uint32_t b = 0; b < IDENTITY_BLANK_BLOCKS && b < identity.block_count; b++) {
    if (blkdev_write(&identity, b, zero_block) != BLKDEV_OK) return STICK_IMAGE_WRITE;
  }
  blkdev_close(&identity);

  BlockDevice volume = {};
  PartitionDevice volume_record = {};
  if (gpt_part_open(&volume, &volume_record, disk, &parts[vi]) != 0) return STICK_IMAGE_WRITE;
  uint32_t first = 0, count = 0;
  if (blk_subsys_attach_device(&volume) != 0) return STICK_IMAGE_WRITE;
  // blk_format_at takes a block number of the subsystem, so the volume is attached just to get its
  // range. The detach runs even after a failed format, because the device is a local of this
  // function.
  int32_t formatted = blk_device_range(&volume, &first, &count) == 0 ? blk_format_at(first) : -1;
  blk_subsys_detach_device(&volume);
  if (formatted != 0) return STICK_IMAGE_WRITE;
  if (gpt_part_open(&volume, &volume_record, disk, &parts[vi]) != 0) return STICK_IMAGE_WRITE;
  r = artemis_superblock_format(&volume);
  blkdev_close(&volume);
  if (r != 0) return STICK_IMAGE_NO_ENTROPY;
  return blkdev_flush(disk) == 0 ? STICK_IMAGE_OK : STICK_IMAGE_WRITE;
}
