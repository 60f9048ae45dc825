// GPT: create, read, grow and partition devices over host disks, checked
// against the rules of the reader, corrupted copies, and sgdisk (Debian's
// gdisk) both as a verifier of what we write and as a writer of what we read.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "fixtures/blk_fixture.h"
#include "drevalcore/block/gpt.h"
#include "drevalcore/virtio/rng.h"

// Entropy for the GUIDs: a counter stream, or a refusal.
namespace {
// Tests GPT handling by building tables on host disks and checking the raw sectors. Most tests
// start from a table made by gpt_create, then damage it, copy it to a larger disk or open a
// partition of it, and see what the reader or the grow routine says. Sectors are 512 bytes while
// the disks work in blocks of 1 KiB, so sector numbers are halved on the way to a block. The
// random source below is shared by all tests and can be made to fail, and sgdisk serves as a
// second opinion where it is installed.
bool rng_fails = false;
uint8_t rng_next = 1;
}  // namespace
// These two stand outside the unnamed namespace because the GPT code has to link to them; inside
// it they would be private to this file.
int32_t rng_available() { return rng_fails ? 0 : 1; }
int32_t rng_get_bytes(void* buf, uint64_t len) {
  if (rng_fails) return -1;
  // The byte counter runs on between calls and tests and wraps after 255, so GUIDs made one after
  // the other differ.
  for (uint64_t i = 0; i < len; i++) static_cast<uint8_t*>(buf)[i] = rng_next++;
  return 0;
}

