// LBN space: initialisation bounds, raw and disk attach, tail-only detach,
// the generation counter, the range and space queries.
#include "fixtures/blk_fixture.h"

namespace {

using blktest::BlkTest;
using blktest::HostDisk;

// Checks how the LBN space is built up and taken down: RAM blocks come first, then each attached
// device takes the range that starts at the current end. The tests share one global block state,
// which the fixture leaves initialised with 2048 RAM LBNs, so the order of attach calls decides
// the numbers expected. A successful attach or detach raises the generation by one, while a
// refused one must leave count, chain and generation alone. Only the newest device can be
// detached.
TEST_F(BlkTest, InitNeedsTheWholeRamArea) {
  EXPECT_EQ(blk_subsys_init(area.data(), BLK_RAM_AREA_MIN - 1), BLK_EARG);
  EXPECT_EQ(blk_subsys_init(nullptr, BLK_RAM_AREA_MIN), BLK_EARG);
  // 2129920 bytes are 2080 blocks of 1024; the first 32 carry no LBN, which leaves 2048 LBNs, 0 to
  // 2047.
  ASSERT_EQ(blk_subsys_init(area.data(), 2129920), 0);
  EXPECT_EQ(blk_lbn_count(), 2048u);
  EXPECT_EQ(blk_lbn_valid(2047), 1);
  EXPECT_EQ(blk_lbn_valid(2048), 0);
  EXPECT_EQ(blk_system_volume(), nullptr);
  // RAM LBN n is at area offset (n + 32) x 1024.
  EXPECT_EQ(blk_get_buffer(0, 0), area.data() + 32 * 1024);
  EXPECT_EQ(blk_get_buffer(2047, 0), area.data() + 2079 * 1024);
  EXPECT_EQ(blk_get_buffer(2048, 0), nullptr);
}

TEST_F(BlkTest, RawDeviceTakesTheNextRange) {
  EXPECT_EQ(blk_subsys_attach_raw(ram_drive.data(), 0), BLK_EARG);
  EXPECT_EQ(blk_subsys_attach_raw(nullptr, 4), BLK_EARG);
  EXPECT_EQ(blk_lbn_count(), 2048u);
  // The counter runs on across re-initialisation, so only the difference from a value taken just
  // before the attach can be tested.
  uint64_t g = blk_generation();
  attach_ram_drive();
  EXPECT_EQ(blk_generation(), g + 1);
  EXPECT_TRUE(logged("blk: raw device LBN 2048..3071 (1024 blocks)"));
  EXPECT_EQ(blk_lbn_count(), 3072u);
  EXPECT_EQ(blk_get_buffer(2048, 0), ram_drive.data());
  EXPECT_EQ(blk_get_buffer(3071, 0), ram_drive.data() + 1023 * 1024);
  EXPECT_EQ(blk_lbn_valid(3072), 0);
  EXPECT_EQ(blk_system_volume(), nullptr) << "a raw device is no system volume";
}

TEST_F(BlkTest, BlankDiskGetsTheDefaultGeometryAfterTheRamDrive) {
  attach_ram_drive();
  HostDisk& d = mem_disk(65536);
  uint64_t g = blk_generation();
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  EXPECT_EQ(blk_generation(), g + 1);
  uint32_t first = 0, count = 0;
  ASSERT_EQ(blk_device_range(&d.dev, &first, &count), 0);
  EXPECT_EQ(first, 3072u);
  // 65536 blocks are 16384 pages of 4 KiB. Less 4 pages before the data and 128 fence pages, 16252
  // remain, at 3 blocks each 48756; the first 32 are reserved, so 48724 get LBNs.
  EXPECT_EQ(count, 48724u);
  EXPECT_EQ(blk_lbn_count(), 3072u + 48724u);
  BlkDeviceEntry* e = blk_system_volume();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->unformatted, 1);
  EXPECT_EQ(e->header.pages, 16384u);
  EXPECT_EQ(e->header.bam_pages, 2u);
  EXPECT_EQ(e->header.base_page, 4u);
  EXPECT_EQ(e->header.total_blocks, 48756u);
  uint64_t free_blocks = 0, total = 0;
  ASSERT_EQ(blk_device_space(&d.dev, &free_blocks, &total), 0);
  EXPECT_EQ(free_blocks, 48724u);
  EXPECT_EQ(total, 48756u);
  EXPECT_TRUE(logged("blk: disk 'Quillmoth Volume' v2 LBN 3072..51795 (48724 user b"));
  EXPECT_EQ(d.writes, 0u) << "a blank disk is not written at attach";
}

