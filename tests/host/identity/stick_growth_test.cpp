// Stick images and their growth over sparse image files: the image the
// builder writes, the table and volume growth cases (a stick under 8 GB, a
// table that already spans the stick, a 1 TB stick capped at 256 GiB, a
// growth smaller than the fence), the fence pages found at the new end, and
// the genesis marker versions the stick service reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/block/gpt.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "drevalcore/vm/identity/stick_growth.h"
#include "drevalcore/vm/identity/stick_image.h"
#include "drevalcore/vm/identity/stick_marker.h"
#include "drevalcore/vm/identity/vorn.h"
#include "fixtures/identity_fixture.h"

namespace {

using blktest::HostDisk;

// Builds a 96 MiB stick image in a temporary directory, lengthens the file without filling it, and
// grows first the partition table, then the volume inside it. The two steps are separate calls in
// that order: stick_grow_gpt() updates the caller's table in place, and the volume partition has
// to be opened again from it before stick_volume_grow() can see the new room. Sizes come in three
// units: 512-byte sectors in the table, 1024-byte blocks in a BlockDevice and 4096-byte pages in
// the volume. The last test needs no stick and checks the marker's bytes alone.
constexpr uint64_t MIB = 1ull << 20;
constexpr uint64_t IDENTITY_SECTORS = 16 * MIB / 512;
constexpr uint64_t VOLUME_SECTORS = 64 * MIB / 512;
constexpr uint64_t IMAGE_BYTES = 96 * MIB;
constexpr uint64_t VOLUME_FIRST = 2048 + IDENTITY_SECTORS;

// Holds the temporary directory and the helpers that make, read and open sticks. The growth code
// keeps state between calls, such as which notices were printed, so SetUp resets it.
class StickGrowth : public idtest::IdentityTest {
 protected:
  std::string dir;