namespace {

using blktest::HostDisk;

constexpr const char* IDENTITY = "23BEBFE1-4817-4CF3-A537-9069BF159788";
constexpr const char* VOLUME = "BCD7B586-1C8E-4EEF-86A3-273A8D8EE624";

uint64_t le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
uint32_t le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The text form of an on-disk GUID, as sgdisk prints it.
std::string guid_text(const uint8_t* g) {
  char s[40];
  // The first three groups of a GUID are stored little-endian and the last two in plain byte
  // order. The text 23BEBFE1-4817-4CF3 is thus stored as E1 BF BE 23 17 48 F3 4C.
  std::snprintf(s, sizeof s, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
  return s;
}

// Returns the command's output with its error output mixed in. The status is the exit code, or -1
// if the command did not exit normally; when the pipe cannot be opened it is not set at all, so
// callers start it at -1.
std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  int st = pclose(p);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

bool have_sgdisk() { return run("command -v sgdisk").find("sgdisk") != std::string::npos; }

class Gpt : public ::testing::Test {
 protected:
  // A list, because disk() and file() hand out references that must stay valid while more disks
  // are added; a vector could move its elements.
  std::list<HostDisk> disks;
  void SetUp() override {
    rng_fails = false;
    console_serial_init(0);
    console_set_tag_name(nullptr);
    fake::uart_clear();
  }
  HostDisk& disk(uint32_t sectors) {
    disks.emplace_back();
    EXPECT_TRUE(disks.back().open_mem(sectors / 2));
    return disks.back();
  }
  HostDisk& file(const std::string& name, uint32_t sectors) {
    std::string path = ::testing::TempDir() + name;
    // Removes an image left by an earlier run that was cut short, so the test does not start from
    // its old contents.
    unlink(path.c_str());
    disks.emplace_back();
    EXPECT_TRUE(disks.back().open_file(path, sectors / 2));
    paths.push_back(path);
    return disks.back();
  }
  void TearDown() override {
    for (auto& p : paths) unlink(p.c_str());
  }
  std::vector<std::string> paths;

  static uint8_t* sector(HostDisk& d, uint64_t lba) { return d.at(lba * 512); }
  // Recomputes the primary array and header CRCs after a change.
  static void reseal(HostDisk& d) {
    uint8_t* h = sector(d, 1);
    uint64_t bytes = static_cast<uint64_t>(le32(h + 80)) * le32(h + 84);
    // A spoiled entry count or size could make the array longer than the disk, so the array CRC is
    // left alone above 64 KiB; a normal one has 128 x 128 = 16384 bytes.
    if (bytes <= 65536) {
      uint32_t c = gpt_crc32(sector(d, le64(h + 72)), bytes);
      std::memcpy(h + 88, &c, 4);
    }
    // The header CRC is defined over the header with its own field at offset 16 set to zero.
    std::memset(h + 16, 0, 4);
    uint32_t c = gpt_crc32(h, le32(h + 12));
    std::memcpy(h + 16, &c, 4);
  }
  // A fresh identity GPT on a disk of the given size.
  HostDisk& created(uint32_t sectors, uint64_t size = 1u << 30) {
    HostDisk& d = disk(sectors);
    uint8_t guid[16];
    EXPECT_EQ(gpt_create(&d.dev, GPT_TYPE_IDENTITY, size, guid), GPT_OK);
    return d;
  }
};

TEST(GptCrc, CheckValue) {
  // This is the published check value of CRC-32 for the nine digits.
  EXPECT_EQ(gpt_crc32("123456789", 9), 0xCBF43926u);
  EXPECT_EQ(gpt_crc32("", 0), 0u);
}

TEST_F(Gpt, CreateOnTheSmallestDisk) {
  HostDisk& tiny = disk(4128);  // 4129 sectors cannot be had in 1 KiB blocks
  uint8_t guid[16];
  // With 4128 sectors the last usable one is 4127 - 33 = 4094. From sector 2048 that leaves 2047
  // sectors, one short of a whole megabyte. At 4130 the last usable sector is 4096 and 2048 to
  // 4095 fits.
  EXPECT_EQ(gpt_create(&tiny.dev, GPT_TYPE_IDENTITY, 4096, guid), GPT_INVALID);
  tiny.blocks = 2064;
  tiny.dev.block_count = 2064;  // 4128 sectors
  EXPECT_EQ(gpt_create(&tiny.dev, GPT_TYPE_IDENTITY, 4096, guid), GPT_INVALID);
  EXPECT_EQ(tiny.writes, 0u);

  HostDisk& d = disk(4130);
  ASSERT_EQ(gpt_create(&d.dev, GPT_TYPE_IDENTITY, 1u << 20, guid), GPT_OK);
  const uint8_t* h = sector(d, 1);
  EXPECT_EQ(std::memcmp(h, "EFI PART", 8), 0);
  EXPECT_EQ(le32(h + 8), 0x00010000u);
  EXPECT_EQ(le32(h + 12), 92u);
  EXPECT_EQ(le64(h + 24), 1u);
  EXPECT_EQ(le64(h + 32), 4129u);
  EXPECT_EQ(le64(h + 40), 34u);
  // The backup header takes the last sector, 4129, and its array the 32 before it, 4097 to 4128,
  // so 4096 is the last usable one. At the front, header and array end at sector 33, which makes
  // 34 the first.
  EXPECT_EQ(le64(h + 48), 4096u);
  EXPECT_EQ(le64(h + 72), 2u);
  EXPECT_EQ(le32(h + 80), 128u);
  EXPECT_EQ(le32(h + 84), 128u);
  const uint8_t* b = sector(d, 4129);
  EXPECT_EQ(le64(b + 24), 4129u);
  EXPECT_EQ(le64(b + 32), 1u);
  EXPECT_EQ(le64(b + 72), 4097u);
  EXPECT_EQ(std::memcmp(sector(d, 4097), sector(d, 2), 16384), 0) << "backup array";
  const uint8_t* mbr = sector(d, 0);
  EXPECT_EQ(mbr[446 + 4], 0xEE);
  EXPECT_EQ(le32(mbr + 446 + 8), 1u);
  // The protective record covers the disk without sector 0: 4130 - 1 = 4129.
  EXPECT_EQ(le32(mbr + 446 + 12), 4129u);
  EXPECT_EQ(mbr[510], 0x55);
  EXPECT_EQ(mbr[511], 0xAA);
  const uint8_t* entry = sector(d, 2);
  EXPECT_EQ(std::memcmp(entry, GPT_TYPE_IDENTITY, 16), 0);
  EXPECT_EQ(std::memcmp(entry + 16, guid, 16), 0);
  EXPECT_EQ(le64(entry + 32), 2048u);
  EXPECT_EQ(le64(entry + 40), 4095u);
  std::string name;
  // Names are stored as 36 UTF-16 units, low byte first, so plain ASCII has a zero in each second
  // byte.
  for (int i = 0; i < 36 && entry[56 + 2 * i]; i++) {
    EXPECT_EQ(entry[57 + 2 * i], 0);
    name += static_cast<char>(entry[56 + 2 * i]);
  }
  EXPECT_EQ(name, "TorvelinOS identity");
  // Marks a random GUID: version 4 in the upper half of byte 7, as the third group is stored low
  // byte first, and the variant in the top two bits of byte 8.
  EXPECT_EQ(guid[7] & 0xF0, 0x40);
  EXPECT_EQ(guid[8] & 0xC0, 0x80);
}

TEST_F(Gpt, CreateCutsTheSizeToWholeMegabytes) {
  HostDisk& d = disk(1u << 16);
  uint8_t guid[16];
  ASSERT_EQ(gpt_create(&d.dev, GPT_TYPE_VOLUME, 5000, guid), GPT_OK);
  GptPartition parts[4];
  uint32_t n = 0;
  ASSERT_EQ(gpt_read(&d.dev, parts, 4, &n), GPT_OK);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(parts[0].first_lba, 2048u);
  // 5000 sectors are cut to 2 x 2048 = 4096, so the partition ends at 2048 + 4096 - 1 = 6143. A
  // size of 2047 is cut to 0 and refused at the end of this test.
  EXPECT_EQ(parts[0].last_lba, 6143u);
  EXPECT_EQ(std::memcmp(parts[0].type, GPT_TYPE_VOLUME, 16), 0);
  EXPECT_EQ(gpt_find_type(parts, n, GPT_TYPE_VOLUME), 0);
  EXPECT_EQ(gpt_find_type(parts, n, GPT_TYPE_IDENTITY), -1);
  uint8_t disk_guid[16];
  // gpt_disk_guid and gpt_alt_lba take no device; they answer from the table handled last, so they
  // must be called before another disk is read.
  gpt_disk_guid(disk_guid);
  EXPECT_EQ(std::memcmp(disk_guid, sector(d, 1) + 56, 16), 0);
  EXPECT_EQ(gpt_alt_lba(), (1u << 16) - 1);
  EXPECT_EQ(gpt_create(&d.dev, GPT_TYPE_VOLUME, 2047, guid), GPT_INVALID) << "nothing left after the cut";
}

TEST_F(Gpt, CreateReportsWhereItFailed) {
  HostDisk& d = disk(8192);
  uint8_t guid[16];
  rng_fails = true;
  EXPECT_EQ(gpt_create(&d.dev, GPT_TYPE_IDENTITY, 4096, guid), GPT_UNREADABLE);
  // The random bytes are fetched before the first write, so a failure there leaves the disk as it
  // was.
  EXPECT_EQ(d.writes, 0u);
  rng_fails = false;
  d.bad_writes = {0};
  EXPECT_EQ(gpt_create(&d.dev, GPT_TYPE_IDENTITY, 4096, guid), GPT_UNREADABLE);
  // Block 4095 holds sectors 8190 and 8191, the latter being the backup header. By then the disk
  // has been changed, so the code differs from that of a failure at block 0.
  d.bad_writes = {4095};  // the backup header's block
  EXPECT_EQ(gpt_create(&d.dev, GPT_TYPE_IDENTITY, 4096, guid), GPT_LATE_WRITE);
  d.bad_writes.clear();
  d.fail_flush = true;
  EXPECT_EQ(gpt_create(&d.dev, GPT_TYPE_IDENTITY, 4096, guid), GPT_LATE_WRITE);
  EXPECT_EQ(gpt_new_guid(nullptr), -1);
}

TEST_F(Gpt, ReaderRefusesBrokenTables) {
  struct Case {
    const char* what;
    int32_t want;
    void (*spoil)(HostDisk&);
  };
  static const Case cases[] = {
      {"no boot signature", GPT_NONE, [](HostDisk& d) { sector(d, 0)[510] = 0; }},
      {"no protective record", GPT_NONE, [](HostDisk& d) { sector(d, 0)[446 + 4] = 0x83; }},
      {"signature", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[0] = 'X'; }},
      {"header CRC", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[40] ^= 1; }},
      {"revision", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[10] = 2, reseal(d); }},
      {"header size", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[12] = 91, reseal(d); }},
      {"MyLBA", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[24] = 2, reseal(d); }},
      {"entry size", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[84] = 64, reseal(d); }},
      {"no entries", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[80] = 0, reseal(d); }},
      {"usable range", GPT_INVALID, [](HostDisk& d) { std::memset(sector(d, 1) + 40, 0xFF, 4), reseal(d); }},
      {"past the disk", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[50] = 1, reseal(d); }},
      {"array above 32 KiB", GPT_INVALID,
       [](HostDisk& d) {
         // 257 entries of 128 bytes are 32896, just over the limit of 32768.
         uint32_t n = 257;
         std::memcpy(sector(d, 1) + 80, &n, 4), reseal(d);
       }},
      {"odd array LBA", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[72] = 3, reseal(d); }},
      {"array LBA 0", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[72] = 0, reseal(d); }},
      {"array over the usable area", GPT_INVALID, [](HostDisk& d) { sector(d, 1)[40] = 33, reseal(d); }},
      {"array CRC", GPT_INVALID, [](HostDisk& d) { sector(d, 2)[100] ^= 1; }},
      {"entry outside", GPT_INVALID,
       [](HostDisk& d) {
         // Sector 33 still belongs to the entry array; the usable area starts at 34.
         uint64_t first = 33;
         std::memcpy(sector(d, 2) + 32, &first, 8), reseal(d);
       }},
      {"entry reversed", GPT_INVALID,
       [](HostDisk& d) {
         // The partition starts at 2048, so an end at 2047 puts the last sector before the first.
         uint64_t last = 2047;
         std::memcpy(sector(d, 2) + 40, &last, 8), reseal(d);
       }},
  };
  for (const auto& c : cases) {
    // Each case gets a new disk, so the damage of one cannot cause the result of the next.
    HostDisk& d = created(8192);
    c.spoil(d);
    GptPartition parts[4];
    // Starts at a wrong value so that the check proves the reader resets the count even when it
    // refuses a table.
    uint32_t n = 99;
    EXPECT_EQ(gpt_read(&d.dev, parts, 4, &n), c.want) << c.what;
    EXPECT_EQ(n, 0u) << c.what;
  }
  HostDisk& d = created(8192);
  // Block 0 holds both the boot sector and the header, so nothing can be judged without it. Block
  // 1 holds sectors 2 and 3, the start of the array, and its loss is reported as an invalid table.
  d.bad_reads = {0};
  uint32_t n = 0;
  GptPartition parts[4];
  EXPECT_EQ(gpt_read(&d.dev, parts, 4, &n), GPT_UNREADABLE);
  d.bad_reads = {1};
  EXPECT_EQ(gpt_read(&d.dev, parts, 4, &n), GPT_INVALID) << "array block unreadable";
  EXPECT_EQ(gpt_read(nullptr, parts, 4, &n), GPT_NONE);
}

