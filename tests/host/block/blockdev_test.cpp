// Block-device interface and RAM disk: the open routine's checks and size
// rules, the access routines' guards (which keep bad calls away from the
// driver), and the RAM disk's slots.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drevalcore/block/blockdev.h"
#include "drevalcore/block/ramdisk.h"

namespace {

// A driver that counts the calls that reach it and leaves the sizes alone.
struct Spy {
  int opens = 0, closes = 0, reads = 0, writes = 0, infos = 0;
  int32_t open_result = 0;
  // Left at 0, so blkdev_info has to take the size from the device.
  uint32_t info_block_size = 0;
};
// The driver functions get no pointer to a test object, so they count in this one global; SetUp
// resets it, or counts and a forced open result would leak into the next test.
Spy spy;

// The comma counts the call first and then yields the result, so a refused open is counted too.
int32_t s_open(BlockDevice*, const BlockDeviceConfig*) { return spy.opens++, spy.open_result; }
int32_t s_close(BlockDevice*) { return spy.closes++, 0; }
int32_t s_read(BlockDevice*, uint32_t, void*) { return spy.reads++, 0; }
int32_t s_write(BlockDevice*, uint32_t, const void*) { return spy.writes++, 0; }
int32_t s_flush(BlockDevice*) { return 0; }
int32_t s_info(BlockDevice*, BlockDeviceInfo* out) {
  spy.infos++;
  *out = {};
  out->block_size = spy.info_block_size;
  return 0;
}
// The entries are matched by position, so their order has to follow the fields of BlockDeviceOps.
const BlockDeviceOps spy_ops = {s_open, s_close, s_read, s_write, s_flush, s_info};

class BlockDev : public ::testing::Test {
 protected:
  void SetUp() override { spy = Spy{}; }
  BlockDevice dev{};
};

TEST_F(BlockDev, OpenRefusesATableWithAnyNullSlot) {
  for (int slot = 0; slot < 6; slot++) {
    BlockDeviceOps ops = spy_ops;
    // Treats the table as an array of six pointers to clear one slot per round. A slot added to
    // BlockDeviceOps needs a higher loop limit, or it goes untested.
    reinterpret_cast<void**>(&ops)[slot] = nullptr;
    BlockDevice d{};
    // An arbitrary marker: if open stored sizes before it had checked the table, 77 would be gone.
    d.block_count = 77;
    EXPECT_EQ(blkdev_open(&d, &ops, nullptr), BLKDEV_EARG) << "slot " << slot;
    EXPECT_EQ(d.ops, nullptr) << "the device is left untouched";
    EXPECT_EQ(d.block_count, 77u);
    char buf[1024];
    EXPECT_EQ(blkdev_read(&d, 0, buf), BLKDEV_EARG);
  }
  EXPECT_EQ(blkdev_open(nullptr, &spy_ops, nullptr), BLKDEV_EARG);
  EXPECT_EQ(blkdev_open(&dev, nullptr, nullptr), BLKDEV_EARG);
  EXPECT_EQ(spy.opens, 0);
}

TEST_F(BlockDev, SizesComeFromTheConfigOr1024AndZero) {
  ASSERT_EQ(blkdev_open(&dev, &spy_ops, nullptr), 0);
  EXPECT_EQ(dev.block_size, 1024u);
  EXPECT_EQ(dev.block_count, 0u);
  // Size 0 in the config means the default of 1024, while the count is still taken from it. The
  // device is opened again without a close, and each open sets its sizes afresh.
  BlockDeviceConfig zero_size = {0, 9, nullptr};
  ASSERT_EQ(blkdev_open(&dev, &spy_ops, &zero_size), 0);
  EXPECT_EQ(dev.block_size, 1024u);
  EXPECT_EQ(dev.block_count, 9u);
  BlockDeviceConfig sized = {512, 3, nullptr};
  ASSERT_EQ(blkdev_open(&dev, &spy_ops, &sized), 0);
  EXPECT_EQ(dev.block_size, 512u);
  EXPECT_EQ(dev.open, 1);
}

TEST_F(BlockDev, ARefusedDriverOpenLeavesTheDeviceClosedWithItsResult) {
  spy.open_result = -3;
  BlockDeviceConfig cfg = {0, 4, nullptr};
  EXPECT_EQ(blkdev_open(&dev, &spy_ops, &cfg), -3);
  EXPECT_EQ(dev.open, 0);
  // The table stays set after the driver's refusal, so a set ops pointer does not mean the device
  // is open; the open field decides, as the flush shows.
  EXPECT_EQ(dev.ops, &spy_ops);
  EXPECT_EQ(blkdev_flush(&dev), BLKDEV_ENOTOPEN);
}

TEST_F(BlockDev, AccessRoutinesGuardTheDriver) {
  BlockDeviceConfig cfg = {0, 8, nullptr};
  ASSERT_EQ(blkdev_open(&dev, &spy_ops, &cfg), 0);
  char buf[1024];
  // With 8 blocks, 7 is the last valid number and 8 the first refused. Only this read may reach
  // the driver, which the counters confirm below.
  EXPECT_EQ(blkdev_read(&dev, 7, buf), 0);
  EXPECT_EQ(blkdev_read(&dev, 8, buf), BLKDEV_EARG);
  EXPECT_EQ(blkdev_write(&dev, 8, buf), BLKDEV_EARG);
  EXPECT_EQ(blkdev_read(&dev, 0, nullptr), BLKDEV_EARG);
  EXPECT_EQ(blkdev_write(&dev, 0, nullptr), BLKDEV_EARG);
  EXPECT_EQ(blkdev_info(&dev, nullptr), BLKDEV_EARG);
  EXPECT_EQ(spy.reads, 1);
  EXPECT_EQ(spy.writes, 0);

  // Info fills what the driver left 0 from the device.
  BlockDeviceInfo info;
  ASSERT_EQ(blkdev_info(&dev, &info), 0);
  EXPECT_EQ(info.block_size, 1024u);
  EXPECT_EQ(info.block_count, 8u);

  EXPECT_EQ(blkdev_close(&dev), 0);
  // The second close is stopped before the driver, so its close runs once. On a closed device
  // flush and close answer BLKDEV_ENOTOPEN, but read, write and info answer BLKDEV_EARG.
  EXPECT_EQ(blkdev_close(&dev), BLKDEV_ENOTOPEN);
  EXPECT_EQ(spy.closes, 1);
  EXPECT_EQ(blkdev_read(&dev, 0, buf), BLKDEV_EARG);
  EXPECT_EQ(blkdev_write(&dev, 0, buf), BLKDEV_EARG);
  EXPECT_EQ(blkdev_info(&dev, &info), BLKDEV_EARG);
  EXPECT_EQ(blkdev_flush(&dev), BLKDEV_ENOTOPEN);
  EXPECT_EQ(spy.reads, 1);
  EXPECT_EQ(blkdev_flush(nullptr), BLKDEV_ENOTOPEN);
  EXPECT_EQ(blkdev_close(nullptr), BLKDEV_ENOTOPEN);
}

TEST(RamDisk, InitChecksItsArguments) {
  alignas(8) uint8_t space[64];
  uint8_t data[1024];
  RamDisk* rd = nullptr;
  ASSERT_GE(sizeof space, ramdisk_state_size());
  EXPECT_EQ(ramdisk_init(nullptr, sizeof space, data, 1, 0, 0, &rd), -1);
  EXPECT_EQ(ramdisk_init(space, sizeof space, nullptr, 1, 0, 0, &rd), -1);
  EXPECT_EQ(ramdisk_init(space, sizeof space, data, 1, 0, 0, nullptr), -1);
  EXPECT_EQ(ramdisk_init(space, ramdisk_state_size() - 1, data, 1, 0, 0, &rd), -1);
  // One byte further on, the memory is no longer aligned for the record that is to be placed in
  // it.
  EXPECT_EQ(ramdisk_init(space + 1, sizeof space - 1, data, 1, 0, 0, &rd), -1);
  // Exactly the state size is enough. Block size 0 becomes 1024 and the read-only flag 5 is stored
  // as 1.
  ASSERT_EQ(ramdisk_init(space, ramdisk_state_size(), data, 1, 0, 5, &rd), 0);
  EXPECT_EQ(static_cast<void*>(rd), static_cast<void*>(space));
  EXPECT_EQ(rd->block_size, 1024u);
  EXPECT_EQ(rd->read_only, 1);
}

TEST(RamDisk, BlocksLiveInTheCallersMemoryAndSurviveClose) {
  std::vector<uint8_t> data(20 * 1024, 0);
  alignas(8) uint8_t space[64];
  RamDisk* rd = nullptr;
  ASSERT_EQ(ramdisk_init(space, sizeof space, data.data(), 20, 0, 0, &rd), 0);
  BlockDevice dev{};
  // Both sizes are 0 here, so the 1024 and 20 seen after the open come from the RAM disk record.
  BlockDeviceConfig cfg = {0, 0, rd};
  ASSERT_EQ(blkdev_open(&dev, ramdisk_ops(), &cfg), 0);
  EXPECT_EQ(dev.block_size, 1024u);
  EXPECT_EQ(dev.block_count, 20u);

  uint8_t in[1024], back[1024];
  for (int i = 0; i < 1024; i++) in[i] = static_cast<uint8_t>(i * 3);
  ASSERT_EQ(blkdev_write(&dev, 19, in), 0);
  EXPECT_EQ(std::memcmp(data.data() + 19 * 1024, in, 1024), 0);
  ASSERT_EQ(blkdev_read(&dev, 19, back), 0);
  EXPECT_EQ(std::memcmp(back, in, 1024), 0);
  EXPECT_EQ(blkdev_read(&dev, 20, back), BLKDEV_EARG);

  BlockDeviceInfo info;
  ASSERT_EQ(blkdev_info(&dev, &info), 0);
  EXPECT_EQ(info.block_size, 1024u);
  EXPECT_EQ(info.sector_size, 1024u);
  EXPECT_EQ(info.total_bytes, 20u * 1024);
  EXPECT_EQ(info.read_only, 0);

  EXPECT_EQ(blkdev_close(&dev), 0);
  // Opening again with the same record finds the old contents, since the blocks are in the vector
  // and close does not clear them.
  ASSERT_EQ(blkdev_open(&dev, ramdisk_ops(), &cfg), 0);
  ASSERT_EQ(blkdev_read(&dev, 19, back), 0);
  EXPECT_EQ(std::memcmp(back, in, 1024), 0);
}

TEST(RamDisk, ReadOnlyRefusesEveryWriteBeforeTheRangeAndKeepsItsData) {
  std::vector<uint8_t> data(4 * 1024, 0x5A);
  alignas(8) uint8_t space[64];
  RamDisk* rd = nullptr;
  ASSERT_EQ(ramdisk_init(space, sizeof space, data.data(), 4, 1024, 1, &rd), 0);
  BlockDevice dev{};
  BlockDeviceConfig cfg = {0, 0, rd};
  ASSERT_EQ(blkdev_open(&dev, ramdisk_ops(), &cfg), 0);
  uint8_t zero[1024] = {};
  EXPECT_EQ(blkdev_write(&dev, 0, zero), BLKDEV_EREFUSED);
  // Calls the driver directly, because blkdev_write would already refuse block 4 of 4 with
  // BLKDEV_EARG and hide which test the driver makes first.
  EXPECT_EQ(dev.ops->write_block(&dev, 4, zero), BLKDEV_EREFUSED) << "tested before the range";
  EXPECT_EQ(std::vector<uint8_t>(data.begin(), data.end()), std::vector<uint8_t>(4 * 1024, 0x5A));
  BlockDeviceInfo info;
  ASSERT_EQ(blkdev_info(&dev, &info), 0);
  EXPECT_EQ(info.read_only, 1);
}

TEST(RamDisk, OpenNeedsAnInitialisedRecord) {
  BlockDevice dev{};
  EXPECT_EQ(blkdev_open(&dev, ramdisk_ops(), nullptr), BLKDEV_EARG);
  // A zeroed record has never been through ramdisk_init, and open must refuse it just as it
  // refuses a missing config.
  RamDisk empty{};
  BlockDeviceConfig cfg = {0, 0, &empty};
  EXPECT_EQ(blkdev_open(&dev, ramdisk_ops(), &cfg), BLKDEV_EARG);
  EXPECT_EQ(dev.open, 0);
}

}  // namespace
