// GPT reader, writer and grower over 1 KiB blocks. Headers and entries are
// copied between the sector bytes and the records below with memcpy; both
// targets are little-endian, as GPT is.
#include "drevalcore/block/gpt.h"

#include "drevalcore/console/console.h"
#include "drevalcore/virtio/rng.h"
#include "drevalcore/rt/rt.h"

// {23BEBFE1-4817-4CF3-A537-9069BF159788} and {BCD7B586-1C8E-4EEF-86A3-273A8D8EE624}:
// the first three fields little-endian, the last eight bytes as written.
const uint8_t GPT_TYPE_IDENTITY[16] = {0xE1, 0xBF, 0xBE, 0x23, 0x17, 0x48, 0xF3, 0x4C,
                                       0xA5, 0x37, 0x90, 0x69, 0xBF, 0x15, 0x97, 0x88};
const uint8_t GPT_TYPE_VOLUME[16] = {0x86, 0xB5, 0xD7, 0xBC, 0x8E, 0x1C, 0xEF, 0x4E,
                                     0x86, 0xA3, 0x27, 0x3A, 0x8D, 0x8E, 0xE6, 0x24};

namespace {

constexpr uint32_t SECTOR = 512;
constexpr uint32_t REVISION = 0x00010000;
constexpr uint32_t MAX_ARRAY_BYTES = 32768;
constexpr uint64_t CREATE_MIN_SECTORS = 4130;
constexpr uint64_t PART_START = 2048;
constexpr uint64_t PART_ALIGN = 2048;
constexpr uint32_t CREATE_ENTRIES = 128;
constexpr uint32_t CREATE_ENTRY_SIZE = 128;
constexpr uint32_t CREATE_ARRAY_BYTES = CREATE_ENTRIES * CREATE_ENTRY_SIZE;
constexpr uint32_t CREATE_ARRAY_SECTORS = CREATE_ARRAY_BYTES / SECTOR;  // 32
constexpr uint32_t MBR_RECORDS = 446;
constexpr uint8_t MBR_TYPE_PROTECTIVE = 0xEE;

// GPT header (LBA 1 and the backup at the alternate LBA).
struct GptHeader {
  char signature[8];     // "EFI PART"
  uint32_t revision;     // 0x00010000
  uint32_t header_size;  // 92..512
  uint32_t header_crc;   // over header_size bytes with this field zero
  uint32_t reserved;
  uint64_t my_lba;
  uint64_t alternate_lba;
  uint64_t first_usable;
  uint64_t last_usable;
  uint8_t disk_guid[16];
  uint64_t entries_lba;
  uint32_t entry_count;
  uint32_t entry_size;
  uint32_t entries_crc;
};
static_assert(offsetof(GptHeader, header_crc) == 16 && offsetof(GptHeader, my_lba) == 24);
static_assert(offsetof(GptHeader, first_usable) == 40 && offsetof(GptHeader, disk_guid) == 56);
static_assert(offsetof(GptHeader, entries_lba) == 72 && offsetof(GptHeader, entry_count) == 80);
static_assert(offsetof(GptHeader, entries_crc) == 88);
constexpr uint32_t HEADER_BYTES = 92;

// One partition entry (at least 128 bytes).
struct GptEntry {
  uint8_t type[16];
  uint8_t unique[16];
  uint64_t first_lba;
  uint64_t last_lba;  // inclusive
  uint64_t attributes;
  uint16_t name[36];  // UTF-16LE
};
static_assert(sizeof(GptEntry) == 128 && offsetof(GptEntry, first_lba) == 32 && offsetof(GptEntry, name) == 56);

// What the last gpt_read saw, for the queries and for the grow.
struct ReaderState {
  alignas(8) uint8_t block0[1024];  // protective MBR, then the primary header
  alignas(8) uint8_t array[MAX_ARRAY_BYTES];
  uint8_t disk_guid[16];
  uint64_t alt_lba;
};
constinit ReaderState reader = {};
alignas(8) constinit uint8_t scratch_array[CREATE_ARRAY_BYTES] = {};
constinit uint32_t crc_table[256] = {};
constinit uint8_t crc_table_built = 0;
constinit uint8_t sector_note_printed = 0;

bool is_zero(const uint8_t* p, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

// CRC of a header's first size bytes with its CRC field taken as zero.
uint32_t header_crc(const uint8_t* raw, uint32_t size) {
  alignas(8) uint8_t tmp[SECTOR];
  rt::memcpy(tmp, raw, size);
  rt::memset(tmp + 16, 0, 4);
  return gpt_crc32(tmp, size);
}

void seal_header(GptHeader* h, uint8_t sector[SECTOR]) {
  h->header_crc = 0;
  rt::memcpy(sector, h, HEADER_BYTES);
  h->header_crc = gpt_crc32(sector, HEADER_BYTES);
  rt::memcpy(sector, h, HEADER_BYTES);
}

// True when the device has 1 KiB blocks and 512-byte (or unreported) sectors.
bool geometry_ok(BlockDevice* dev, bool note) {
  if (!dev || dev->block_size != 1024) return false;
  BlockDeviceInfo info = {};
  if (blkdev_info(dev, &info) == 0 && info.sector_size != 0 && info.sector_size != SECTOR) {
    if (note && !sector_note_printed) {
      sector_note_printed = 1;
      console_println("GPT: a drive with sectors other than 512 bytes is read without its partition table");
    }
    return false;
  }
  return true;
}

uint64_t sectors_of(const BlockDevice* dev) { return static_cast<uint64_t>(dev->block_count) * 2; }

int32_t write_header_at(BlockDevice* dev, GptHeader* h, uint64_t lba) {
  alignas(8) uint8_t sector[SECTOR];
  rt::memset(sector, 0, sizeof sector);
  seal_header(h, sector);
  return gpt_write_sectors(dev, lba, sector, 1);
}

}  // namespace

uint32_t gpt_get_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t gpt_get_u64_le(const uint8_t* p) {
  return static_cast<uint64_t>(gpt_get_u32_le(p)) | (static_cast<uint64_t>(gpt_get_u32_le(p + 4)) << 32);
}

void gpt_put_u32_le(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void gpt_put_u64_le(uint8_t* p, uint64_t v) {
  gpt_put_u32_le(p, static_cast<uint32_t>(v));
  gpt_put_u32_le(p + 4, static_cast<uint32_t>(v >> 32));
}

uint32_t gpt_crc32(const void* bytes, uint64_t length) {
  if (!crc_table_built) {
    for (uint32_t i = 0; i < 256; i++) {
      uint32_t c = i;
      for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
      crc_table[i] = c;
    }
    crc_table_built = 1;
  }
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < length; i++) crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

int32_t gpt_read(BlockDevice* dev, GptPartition* out, uint32_t capacity, uint32_t* count) {
  if (count) *count = 0;
  if (!out) capacity = 0;
  if (!geometry_ok(dev, true)) return GPT_NONE;
  if (blkdev_read(dev, 0, reader.block0) != 0) return GPT_UNREADABLE;
  const uint8_t* mbr = reader.block0;
  bool protective = false;
  for (uint32_t i = 0; i < 4; i++)
    if (mbr[MBR_RECORDS + 16 * i + 4] == MBR_TYPE_PROTECTIVE) protective = true;
  if (mbr[510] != 0x55 || mbr[511] != 0xAA || !protective) return GPT_NONE;

  const uint8_t* raw = reader.block0 + SECTOR;
  GptHeader h;
  rt::memcpy(&h, raw, sizeof h);
  uint64_t sectors = sectors_of(dev);
  if (rt::memcmp(h.signature, "EFI PART", 8) != 0 || h.revision != REVISION) return GPT_INVALID;
  if (h.header_size < HEADER_BYTES || h.header_size > SECTOR) return GPT_INVALID;
  if (header_crc(raw, h.header_size) != h.header_crc || h.my_lba != 1) return GPT_INVALID;
  if (h.entry_size < 128 || h.entry_size % 128 != 0 || h.entry_count == 0) return GPT_INVALID;
  if (h.first_usable > h.last_usable || h.last_usable >= sectors) return GPT_INVALID;
  uint64_t bytes = static_cast<uint64_t>(h.entry_count) * h.entry_size;
  if (bytes > MAX_ARRAY_BYTES) return GPT_INVALID;
  if (h.entries_lba < 2 || h.entries_lba >= sectors || (h.entries_lba & 1)) return GPT_INVALID;
  if (h.first_usable < h.entries_lba + (bytes + SECTOR - 1) / SECTOR) return GPT_INVALID;

  rt::memset(reader.array, 0, sizeof reader.array);
  uint64_t blocks = (bytes + 1023) / 1024;
  for (uint64_t b = 0; b < blocks; b++) {
    uint64_t blk = h.entries_lba / 2 + b;
    if (blk >= dev->block_count || blkdev_read(dev, static_cast<uint32_t>(blk), reader.array + b * 1024) != 0)
      return GPT_INVALID;
  }
  if (gpt_crc32(reader.array, bytes) != h.entries_crc) return GPT_INVALID;

  uint32_t used = 0;
  for (uint32_t i = 0; i < h.entry_count; i++) {
    GptEntry e;
    rt::memcpy(&e, reader.array + static_cast<uint64_t>(i) * h.entry_size, sizeof e);
    if (is_zero(e.type, 16)) continue;
    if (e.first_lba < h.first_usable || e.last_lba > h.last_usable || e.first_lba > e.last_lba) return GPT_INVALID;
    if (used < capacity) {
      rt::memcpy(out[used].type, e.type, 16);
      out[used].first_lba = e.first_lba;
      out[used].last_lba = e.last_lba;
    }
    used++;
  }
  if (used > capacity) {
    if (count) *count = capacity;
    return GPT_TOO_MANY;
  }
  if (count) *count = used;
  rt::memcpy(reader.disk_guid, h.disk_guid, 16);
  reader.alt_lba = h.alternate_lba;
  return GPT_OK;
}

int32_t gpt_find_type(const GptPartition* parts, uint32_t count, const uint8_t type[16]) {
  if (!parts || !type) return -1;
  for (uint32_t i = 0; i < count; i++)
    if (rt::memcmp(parts[i].type, type, 16) == 0) return static_cast<int32_t>(i);
  return -1;
}

void gpt_disk_guid(uint8_t out[16]) {
  if (out) rt::memcpy(out, reader.disk_guid, 16);
}

uint64_t gpt_alt_lba() { return reader.alt_lba; }

int32_t gpt_new_guid(uint8_t out[16]) {
  if (!out || rng_get_bytes(out, 16) != 0) return -1;
  out[7] = static_cast<uint8_t>((out[7] & 0x0F) | 0x40);
  out[8] = static_cast<uint8_t>((out[8] & 0x3F) | 0x80);
  return 0;
}

int32_t gpt_write_sectors(BlockDevice* dev, uint64_t first_lba, const uint8_t* data, uint32_t sectors) {
  if (!dev || !data) return -1;
  alignas(8) uint8_t block[1024];
  for (uint32_t i = 0; i < sectors; i++) {
    uint64_t lba = first_lba + i;
    uint64_t blk = lba / 2;
    if (blk > 0xFFFFFFFFull) return -1;
    if (blkdev_read(dev, static_cast<uint32_t>(blk), block) != 0) return -1;
    rt::memcpy(block + (lba % 2) * SECTOR, data + static_cast<uint64_t>(i) * SECTOR, SECTOR);
    if (blkdev_write(dev, static_cast<uint32_t>(blk), block) != 0) return -1;
  }
  return 0;
}

int32_t gpt_create(BlockDevice* dev, const uint8_t type[16], uint64_t size, uint8_t out_unique_guid[16]) {
  if (!type || !geometry_ok(dev, false)) return GPT_INVALID;
  uint64_t s = sectors_of(dev);
  if (s < CREATE_MIN_SECTORS) return GPT_INVALID;
  uint64_t last = s - 1;
  uint64_t last_usable = s - 34;
  uint64_t room = last_usable - PART_START + 1;
  if (size > room) size = room;
  size -= size % PART_ALIGN;
  if (size == 0) return GPT_INVALID;

  uint8_t part_guid[16];
  uint8_t disk_guid[16];
  if (gpt_new_guid(part_guid) != 0 || gpt_new_guid(disk_guid) != 0) return GPT_UNREADABLE;
  if (out_unique_guid) rt::memcpy(out_unique_guid, part_guid, 16);

  rt::memset(scratch_array, 0, sizeof scratch_array);
  GptEntry e;
  rt::memset(&e, 0, sizeof e);
  rt::memcpy(e.type, type, 16);
  rt::memcpy(e.unique, part_guid, 16);
  e.first_lba = PART_START;
  e.last_lba = PART_START + size - 1;
  for (uint32_t i = 0; GPT_PARTITION_NAME[i]; i++) e.name[i] = static_cast<uint8_t>(GPT_PARTITION_NAME[i]);
  rt::memcpy(scratch_array, &e, sizeof e);

  GptHeader primary;
  rt::memset(&primary, 0, sizeof primary);
  rt::memcpy(primary.signature, "EFI PART", 8);
  primary.revision = REVISION;
  primary.header_size = HEADER_BYTES;
  primary.my_lba = 1;
  primary.alternate_lba = last;
  primary.first_usable = 34;
  primary.last_usable = last_usable;
  rt::memcpy(primary.disk_guid, disk_guid, 16);
  primary.entries_lba = 2;
  primary.entry_count = CREATE_ENTRIES;
  primary.entry_size = CREATE_ENTRY_SIZE;
  primary.entries_crc = gpt_crc32(scratch_array, CREATE_ARRAY_BYTES);
  GptHeader backup = primary;
  backup.my_lba = last;
  backup.alternate_lba = 1;
  backup.entries_lba = last - CREATE_ARRAY_SECTORS;

  alignas(8) uint8_t mbr[SECTOR];
  rt::memset(mbr, 0, sizeof mbr);
  uint8_t* rec = mbr + MBR_RECORDS;
  rec[0] = 0x00;
  rec[1] = 0x00;
  rec[2] = 0x02;
  rec[3] = 0x00;
  rec[4] = MBR_TYPE_PROTECTIVE;
  rec[5] = 0xFF;
  rec[6] = 0xFF;
  rec[7] = 0xFF;
  gpt_put_u32_le(rec + 8, 1);
  gpt_put_u32_le(rec + 12, last > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(last));
  mbr[510] = 0x55;
  mbr[511] = 0xAA;

  alignas(8) uint8_t zero[SECTOR];
  rt::memset(zero, 0, sizeof zero);
  if (gpt_write_sectors(dev, 0, zero, 1) != 0) return GPT_UNREADABLE;
  if (blkdev_flush(dev) != 0) return GPT_LATE_WRITE;
  if (gpt_write_sectors(dev, backup.entries_lba, scratch_array, CREATE_ARRAY_SECTORS) != 0) return GPT_LATE_WRITE;
  if (write_header_at(dev, &backup, last) != 0) return GPT_LATE_WRITE;
  if (gpt_write_sectors(dev, 2, scratch_array, CREATE_ARRAY_SECTORS) != 0) return GPT_LATE_WRITE;
  if (write_header_at(dev, &primary, 1) != 0) return GPT_LATE_WRITE;
  if (blkdev_flush(dev) != 0) return GPT_LATE_WRITE;
  if (gpt_write_sectors(dev, 0, mbr, 1) != 0) return GPT_LATE_WRITE;
  if (blkdev_flush(dev) != 0) return GPT_LATE_WRITE;
  return GPT_OK;
}

int32_t gpt_grow_partition(BlockDevice* dev, const uint8_t type[16], uint64_t limit, uint64_t* out_last_lba) {
  GptPartition parts[16];
  uint32_t n = 0;
  int32_t r = gpt_read(dev, parts, 16, &n);
  if (r == GPT_NONE) return GPT_INVALID;
  if (r != GPT_OK) return r;
  if (!type) return GPT_INVALID;

  GptHeader h;
  rt::memcpy(&h, reader.block0 + SECTOR, sizeof h);
  uint64_t max_last = 0;
  int64_t index = -1;
  GptEntry e = {};
  for (uint32_t i = 0; i < h.entry_count; i++) {
    GptEntry x;
    rt::memcpy(&x, reader.array + static_cast<uint64_t>(i) * h.entry_size, sizeof x);
    if (is_zero(x.type, 16)) continue;
    if (x.last_lba > max_last) max_last = x.last_lba;
    if (index < 0 && rt::memcmp(x.type, type, 16) == 0) {
      index = i;
      e = x;
    }
  }
  if (index < 0) return GPT_INVALID;
  if (out_last_lba) *out_last_lba = e.last_lba;

  uint64_t s = sectors_of(dev);
  uint64_t alt = h.alternate_lba;
  if (alt == s - 1) return GPT_OK;
  if (alt > s - 1 || e.last_lba != max_last) return GPT_INVALID;
  uint64_t bytes = static_cast<uint64_t>(h.entry_count) * h.entry_size;
  uint64_t t = (bytes + SECTOR - 1) / SECTOR;
  if (s < t + 2) return GPT_INVALID;
  uint64_t u = s - 2 - t;
  if (u < e.last_lba) return GPT_INVALID;
  uint64_t size = u - e.first_lba + 1;
  if (limit < size) size = limit;
  size -= size % PART_ALIGN;
  if (size > 0 && e.first_lba + size - 1 > e.last_lba) {
    e.last_lba = e.first_lba + size - 1;
    rt::memcpy(reader.array + static_cast<uint64_t>(index) * h.entry_size, &e, sizeof e);
  }

  h.alternate_lba = s - 1;
  h.last_usable = u;
  h.entries_crc = gpt_crc32(reader.array, bytes);
  GptHeader backup = h;
  backup.my_lba = s - 1;
  backup.alternate_lba = 1;
  backup.entries_lba = s - 1 - t;

  // The primary header keeps the bytes after its own fields as they were.
  uint8_t* primary_raw = reader.block0 + SECTOR;
  alignas(8) uint8_t backup_raw[SECTOR];
  rt::memcpy(backup_raw, primary_raw, SECTOR);
  backup.header_crc = 0;
  rt::memcpy(backup_raw, &backup, HEADER_BYTES);
  backup.header_crc = gpt_crc32(backup_raw, h.header_size);
  rt::memcpy(backup_raw, &backup, HEADER_BYTES);
  h.header_crc = 0;
  rt::memcpy(primary_raw, &h, HEADER_BYTES);
  h.header_crc = gpt_crc32(primary_raw, h.header_size);
  rt::memcpy(primary_raw, &h, HEADER_BYTES);

  if (gpt_write_sectors(dev, backup.entries_lba, reader.array, static_cast<uint32_t>(t)) != 0 ||
      gpt_write_sectors(dev, s - 1, backup_raw, 1) != 0 || blkdev_flush(dev) != 0)
    return GPT_UNREADABLE;
  if (gpt_write_sectors(dev, h.entries_lba, reader.array, static_cast<uint32_t>(t)) != 0 ||
      gpt_write_sectors(dev, 1, primary_raw, 1) != 0 || blkdev_flush(dev) != 0)
    return GPT_UNREADABLE;
  uint8_t* mbr = reader.block0;
  for (uint32_t i = 0; i < 4; i++) {
    uint8_t* rec = mbr + MBR_RECORDS + 16 * i;
    if (rec[4] != MBR_TYPE_PROTECTIVE) continue;
    gpt_put_u32_le(rec + 12, s - 1 > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(s - 1));
    break;
  }
  if (gpt_write_sectors(dev, 0, mbr, 1) != 0 || blkdev_flush(dev) != 0) return GPT_UNREADABLE;
  reader.alt_lba = h.alternate_lba;
  if (out_last_lba) *out_last_lba = e.last_lba;
  return GPT_OK;
}