TEST_F(Gpt, OtherSectorSizesAreReadWithoutATableAndNotedOnce) {
  HostDisk& d = created(8192);
  d.sector_size = 4096;
  GptPartition parts[4];
  uint32_t n = 0;
  EXPECT_EQ(gpt_read(&d.dev, parts, 4, &n), GPT_NONE);
  EXPECT_EQ(gpt_read(&d.dev, parts, 4, &n), GPT_NONE);
  std::string out = fake::uart_output();
  const std::string line = "GPT: a drive with sectors other than 512 bytes is read without its partition table";
  size_t at = out.find(line);
  ASSERT_NE(at, std::string::npos) << out;
  // The disk is read twice but the note appears once; a second hit would mean that each read logs
  // it.
  EXPECT_EQ(out.find(line, at + 1), std::string::npos) << "once per boot";
  uint8_t guid[16];
  EXPECT_EQ(gpt_create(&d.dev, GPT_TYPE_IDENTITY, 4096, guid), GPT_INVALID);
}

TEST_F(Gpt, MoreUsedEntriesThanCapacity) {
  HostDisk& d = created(1u << 16);
  // Adds 16 entries to the one already there, 17 in all, one more than the first array below can
  // take.
  for (uint32_t i = 1; i < 17; i++) {
    uint8_t* e = sector(d, 2) + 128 * i;
    std::memcpy(e, GPT_TYPE_VOLUME, 16);
    uint64_t first = 8192 + 2048 * i, last = first + 2047;
    std::memcpy(e + 32, &first, 8);
    std::memcpy(e + 40, &last, 8);
  }
  reseal(d);
  GptPartition parts[16];
  uint32_t n = 0;
  // A full array is no plain failure: the first 16 entries are delivered and counted, and the code
  // only tells that there are more.
  EXPECT_EQ(gpt_read(&d.dev, parts, 16, &n), GPT_TOO_MANY);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(parts[15].first_lba, 8192u + 2048 * 15);
  GptPartition more[17];
  EXPECT_EQ(gpt_read(&d.dev, more, 17, &n), GPT_OK);
  EXPECT_EQ(n, 17u);
}