TEST_F(BlkTest, OnlyTheLastDeviceDetachesAndItsLbnsAreReused) {
  HostDisk& a = mem_disk(4096);
  HostDisk& b = mem_disk(4096);
  ASSERT_EQ(blk_subsys_attach_device(&a.dev), 0);
  ASSERT_EQ(blk_subsys_attach_device(&b.dev), 0);
  uint32_t first_b = 0, count_b = 0;
  ASSERT_EQ(blk_device_range(&b.dev, &first_b, &count_b), 0);
  uint64_t g = blk_generation();
  fake::uart_clear();
  // The range of b starts where that of a ends, so taking a out would leave a hole below b. The
  // refusal has to come before any change, as the unchanged generation and the entry still found
  // show.
  EXPECT_EQ(blk_subsys_detach_device(&a.dev), BLK_EARG);
  EXPECT_TRUE(logged("blk: refusing detach of non-tail device (LBN 2048.."));
  EXPECT_EQ(blk_generation(), g);
  EXPECT_NE(blk_entry_of_device(&a.dev), nullptr);

  ASSERT_EQ(blk_subsys_detach_device(&b.dev), 0);
  EXPECT_EQ(blk_generation(), g + 1);
  EXPECT_TRUE(logged("blk: detaching disk 'Quillmoth Volume' LBN"));
  EXPECT_EQ(b.dev.open, 0) << "detach closes the device";
  EXPECT_EQ(blk_lbn_count(), first_b);
  // Once detached, the device is unknown to the chain and gets the same code as one never
  // attached, not the BLK_EARG of a device that is not the tail.
  EXPECT_EQ(blk_subsys_detach_device(&b.dev), BLK_ENOINIT);

  HostDisk& c = mem_disk(4096);
  ASSERT_EQ(blk_subsys_attach_device(&c.dev), 0);
  uint32_t first_c = 0, count_c = 0;
  ASSERT_EQ(blk_device_range(&c.dev, &first_c, &count_c), 0);
  EXPECT_EQ(first_c, first_b);
}

TEST_F(BlkTest, QueriesAndRefusals) {
  HostDisk& d = mem_disk(4096);
  uint32_t first = 0, count = 0;
  uint64_t f = 0, t = 0;
  EXPECT_EQ(blk_device_range(&d.dev, &first, &count), BLK_ENOINIT) << "never attached";
  EXPECT_EQ(blk_device_space(&d.dev, &f, &t), BLK_ENOINIT);
  EXPECT_EQ(blk_device_range(nullptr, &first, &count), BLK_EARG);
  EXPECT_EQ(blk_system_range(&first, &count), BLK_ENOINIT);
  EXPECT_EQ(blk_subsys_attach_device(nullptr), BLK_EARG);

  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  uint64_t g = blk_generation();
  EXPECT_EQ(blk_subsys_attach_device(&d.dev), BLK_EARG) << "one device, one entry";
  EXPECT_EQ(blk_generation(), g);
  ASSERT_EQ(blk_system_range(&first, &count), 0);
  EXPECT_EQ(first, 2048u);

  // A device whose info fails is not attached.
  HostDisk& closed = mem_disk(4096);
  // Closing the device first makes its info call fail, so attach has to give up before it adds an
  // entry.
  blkdev_close(&closed.dev);
  EXPECT_EQ(blk_subsys_attach_device(&closed.dev), BLK_EIO);
  EXPECT_EQ(blk_entry_of_device(&closed.dev), nullptr);
}

TEST_F(BlkTest, EverythingAnswersNotInitialisedBeforeInit) {
  BlkState* st = blk_state();
  // Clearing the state would also set the generation back to 0, so it is saved and restored to
  // keep the counter from falling.
  uint64_t g = st->generation;
  std::memset(st, 0, sizeof *st);
  st->generation = g;
  HostDisk& d = mem_disk(4096);
  EXPECT_EQ(blk_subsys_attach_raw(ram_drive.data(), 4), BLK_ENOINIT);
  EXPECT_EQ(blk_subsys_attach_device(&d.dev), BLK_ENOINIT);
  EXPECT_EQ(blk_subsys_detach_device(&d.dev), BLK_ENOINIT);
  EXPECT_EQ(blk_update(5), BLK_ENOINIT);
  EXPECT_EQ(blk_flush(0), BLK_ENOINIT);
  EXPECT_EQ(blk_relocate(5, 6), BLK_ENOINIT);
  EXPECT_EQ(blk_format_at(2048), BLK_ENOINIT);
  EXPECT_EQ(blk_get_buffer(5, 0), nullptr);
  EXPECT_EQ(blk_lbn_valid(5), 0);
  // Shutdown is the exception: with nothing initialised it has nothing to do and reports success.
  EXPECT_EQ(blk_subsys_shutdown(), 0);
}

TEST_F(BlkTest, ReinitialisationKeepsTheGenerationRising) {
  attach_ram_drive();
  uint64_t g = blk_generation();
  reboot();
  EXPECT_GT(blk_generation(), g) << "a window filled before the re-init must not match";
  EXPECT_EQ(blk_lbn_count(), 2048u);
}

}  // namespace