  void SetUp() override {
    IdentityTest::SetUp();
    with_entropy();
    stick_growth_reset_for_tests();
    char tmpl[] = "/tmp/stick_growth_XXXXXX";
    // mkdtemp() writes the final name into its argument, so tmpl has to be a writable array and
    // not a string literal.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    blk_set_bam_floor(0);
    IdentityTest::TearDown();
    std::string cmd = "rm -rf " + dir;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  // A stick image of IMAGE_BYTES, then the file made `bytes` long (sparse)
  // and opened again as a stick of that size. bam_pages_for: the page count
  // the volume's bitmap is sized for (0: the volume's own size).
  HostDisk& stick(const std::string& name, uint64_t bytes, uint64_t bam_pages_for = 0) {
    std::string path = dir + "/" + name;
    {
      HostDisk& made = file_disk(path, static_cast<uint32_t>(IMAGE_BYTES / 1024));
      blk_set_bam_floor(bam_pages_for);
      EXPECT_EQ(stick_image_build(&made.dev, IDENTITY_SECTORS, VOLUME_SECTORS), STICK_IMAGE_OK);
      // The floor is a global setting; left in place it would also size the bitmap of the next
      // volume formatted.
      blk_set_bam_floor(0);
    }
    // Lengthening adds a hole that reads as zeros. The backup table stays at the old 96 MiB end,
    // just as on an image copied to a larger stick.
    EXPECT_EQ(truncate(path.c_str(), static_cast<off_t>(bytes)), 0);
    return file_disk(path);
  }
  struct Table {
    GptPartition parts[16];
    uint32_t count = 0;
    int32_t result = -1;
  };
  static Table table(HostDisk& d) {
    Table t;
    t.result = gpt_read(&d.dev, t.parts, 16, &t.count);
    return t;
  }
  // Gives 0 when there is no volume partition, which no size check in these tests accepts. Both
  // LBAs are inclusive.
  static uint64_t volume_sectors(const Table& t) {
    int32_t v = gpt_find_type(t.parts, t.count, GPT_TYPE_VOLUME);
    return v < 0 ? 0 : t.parts[v].last_lba - t.parts[v].first_lba + 1;
  }
  struct Part {
    BlockDevice dev{};
    PartitionDevice record{};
  };
  // Goes by the table it is handed and does not read the disk's again, so the same call opens the
  // old or the grown partition depending on t. A type that is not found gives false before parts
  // is indexed.
  static bool open_part(Part* p, HostDisk& d, const Table& t, const uint8_t* type) {
    int32_t i = gpt_find_type(t.parts, t.count, type);
    return i >= 0 && gpt_part_open(&p->dev, &p->record, &d.dev, &t.parts[i]) == 0;
  }
  size_t count_of(const std::string& text) const {
    size_t n = 0;
    for (size_t at = out().find(text); at != std::string::npos; at = out().find(text, at + 1)) n++;
    return n;
  }
};

TEST_F(StickGrowth, TheImageTheBuilderWrites) {
  HostDisk& d = stick("plain.img", IMAGE_BYTES);
  Table t = table(d);
  ASSERT_EQ(t.result, GPT_OK);
  ASSERT_EQ(t.count, 2u);
  EXPECT_EQ(gpt_find_type(t.parts, t.count, GPT_TYPE_IDENTITY), 0);
  EXPECT_EQ(gpt_find_type(t.parts, t.count, GPT_TYPE_VOLUME), 1) << "the volume is last, so that it can grow";
  EXPECT_EQ(t.parts[0].first_lba, 2048u);
  EXPECT_EQ(t.parts[1].first_lba, VOLUME_FIRST);
  EXPECT_EQ(volume_sectors(t), VOLUME_SECTORS);
  // gpt_alt_lba() takes no device, so it can only speak of a table handled earlier, here the one
  // table(d) has read.
  EXPECT_EQ(gpt_alt_lba() + 1, IMAGE_BYTES / 512) << "the backup header on the last sector";
  Part vol, id;
  ASSERT_TRUE(open_part(&vol, d, t, GPT_TYPE_VOLUME));
  ASSERT_TRUE(open_part(&id, d, t, GPT_TYPE_IDENTITY));
  EXPECT_EQ(artemis_superblock_check(&vol.dev, nullptr), ARTEMIS_SB_VALID);
  EXPECT_EQ(stick_volume_header_read(&vol.dev), 0);
  EXPECT_EQ(homeblocks_sig_check(&id.dev, 4, nullptr), HOMEBLOCKS_BAD_MAGIC) << "a blank identity partition";
  EXPECT_EQ(vorn_drive_blank(&id.dev), 1) << "the genesis mint may write there";
  EXPECT_EQ(vorn_drive_blank(&d.dev), 0) << "but never over the stick's partition table";
  EXPECT_EQ(stick_image_partition(&d.dev, 1000, VOLUME_SECTORS), STICK_IMAGE_BAD_SIZE);
  EXPECT_EQ(stick_image_partition(&d.dev, IDENTITY_SECTORS, 1ull << 30), STICK_IMAGE_BAD_SIZE);
}

TEST_F(StickGrowth, TableGrowthCases) {
  const struct {
    const char* name;
    uint64_t bytes;
    // The bitmap limits how far a volume can grow later. 67108864 pages of 4096 bytes are 256 GiB,
    // so in the 1 TB case the sector cap decides and not the bitmap.
    uint64_t bam_pages_for;
    // 0 means no exact size is expected; the result must then lie above the old size and within
    // stick_size_cap().
    uint64_t want_sectors;  // the volume partition afterwards
    const char* notice;     // printed once, or null for none
  } cases[] = {
      {"7.9 GB stick", 7900000000ull, 0, VOLUME_SECTORS, "Artemis: the stick is under 8 GB -- not grown"},
      {"table already spans the stick", IMAGE_BYTES, 0, VOLUME_SECTORS, nullptr},
      {"9 GB stick, bitmap of a 64 MiB volume", 9000000000ull, 0, 0, nullptr},
      {"1 TB stick", 1000000000000ull, 67108864, STICK_SECTOR_CAP, "Artemis: past 256 GiB of the stick is left unused"},
  };
  for (const auto& c : cases) {
    stick_growth_reset_for_tests();
    fake::uart_clear();
    // The first four characters name the image file, so they must differ between cases.
    HostDisk& d = stick(std::string(c.name).substr(0, 4) + ".img", c.bytes, c.bam_pages_for);
    Table t = table(d);
    ASSERT_EQ(t.result, GPT_OK) << c.name;
    // Counting starts here, so that d.writes covers the growth calls and not the building of the
    // image.
    d.reset_counts();
    EXPECT_EQ(stick_grow_gpt(&d.dev, t.parts, &t.count), 0) << c.name;
    // A second call must succeed without a second notice; the count of exactly 1 below depends on
    // both calls.
    EXPECT_EQ(stick_grow_gpt(&d.dev, t.parts, &t.count), 0) << c.name << ": again";
    Table after = table(d);
    uint64_t got = volume_sectors(after);
    if (c.want_sectors) {
      EXPECT_EQ(got, c.want_sectors) << c.name;
    } else {
      // The bitmap of the image's own volume caps the growth.
      Part vol;
      ASSERT_TRUE(open_part(&vol, d, t, GPT_TYPE_VOLUME));
      EXPECT_GT(got, VOLUME_SECTORS) << c.name;
      EXPECT_LE(got, stick_size_cap(&vol.dev, STICK_SECTOR_CAP)) << c.name;
      EXPECT_EQ(gpt_alt_lba() + 1, uint64_t{d.dev.block_count} * 2) << c.name << ": the backup table moved to the end";
    }
    if (c.want_sectors == VOLUME_SECTORS) {
      EXPECT_EQ(d.writes, 0u) << c.name << ": left alone";
    }
    if (c.notice) {
      EXPECT_EQ(count_of(c.notice), 1u) << c.name << ": " << out();
    }
    EXPECT_EQ(gpt_find_type(after.parts, after.count, GPT_TYPE_IDENTITY), 0) << c.name;
  }
}

TEST_F(StickGrowth, TheVolumeGrowsAndItsFenceMovesToTheNewEnd) {
  HostDisk& d = stick("tb.img", 1000000000000ull, 67108864);
  Table t = table(d);
  ASSERT_EQ(stick_grow_gpt(&d.dev, t.parts, &t.count), 0);
  Part vol;
  ASSERT_TRUE(open_part(&vol, d, t, GPT_TYPE_VOLUME));
  // A block is two sectors, so the cap is halved. The table has grown by now, while the volume
  // header still gives the old size.
  EXPECT_EQ(vol.dev.block_count, STICK_SECTOR_CAP / 2);

  // A marker on fence page 0 and a mark on fence page 127, at the old end.
  const uint64_t old_pages = VOLUME_SECTORS / 8;
  GenesisSession s{};
  s.valid = 1;
  std::memset(s.genesis_key, 0x61, 32);
  s.has_replacement = 1;
  std::memset(s.replacement_key, 0x62, 32);
  std::vector<uint8_t> page(4096);
  stick_marker_build(page.data(), &s);
  // The fence is counted back from the volume's end: with 16384 old pages, fence page 0 is page
  // 16383 and fence page 127 is page 16256.
  ASSERT_EQ(stick_page_io(&vol.dev, old_pages - 1, page.data(), 1), 0);
  std::vector<uint8_t> mark(4096, 0xC7);
  ASSERT_EQ(stick_page_io(&vol.dev, old_pages - 128, mark.data(), 1), 0);
  ASSERT_EQ(stick_volume_header_read(&vol.dev), 0);

  // 1 means grown, 0 nothing to do and -1 refused.
  EXPECT_EQ(stick_volume_grow(&vol.dev), 1);
  const uint64_t new_pages = STICK_SECTOR_CAP / 8;
  std::vector<uint8_t> got(4096);
  ASSERT_EQ(stick_page_io(&vol.dev, new_pages - 1, got.data(), 0), 0);
  GenesisSession back{};
  ASSERT_EQ(stick_marker_parse(got.data(), &back), 0) << "the marker is found at the new last page";
  EXPECT_EQ(std::memcmp(back.genesis_key, s.genesis_key, 32), 0);
  EXPECT_EQ(back.has_replacement, 1u);
  ASSERT_EQ(stick_page_io(&vol.dev, new_pages - 128, got.data(), 0), 0);
  EXPECT_EQ(got, mark);
  EXPECT_EQ(artemis_superblock_check(&vol.dev, nullptr), ARTEMIS_SB_VALID) << "fence page 64 moved too";

  std::vector<uint8_t> h(4096);
  ASSERT_EQ(stick_page_io(&vol.dev, 0, h.data(), 0), 0);
  const auto* vh = reinterpret_cast<const VolumeHeader*>(h.data());
  EXPECT_EQ(vh->pages, new_pages);
  VolumeHeader expect = *vh;
  // Recomputes the geometry on a copy from the new page count. A header in which only the page
  // count had changed would differ in total_blocks.
  blk_geometry_compute(&expect);
  EXPECT_EQ(vh->total_blocks, expect.total_blocks);
  EXPECT_EQ(stick_volume_grow(&vol.dev), 0) << "nothing more to do";

}

TEST_F(StickGrowth, AGrownStickMountsWithItsMarkerOnFencePage0) {
  HostDisk& d = stick("nine.img", 9000000000ull);
  Table t = table(d);
  Part before;
  ASSERT_TRUE(open_part(&before, d, t, GPT_TYPE_VOLUME));
  GenesisSession s{};
  s.valid = 1;
  std::memset(s.genesis_key, 0x71, 32);
  std::vector<uint8_t> page(4096);
  stick_marker_build(page.data(), &s);
  // Written through the partition as it was before the growth, so the marker lies on page 16383,
  // where a stick in use would have it.
  ASSERT_EQ(stick_page_io(&before.dev, VOLUME_SECTORS / 8 - 1, page.data(), 1), 0);
  ASSERT_EQ(stick_grow_gpt(&d.dev, t.parts, &t.count), 0);
  Part vol;
  // The Part opened earlier keeps its old size, so the grown volume needs a new one.
  ASSERT_TRUE(open_part(&vol, d, t, GPT_TYPE_VOLUME));
  ASSERT_GT(vol.dev.block_count, VOLUME_SECTORS / 2);
  ASSERT_EQ(stick_volume_grow(&vol.dev), 1);
  ASSERT_EQ(blk_subsys_attach_device(&vol.dev), 0);
  GenesisSession mounted{};
  EXPECT_EQ(stick_marker_read(&mounted), 0);
  EXPECT_EQ(std::memcmp(mounted.genesis_key, s.genesis_key, 32), 0);
  EXPECT_EQ(artemis_superblock_check(&vol.dev, nullptr), ARTEMIS_SB_VALID);
  // The block subsystem's chain refers to vol.dev, which is on this stack, so it has to be
  // detached before the test returns.
  blk_subsys_detach_device(&vol.dev);
}

TEST_F(StickGrowth, AGrowthSmallerThanTheFenceIsRefused) {
  std::string path = dir + "/vol.img";
  const uint32_t blocks = 4096 * 4;  // 4096 pages
  {
    HostDisk& d = file_disk(path, blocks);
    ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
    uint32_t first = 0, count = 0;
    ASSERT_EQ(blk_device_range(&d.dev, &first, &count), 0);
    ASSERT_EQ(blk_format_at(first), 0);
    blk_subsys_detach_device(&d.dev);
  }
  // The fence is 128 pages. With 100 more, the new fence would cover pages 4068 to 4195 and
  // overlap the old one at 3968 to 4095; with 128 more it starts at 4096, just past it.
  const struct {
    uint32_t extra_pages;
    int32_t want;
    uint64_t pages_after;
  } cases[] = {{100, -1, 4096}, {0, 0, 4096}, {128, 1, 4096 + 128}};
  for (const auto& c : cases) {
    HostDisk& d = file_disk(path);
    uint64_t pages = d.blocks / 4;
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>((pages + c.extra_pages) * 4096)), 0);
    // Opened again because the length changed; d still has the block count from before.
    HostDisk& grown = file_disk(path);
    EXPECT_EQ(stick_volume_grow(&grown.dev), c.want) << c.extra_pages;
    std::vector<uint8_t> h = grown.bytes(0, 4096);
    EXPECT_EQ(reinterpret_cast<const VolumeHeader*>(h.data())->pages, c.pages_after) << c.extra_pages;
    if (c.want < 0) {
      // The refused case left the file 100 pages longer than its header says. Cut back, the next
      // case starts at 4096 pages and has nothing to grow.
      ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(pages * 4096)), 0);
    }
  }
  HostDisk& blank = mem_disk(4096);
  EXPECT_EQ(stick_volume_grow(&blank.dev), -1) << "no volume header";
  EXPECT_EQ(stick_size_cap(&blank.dev, STICK_SECTOR_CAP), 0u);
}