TEST_F(Gpt, GrowMovesTheBackupToTheEndAndGrowsTheLastPartition) {
  HostDisk& small = created(8192, 4096);
  HostDisk& big = disk(32768);
  // Imitates a disk that was enlarged: the old image sits at the front, and its header still names
  // sector 8191 as the place of the backup.
  std::memcpy(big.at(0), small.at(0), small.mem.size());
  uint64_t last = 0;
  ASSERT_EQ(gpt_grow_partition(&big.dev, GPT_TYPE_IDENTITY, 1u << 30, &last), GPT_OK);
  // The last usable sector is 32767 - 33 = 32734. From 2048 that leaves 30687 sectors, or 14 whole
  // megabytes of 2048, so the end is 2048 + 28672 - 1 = 30719.
  EXPECT_EQ(last, 30719u) << "U = 32734, the size cut to whole megabytes";
  GptPartition parts[4];
  uint32_t n = 0;
  ASSERT_EQ(gpt_read(&big.dev, parts, 4, &n), GPT_OK);
  EXPECT_EQ(parts[0].last_lba, 30719u);
  EXPECT_EQ(gpt_alt_lba(), 32767u);
  EXPECT_EQ(le64(sector(big, 1) + 48), 32734u);
  EXPECT_EQ(le64(sector(big, 32767) + 72), 32767u - 32);
  EXPECT_EQ(le32(sector(big, 0) + 446 + 12), 32767u);

  // The limit caps the growth; the partition never shrinks.
  HostDisk& capped = disk(32768);
  std::memcpy(capped.at(0), small.at(0), small.mem.size());
  // The limit of 6000 is cut to 4096 sectors, which the partition already has, so its end stays at
  // 6143 although the disk has room.
  ASSERT_EQ(gpt_grow_partition(&capped.dev, GPT_TYPE_IDENTITY, 6000, &last), GPT_OK);
  EXPECT_EQ(last, 2048u + 4096 - 1);

  // Already at the end: nothing is written, even though it could grow.
  big.reset_counts();
  ASSERT_EQ(gpt_grow_partition(&big.dev, GPT_TYPE_IDENTITY, 1u << 30, &last), GPT_OK);
  EXPECT_EQ(big.writes, 0u);
  HostDisk& other = created(8192, 4096);
  other.reset_counts();
  EXPECT_EQ(gpt_grow_partition(&other.dev, GPT_TYPE_IDENTITY, 1u << 30, &last), GPT_OK);
  EXPECT_EQ(other.writes, 0u);

  EXPECT_EQ(gpt_grow_partition(&big.dev, GPT_TYPE_VOLUME, 1u << 30, &last), GPT_INVALID) << "no such type";
  HostDisk& blank = disk(8192);
  EXPECT_EQ(gpt_grow_partition(&blank.dev, GPT_TYPE_IDENTITY, 1u << 30, &last), GPT_INVALID);
}

