// Volume format: geometry, the header that format writes, mount of foreign and
// blank disks, fence pages, and a full round trip over a file-backed image
// (format, write, flush, drop the cache, remount, read back).
#include <unistd.h>

#include "fixtures/blk_fixture.h"

namespace {

using blktest::BlkTest;
using blktest::fill;
using blktest::HostDisk;

// Checks the on-disk volume format by comparing raw disk bytes with what the block layer reports.
// A volume holds the header in page 0, then bitmap pages, one relocation page, data pages of three
// 1 KiB blocks plus their metadata, and 128 fence pages at the end. Tests attach a disk, usually
// format it, change blocks through buffer, update and flush, and then look at the bytes or mount
// again. Attach alone must not write, and a disk whose header is not accepted stays readable but
// refuses changes until it is formatted.
uint64_t u64_at(const std::vector<uint8_t>& b, size_t off) {
  uint64_t v;
  std::memcpy(&v, b.data() + off, 8);
  return v;
}
uint32_t u32_at(const std::vector<uint8_t>& b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

TEST(BlkGeometry, BamPagesAndTotals) {
  struct {
    uint64_t pages;
    uint32_t bam;
    uint64_t total;
  } cases[] = {
      {1, 1, 0},          {2, 1, 0},          {3, 1, 0},        {131, 1, 0},
      {132, 1, 3},        {133, 1, 6},        {16384, 2, 48756}, {10923, 1, 32376},
      {10924, 2, 32376},  {1u << 20, 96, 3145050},
  };
  // The total is (pages - 1 header - bitmap - 1 relocation - 128 fence) x 3, and 0 when nothing is
  // left. For 132 pages that is 1 x 3 = 3. Going from 10923 to 10924 pages adds a second bitmap
  // page, which uses up the page gained, so both give 10792 x 3 = 32376.
  for (const auto& c : cases) {
    VolumeHeader h{};
    h.pages = c.pages;
    h.bam_start = 1;
    h.bam_pages = blk_bam_pages_for(c.pages);
    h.reloc_pages = 1;
    h.fence_pages = 128;
    blk_geometry_compute(&h);
    EXPECT_EQ(h.bam_pages, c.bam) << c.pages;
    EXPECT_EQ(h.bam_bits, c.bam * 32768ull) << c.pages;
    EXPECT_EQ(h.total_blocks, c.total) << c.pages;
  }
  // The bitmap caps the total when it is smaller than the data capacity.
  VolumeHeader h{};
  h.pages = 16384;
  // One bitmap page has 4096 x 8 = 32768 bits, fewer than the more than 48000 blocks that the data
  // pages could hold, so the bit count becomes the total.
  h.bam_pages = 1;
  h.reloc_pages = 1;
  h.fence_pages = 128;
  EXPECT_EQ(blk_geometry_update(&h), 0);
  EXPECT_EQ(h.total_blocks, 32768u);
  EXPECT_EQ(blk_geometry_update(nullptr), BLK_EARG);
}

TEST_F(BlkTest, FormatWritesTheHeaderBitmapAndRelocationPage) {
  attach_ram_drive();
  HostDisk& d = mem_disk(65536);
  // Pages 1 to 3 are filled with junk because a fresh disk might read as zero anyway; the zero
  // checks below then prove that format really wrote these pages.
  std::memset(d.at(4096), 0xEE, 3 * 4096);  // old BAM and relocation bytes
  EXPECT_EQ(formatted(d), 3072u);
  EXPECT_EQ(blk_system_volume()->unformatted, 0);
  auto h = d.bytes(0, 4096);
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "TMLQ");
  EXPECT_EQ(u32_at(h, 0x04), 2u);
  EXPECT_EQ(u32_at(h, 0x08), 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(h.data() + 0x10), "Quillmoth Volume");
  EXPECT_EQ(u64_at(h, 0x50), 16384u);
  EXPECT_EQ(u32_at(h, 0x58), 1u);
  EXPECT_EQ(u32_at(h, 0x5C), 2u);
  EXPECT_EQ(u32_at(h, 0x60), 4u);
  EXPECT_EQ(u64_at(h, 0x68), 65536u);
  EXPECT_EQ(u64_at(h, 0x70), 48756u);
  EXPECT_EQ(u64_at(h, 0x78), 48724u);
  EXPECT_EQ(u64_at(h, 0x80), 3072u);
  EXPECT_EQ(u64_at(h, 0x88), 3071u);
  EXPECT_EQ(u32_at(h, 0x90), 32u);
  EXPECT_EQ(u32_at(h, 0x94), 32u);
  EXPECT_NE(u64_at(h, 0x98), 0u) << "created";
  EXPECT_EQ(u32_at(h, 0xB0), 3u);
  EXPECT_EQ(u32_at(h, 0xB4), 1u);
  EXPECT_EQ(u32_at(h, 0xB8), 128u);
  auto bam = d.bytes(4096, 8192);
  // The 32 reserved blocks are marked as used from the start, which is why the header shows 48724
  // free of 48756.
  EXPECT_EQ(u32_at(bam, 0), 0xFFFFFFFFu) << "bits 0..31";
  for (size_t i = 4; i < bam.size(); i++) ASSERT_EQ(bam[i], 0) << "BAM byte " << i;
  auto reloc = d.bytes(3 * 4096, 4096);
  EXPECT_EQ(reloc, std::vector<uint8_t>(4096, 0));
  EXPECT_GT(d.flushes, 0u);

  d.reset_counts();
  // A second format of a formatted volume succeeds without touching the disk, so a repeated call
  // cannot wipe data.
  EXPECT_EQ(blk_format_at(3072), 0) << "formatting twice";
  EXPECT_EQ(d.writes, 0u);
  EXPECT_EQ(blk_format_at(2048), BLK_ENOENT) << "the RAM drive is no disk";
  EXPECT_EQ(blk_format_at(1), BLK_ENOENT);
}

TEST_F(BlkTest, LbnsLandInTheirDataPagesAndSlots) {
  attach_ram_drive();
  HostDisk& d = mem_disk(65536);
  formatted(d);
  for (uint64_t lbn : {3072, 3073}) {
    uint8_t* p = blk_get_buffer(lbn, 1);
    ASSERT_NE(p, nullptr);
    fill(p, static_cast<uint8_t>(lbn));
    ASSERT_EQ(blk_update(lbn), 0);
  }
  ASSERT_EQ(blk_flush(0), 0);
  // 3072: user index 32, data page 10 slot 2 (device page 14); 3073: page 11 slot 0.
  uint8_t want[1024];
  fill(want, static_cast<uint8_t>(3072));
  // Offset 59392 is device page 14 x 4096 plus slot 2 x 1024. The next LBN has user index 33, so
  // it moves on to page 15, slot 0, at 61440.
  EXPECT_EQ(d.bytes(59392, 1024), std::vector<uint8_t>(want, want + 1024));
  fill(want, static_cast<uint8_t>(3073));
  EXPECT_EQ(d.bytes(61440, 1024), std::vector<uint8_t>(want, want + 1024));
  // The fourth KiB of a data page holds three metadata cells of 341 bytes. 64512 is page 15 at
  // 61440 + 3072, cell 0, so it belongs to LBN 3073; the CRC check relies on the buffer still
  // holding that block's pattern. The cell of 3072 is at 57344 + 3072 + 2 x 341 = 61098.
  auto cell = d.bytes(64512, 341);
  EXPECT_EQ(u64_at(cell, 0), crc64(want, 1024));
  EXPECT_EQ(std::string(cell.begin() + 8, cell.begin() + 16), "CVRD_KLB");
  EXPECT_NE(u64_at(cell, 0x10), 0u);
  EXPECT_EQ(u64_at(cell, 0x10), u64_at(cell, 0x18));
  EXPECT_EQ(std::vector<uint8_t>(cell.begin() + 336, cell.end()), std::vector<uint8_t>(5, 0));
  auto cell_3072 = d.bytes(61098, 16);
  EXPECT_EQ(std::string(cell_3072.begin() + 8, cell_3072.end()), "CVRD_KLB");
  EXPECT_EQ(d.bytes(4096 + 4, 1)[0] & 3, 3) << "BAM bits 32 and 33";
}

TEST_F(BlkTest, ForeignHeaderIsAttachedUnformattedAndNotWritten) {
  struct {
    uint32_t magic, version, bam_pages;
    bool warns;
  } cases[] = {
      {VOLUME_MAGIC, 1, 2, true},  // right magic, old version
      {0x12345678, 2, 2, true},    // foreign magic
      {VOLUME_MAGIC, 2, 0, true},  // no bitmap
      {0, 0, 0, false},            // blank
  };
  for (const auto& c : cases) {
    reboot();
    HostDisk& d = mem_disk(8192);
    std::memcpy(d.at(0), &c.magic, 4);
    std::memcpy(d.at(4), &c.version, 4);
    std::memcpy(d.at(0x5C), &c.bam_pages, 4);
    // A disk of 8192 blocks has 2048 pages and needs one bitmap page, so these 8 KiB cover both
    // the bitmap and the relocation page. If attach trusted them, they would turn into allocations
    // and relocation pairs.
    std::memset(d.at(4096), 0xAB, 8192);
    fake::uart_clear();
    d.reset_counts();
    ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
    BlkDeviceEntry* e = blk_entry_of_device(&d.dev);
    EXPECT_EQ(e->unformatted, 1);
    // An all-zero header counts as a blank disk and gets no warning; the message is kept for disks
    // that hold something else.
    EXPECT_EQ(logged("blk: unrecognised disk header"), c.warns) << c.magic << " " << c.version;
    // Reads show the disk's bytes; writes and UPDATE are refused.
    EXPECT_NE(blk_get_buffer(e->first_lbn + 1, 0), nullptr);
    EXPECT_EQ(blk_get_buffer(e->first_lbn + 1, 1), nullptr);
    EXPECT_EQ(blk_update(e->first_lbn + 1), BLK_EUNFORMATTED);
    EXPECT_EQ(blk_mark_allocated(e->first_lbn + 1), BLK_EUNFORMATTED);
    EXPECT_EQ(blk_relocate(e->first_lbn + 1, e->first_lbn + 2), BLK_EIO);
    EXPECT_EQ(e->reloc.count, 0u) << "the foreign relocation page is not taken as pairs";
    EXPECT_EQ(blk_flush(0), 0);
    EXPECT_EQ(d.writes, 0u);
    ASSERT_EQ(blk_subsys_detach_device(&d.dev), 0);
  }
}

TEST_F(BlkTest, ForeignHeaderWarningNamesMagicAndVersion) {
  HostDisk& d = mem_disk(8192);
  uint32_t magic = VOLUME_MAGIC, version = 1;
  std::memcpy(d.at(0), &magic, 4);
  std::memcpy(d.at(4), &version, 4);
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  // The magic is the text "TMLQ" read as a little-endian number: the bytes 54 4D 4C 51 become
  // 0x514c4d54.
  EXPECT_TRUE(logged("blk: unrecognised disk header (magic=0x514c4d54 ver=1)")) << out();
}

TEST_F(BlkTest, HeaderWhoseGeometryLeavesTheDeviceIsNotMounted) {
  // A volume made for 65,536 blocks found on a device of 8,192: its data pages
  // would run over the fence area and past the end.
  HostDisk& big = mem_disk(65536);
  formatted(big);
  ASSERT_EQ(blk_subsys_detach_device(&big.dev), 0);
  HostDisk& small = mem_disk(8192);
  // The header is copied whole, so its magic and version are good and only the size is wrong: it
  // claims 16384 pages on a device of 2048. This reaches the geometry check, not the one for
  // unknown headers.
  std::memcpy(small.at(0), big.at(0), 4096);
  fake::uart_clear();
  small.reset_counts();
  ASSERT_EQ(blk_subsys_attach_device(&small.dev), 0);
  EXPECT_TRUE(logged("blk: volume geometry does not fit the device"));
  EXPECT_EQ(blk_entry_of_device(&small.dev)->unformatted, 1);
  EXPECT_EQ(small.writes, 0u);
}

TEST_F(BlkTest, FencePagesCountFromTheEndOfTheSystemVolume) {
  uint8_t page[4096];
  EXPECT_EQ(blk_fence_read(0, page), BLK_ENOINIT) << "no system volume";
  attach_ram_drive();
  EXPECT_EQ(blk_fence_read(0, page), BLK_ENOINIT) << "a raw device has no fence";
  HostDisk& d = mem_disk(65536);
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);  // fence access does not need a format
  for (uint32_t i : {0u, 64u, 127u}) {
    std::memset(page, static_cast<int>(i + 1), sizeof page);
    ASSERT_EQ(blk_fence_write(i, page), 0);
    // Fence page 0 is the last page of the device and the index counts downwards. Index 127 is
    // page 16256, right after the last data page 16255, so index 128 would hit data and is
    // refused.
    uint64_t device_page = 16383 - i;
    EXPECT_EQ(d.bytes(device_page * 4096, 4096), std::vector<uint8_t>(4096, static_cast<uint8_t>(i + 1)));
    uint8_t back[4096] = {};
    ASSERT_EQ(blk_fence_read(i, back), 0);
    EXPECT_EQ(std::memcmp(back, page, 4096), 0);
  }
  EXPECT_EQ(blk_fence_read(128, page), BLK_EARG);
  EXPECT_EQ(blk_fence_write(128, page), BLK_EARG);
  EXPECT_EQ(blk_fence_read(0, nullptr), BLK_EARG);
  // A page is four device blocks, and one bad block among them must fail the whole page; here it
  // is the third block of fence page 0.
  d.bad_reads.insert(16383 * 4 + 2);
  EXPECT_EQ(blk_fence_read(0, page), BLK_EIO);
  d.bad_writes.insert(16382 * 4 + 3);
  EXPECT_EQ(blk_fence_write(1, page), BLK_EIO);
}