TEST_F(StickGrowth, MarkerVersions) {
  uint8_t key[32];
  std::memset(key, 0x4B, 32);
  std::vector<uint8_t> v1(4096);
  vorn_marker_build(v1.data(), key);
  GenesisSession s{};
  ASSERT_EQ(stick_marker_parse(v1.data(), &s), 0) << "version 1 is accepted";
  EXPECT_EQ(s.valid, 1u);
  EXPECT_EQ(s.has_replacement, 0u);
  EXPECT_EQ(std::memcmp(s.genesis_key, key, 32), 0);

  GenesisSession r{};
  r.valid = 1;
  std::memcpy(r.genesis_key, key, 32);
  r.has_replacement = 1;
  std::memset(r.replacement_key, 0x52, 32);
  std::vector<uint8_t> v2(4096);
  stick_marker_build(v2.data(), &r);
  EXPECT_EQ(idtest::le32(v2, 4), 2u);
  EXPECT_EQ(idtest::le32(v2, 72), 1u);
  // The checksum at byte 80 covers the 80 bytes before it, which include the version at 4 and the
  // replacement flag at 72.
  EXPECT_EQ(idtest::le64(v2, 80), crc64(v2.data(), 80));
  ASSERT_EQ(stick_marker_parse(v2.data(), &s), 0);
  EXPECT_EQ(std::memcmp(s.replacement_key, r.replacement_key, 32), 0);

  const struct {
    const char* name;
    uint32_t version;
    uint32_t has_replacement;
  } refused[] = {{"version 3", 3, 0}, {"version 0", 0, 0}, {"has replacement 2", 2, 2}};
  for (const auto& c : refused) {
    std::vector<uint8_t> p = v2;
    mint_put_u32(p.data() + 4, c.version);
    mint_put_u32(p.data() + 72, c.has_replacement);
    // The checksum is made good again after the edits, so a refusal can only come from the field's
    // value.
    mint_put_u64(p.data() + 80, crc64(p.data(), 80));
    EXPECT_EQ(stick_marker_parse(p.data(), &s), -1) << c.name;
    // s was valid after the parse above, so this shows that a refused page clears the result
    // instead of leaving the old keys in use.
    EXPECT_EQ(s.valid, 0u) << c.name;
  }
  std::vector<uint8_t> bad = v2;
  // Byte 20 lies within the 80 checked bytes and the checksum is left as it was, so one flipped
  // bit is enough for a refusal.
  bad[20] ^= 1;
  EXPECT_EQ(stick_marker_parse(bad.data(), &s), -1) << "a CRC mismatch";
  EXPECT_EQ(vorn_marker_read(nullptr), -1);
}

}  // namespace