TEST_F(Gpt, GrowRefusesAPartitionThatIsNotTheLast) {
  HostDisk& small = created(8192, 2048);
  // Places a second partition at 4096 to 6143, right behind the identity partition at 2048 to
  // 4095, which could then only grow over it.
  uint8_t* e = sector(small, 2) + 128;
  std::memcpy(e, GPT_TYPE_VOLUME, 16);
  uint64_t first = 4096, last = 6143;
  std::memcpy(e + 32, &first, 8);
  std::memcpy(e + 40, &last, 8);
  reseal(small);
  HostDisk& big = disk(32768);
  std::memcpy(big.at(0), small.at(0), small.mem.size());
  uint64_t out = 0;
  big.reset_counts();
  EXPECT_EQ(gpt_grow_partition(&big.dev, GPT_TYPE_IDENTITY, 1u << 30, &out), GPT_INVALID);
  EXPECT_EQ(big.writes, 0u);
  EXPECT_EQ(gpt_grow_partition(&big.dev, GPT_TYPE_VOLUME, 1u << 30, &out), GPT_OK);
  // Growing the last one works: from 4096 up to 32734 there are 13 whole megabytes, so the end is
  // 4096 + 26624 - 1 = 30719.
  EXPECT_EQ(out, 30719u);
}