TEST_F(BlkTest, FailedFormatReportsAndLeavesTheDiskUnformatted) {
  struct {
    const char* what;
    uint32_t bad_block;
    bool bad_flush;
  } cases[] = {
      {"BAM page", 4, false}, {"relocation page", 12, false}, {"header", 0, false}, {"flush", 0, true}};
  // The bad blocks follow from the layout with four blocks to a page: the first bitmap page 1
  // starts at block 4, relocation page 3 at block 12 and the header at block 0. Whichever step
  // fails, the entry must stay unformatted, so that no write is let through, and a later format
  // must work without attaching again.
  for (const auto& c : cases) {
    reboot();
    HostDisk& d = mem_disk(65536);
    ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
    if (c.bad_flush)
      d.fail_flush = true;
    else
      d.bad_writes.insert(c.bad_block);
    EXPECT_EQ(blk_format_at(2048), BLK_EIO) << c.what;
    EXPECT_EQ(blk_system_volume()->unformatted, 1) << c.what;
    EXPECT_EQ(blk_get_buffer(2049, 1), nullptr) << c.what;
    d.bad_writes.clear();
    d.fail_flush = false;
    EXPECT_EQ(blk_format_at(2048), 0) << c.what << ": a retry formats";
    EXPECT_NE(blk_get_buffer(2049, 1), nullptr);
    ASSERT_EQ(blk_subsys_detach_device(&d.dev), 0);
  }
}