TEST_F(Gpt, PartitionDeviceMapsOntoItsParent) {
  HostDisk& d = created(16384, 4096);
  GptPartition parts[4];
  uint32_t n = 0;
  ASSERT_EQ(gpt_read(&d.dev, parts, 4, &n), GPT_OK);
  BlockDevice part{};
  PartitionDevice rec{};
  ASSERT_EQ(gpt_part_open(&part, &rec, &d.dev, &parts[0]), 0);
  EXPECT_EQ(part.block_count, 2048u);
  // Sector 2048 is block 1024 of the parent, and the 4096 sectors make 2048 blocks. Block 7 of the
  // partition is therefore block 1031 of the disk.
  EXPECT_EQ(rec.start_block, 1024u);
  uint8_t in[1024], back[1024];
  for (int i = 0; i < 1024; i++) in[i] = static_cast<uint8_t>(i ^ 0x5A);
  ASSERT_EQ(blkdev_write(&part, 7, in), 0);
  EXPECT_EQ(std::memcmp(d.at((1024 + 7) * 1024ull), in, 1024), 0);
  ASSERT_EQ(blkdev_read(&part, 7, back), 0);
  EXPECT_EQ(std::memcmp(back, in, 1024), 0);
  d.reset_counts();
  EXPECT_EQ(blkdev_read(&part, 2048, back), BLKDEV_EARG);
  // Goes past blkdev_read to the partition's own routine, which must check the range too;
  // otherwise block 2048 would reach the parent sector behind the partition.
  EXPECT_EQ(part.ops->read_block(&part, 2048, back), BLKDEV_EARG);
  EXPECT_EQ(d.reads, 0u) << "the parent is not touched";
  BlockDeviceInfo info;
  ASSERT_EQ(blkdev_info(&part, &info), 0);
  EXPECT_EQ(info.block_count, 2048u);
  EXPECT_EQ(info.total_bytes, 2048u * 1024);
  EXPECT_EQ(info.sector_size, 512u);
  EXPECT_EQ(blkdev_flush(&part), 0);
  EXPECT_EQ(d.flushes, 1u);

  GptPartition odd = parts[0];
  // An odd first sector lies in the middle of a 1 KiB block and cannot be mapped.
  odd.first_lba = 2049;
  EXPECT_EQ(gpt_part_open(&part, &rec, &d.dev, &odd), -1);
  GptPartition odd_count = parts[0];
  // Sectors 2048 to 4094 are 2047, an odd number, which would leave half a block at the end.
  odd_count.last_lba = 4094;
  EXPECT_EQ(gpt_part_open(&part, &rec, &d.dev, &odd_count), -1);
  GptPartition beyond = parts[0];
  // The count of 14338 sectors is even, so this is refused only because sector 16385 lies past the
  // last one, 16383.
  beyond.last_lba = 16384 + 1;
  EXPECT_EQ(gpt_part_open(&part, &rec, &d.dev, &beyond), -1);
  EXPECT_EQ(gpt_part_open(&part, nullptr, &d.dev, &parts[0]), -1);
}

TEST_F(Gpt, SgdiskAcceptsWhatWeWrite) {
  if (!have_sgdisk()) GTEST_SKIP() << "sgdisk (Debian package gdisk) is not installed";
  for (uint32_t sectors : {4130u, 131072u}) {
    HostDisk& d = file("gpt_create_" + std::to_string(sectors) + ".img", sectors);
    uint8_t guid[16];
    ASSERT_EQ(gpt_create(&d.dev, GPT_TYPE_IDENTITY, 1u << 30, guid), GPT_OK);
    std::string path = paths.back();
    int st = -1;
    std::string v = run("sgdisk -v " + path, &st);
    EXPECT_EQ(st, 0) << v;
    EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
    std::string info = run("sgdisk -i 1 " + path);
    EXPECT_NE(info.find(IDENTITY), std::string::npos) << info;
    EXPECT_NE(info.find("Partition unique GUID: " + guid_text(guid)), std::string::npos) << info;
    EXPECT_NE(info.find("'TorvelinOS identity'"), std::string::npos) << info;
  }
  // And after growing a copy onto a larger disk.
  HostDisk& small = created(8192, 4096);
  HostDisk& big = file("gpt_grown.img", 65536);
  // Writes the small image straight into the file, so the device sees a grown disk as in the
  // memory test above, and sgdisk can open the result by its path.
  ASSERT_EQ(pwrite(big.fd, small.at(0), small.mem.size(), 0), static_cast<ssize_t>(small.mem.size()));
  uint64_t last = 0;
  ASSERT_EQ(gpt_grow_partition(&big.dev, GPT_TYPE_IDENTITY, 1u << 30, &last), GPT_OK);
  int st = -1;
  std::string v = run("sgdisk -v " + paths.back(), &st);
  EXPECT_NE(v.find("No problems found"), std::string::npos) << v;
  std::string info = run("sgdisk -i 1 " + paths.back());
  EXPECT_NE(info.find("Last sector: " + std::to_string(last)), std::string::npos) << info;
}

TEST_F(Gpt, WeReadWhatSgdiskWrites) {
  if (!have_sgdisk()) GTEST_SKIP() << "sgdisk (Debian package gdisk) is not installed";
  HostDisk& d = file("gpt_sgdisk.img", 131072);
  std::string path = paths.back();
  int st = -1;
  // Creates an empty table, a 4 MiB partition at sector 2048 and a 32 MiB one at the next free
  // place. 4 MiB are 8192 sectors, so the second starts at 10240.
  std::string made = run("sgdisk -o -n 1:2048:+4M -t 1:" + std::string(IDENTITY) +
                             " -c '1:TorvelinOS identity' -n 2:0:+32M -t 2:" + VOLUME + " " + path,
                         &st);
  ASSERT_EQ(st, 0) << made;
  GptPartition parts[16];
  uint32_t n = 0;
  // The device was opened before sgdisk changed the file, so this read has to fetch the new table
  // from the image itself.
  ASSERT_EQ(gpt_read(&d.dev, parts, 16, &n), GPT_OK);
  ASSERT_EQ(n, 2u);
  EXPECT_EQ(gpt_find_type(parts, n, GPT_TYPE_IDENTITY), 0);
  EXPECT_EQ(gpt_find_type(parts, n, GPT_TYPE_VOLUME), 1);
  EXPECT_EQ(parts[0].first_lba, 2048u);
  EXPECT_EQ(parts[0].last_lba, 2048u + 8192 - 1);
  EXPECT_EQ(parts[1].first_lba, 2048u + 8192);
  uint8_t disk_guid[16];
  gpt_disk_guid(disk_guid);
  std::string p = run("sgdisk -p " + path);
  EXPECT_NE(p.find("Disk identifier (GUID): " + guid_text(disk_guid)), std::string::npos) << p;
  EXPECT_EQ(gpt_alt_lba(), 131071u);
  // The identity partition's name, straight from the entry array.
  auto entry = d.bytes(2 * 512, 128);
  std::string name;
  for (int i = 0; i < 36 && entry[56 + 2 * i]; i++) name += static_cast<char>(entry[56 + 2 * i]);
  EXPECT_EQ(name, "TorvelinOS identity");
  // The volume partition opens as a device.
  BlockDevice vol{};
  PartitionDevice rec{};
  ASSERT_EQ(gpt_part_open(&vol, &rec, &d.dev, &parts[1]), 0);
  // Two sectors make one block, so the 32 MiB partition of 65536 sectors gives a device of 32768
  // blocks.
  EXPECT_EQ(vol.block_count, (parts[1].last_lba - parts[1].first_lba + 1) / 2);
}

}  // namespace