TEST_F(BlkTest, FileImageRoundTripAcrossARemount) {
  std::string path = ::testing::TempDir() + "blk_volume_roundtrip.img";
  unlink(path.c_str());
  attach_ram_drive();
  HostDisk& d = file_disk(path, 65536);
  uint32_t first = formatted(d);
  // The choice covers the first user block, its neighbours in the next data page, one further on
  // and the very last, 48724 - 1. The seeds lbn x 13, cut to a byte, come to 0, 13, 26, 20 and 55,
  // so a block read from the wrong place shows up.
  const uint32_t lbns[] = {first, first + 1, first + 2, first + 100, first + 48723};
  for (uint32_t lbn : lbns) {
    uint8_t* p = blk_get_buffer(lbn, 1);
    ASSERT_NE(p, nullptr) << lbn;
    fill(p, static_cast<uint8_t>(lbn * 13));
    ASSERT_EQ(blk_update(lbn), 0);
  }
  ASSERT_EQ(blk_meta_set_acl_ttl(first + 100, 4242), 0);
  ASSERT_EQ(blk_flush(0), 0);
  uint64_t free_before = blk_system_volume()->header.free_blocks;
  EXPECT_EQ(free_before, 48724u - 5);

  // Reboot: the cache and the header image are gone; only the file remains.
  reboot();
  // The RAM drive has to come back first; without it the volume would start at LBN 2048 and the
  // numbers saved above would name other blocks.
  attach_ram_drive();
  HostDisk& again = file_disk(path);
  ASSERT_EQ(blk_subsys_attach_device(&again.dev), 0);
  BlkDeviceEntry* e = blk_system_volume();
  ASSERT_EQ(e->unformatted, 0);
  EXPECT_EQ(e->first_lbn, first);
  EXPECT_EQ(e->header.free_blocks, free_before) << "the free count follows the bitmap";
  // Cleared here so that the check for CRC mismatches at the end covers just the reads after the
  // remount.
  fake::uart_clear();
  for (uint32_t lbn : lbns) {
    uint8_t want[1024];
    fill(want, static_cast<uint8_t>(lbn * 13));
    const uint8_t* p = blk_get_buffer(lbn, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, want, 1024), 0) << lbn;
    BlockMeta m;
    ASSERT_EQ(blk_meta_get(lbn, &m), 0);
    EXPECT_EQ(m.crc, crc64(p, 1024)) << "metadata CRC of LBN " << lbn;
    EXPECT_EQ(m.magic, BLOCK_META_MAGIC);
    EXPECT_EQ(blk_is_allocated(lbn), 1);
  }
  EXPECT_EQ(blk_is_allocated(first + 3), 0);
  uint32_t ttl = 0;
  ASSERT_EQ(blk_meta_get_acl_ttl(first + 100, &ttl), 0);
  EXPECT_EQ(ttl, 4242u);
  EXPECT_FALSE(logged("CRC-64 mismatch")) << out();
  unlink(path.c_str());
}

TEST_F(BlkTest, SystemHeaderCopies) {
  uint8_t page[4096];
  EXPECT_EQ(blk_get_system_header(page), BLK_ENOINIT);
  HostDisk& d = mem_disk(8192);
  formatted(d);
  ASSERT_EQ(blk_get_system_header(page), 0);
  EXPECT_EQ(std::memcmp(page, "TMLQ", 4), 0);
  // The eighth byte is the terminator, which is needed because the old label is longer and its
  // tail would otherwise show behind the new one.
  std::memcpy(page + 0x10, "Renamed\0", 8);
  // This replaces the header in memory and marks it dirty; the new label is looked for on the disk
  // only after the shutdown below.
  ASSERT_EQ(blk_set_system_header(page), 0);
  EXPECT_EQ(blk_system_volume()->header_dirty, 1);
  EXPECT_STREQ(blk_system_volume()->header.label, "Renamed");
  EXPECT_EQ(blk_set_system_header(nullptr), BLK_EARG);
  // Shutdown writes a dirty header of a formatted disk.
  ASSERT_EQ(blk_subsys_shutdown(), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(d.at(0x10)), "Renamed");
}

}  // namespace
