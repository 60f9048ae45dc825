// Home-blocks header check: each result code from a header in blocks 4..7,
// checked in the order magic, version, CRC; the out buffer only on success.
#include "drevalcore/block/homeblocks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drevalcore/math/crc64.h"
#include "drevalcore/block/ramdisk.h"

namespace {

// Runs homeblocks_sig_check on a header kept in plain memory behind a RAM disk of 16 blocks of
// 1024 bytes. SetUp opens the device over the same buffer that header() points into, so a test
// edits bytes and the next check sees them. valid() builds a good header and seal() stores its
// CRC; a test then damages it and expects the matching result code.
class Homeblocks : public ::testing::Test {
 protected:
  std::vector<uint8_t> data = std::vector<uint8_t>(16 * 1024, 0);
  alignas(8) uint8_t space[64];
  BlockDevice dev{};
  uint8_t* header() { return data.data() + 4 * 1024; }

  void SetUp() override {
    RamDisk* rd = nullptr;
    ASSERT_EQ(ramdisk_init(space, sizeof space, data.data(), 16, 0, 1, &rd), 0);
    BlockDeviceConfig cfg = {0, 0, rd};
    ASSERT_EQ(blkdev_open(&dev, ramdisk_ops(), &cfg), 0);
  }
  // The CRC covers bytes 0 to 55 and is stored in 56 to 63, so storing it does not change its own
  // input. After an edit below byte 56, call this again unless a mismatch is wanted.
  void seal() {
    uint64_t crc = homeblocks_header_crc(header());
    std::memcpy(header() + 56, &crc, 8);
  }
  void valid() {
    std::memcpy(header(), "TOHB", 4);
    header()[4] = 0;
    for (int i = 8; i < 56; i++) header()[i] = static_cast<uint8_t>(i);
    header()[4000] = 0x99;  // beyond the checked bytes
    seal();
  }
};

TEST_F(Homeblocks, ResultCodes) {
  uint8_t out[4096];
  EXPECT_EQ(homeblocks_sig_check(&dev, 4, out), HOMEBLOCKS_BAD_MAGIC) << "blank drive";

  valid();
  header()[4] = 1;
  seal();
  EXPECT_EQ(homeblocks_sig_check(&dev, 4, out), HOMEBLOCKS_BAD_VERSION) << "version 1 with a matching CRC";

  valid();
  // Byte 57 lies in the stored CRC itself, so here the covered bytes are intact and the stored
  // value is wrong.
  header()[57] ^= 0x10;
  EXPECT_EQ(homeblocks_sig_check(&dev, 4, out), HOMEBLOCKS_BAD_CRC);

  valid();
  header()[20] ^= 1;
  EXPECT_EQ(homeblocks_sig_check(&dev, 4, out), HOMEBLOCKS_BAD_CRC) << "a covered byte changed";

  valid();
  header()[0] = 'X';
  header()[4] = 7;
  EXPECT_EQ(homeblocks_sig_check(&dev, 4, out), HOMEBLOCKS_BAD_MAGIC) << "magic decides first";
}

TEST_F(Homeblocks, ValidHeaderIsCopiedOutOnlyOnSuccess) {
  valid();
  EXPECT_EQ(homeblocks_sig_check(&dev, 4, nullptr), HOMEBLOCKS_OK);
  std::vector<uint8_t> out(4096, 0xEE);
  ASSERT_EQ(homeblocks_sig_check(&dev, 4, out.data()), HOMEBLOCKS_OK);
  EXPECT_EQ(std::memcmp(out.data(), header(), 4096), 0);
  uint64_t stored;
  std::memcpy(&stored, header() + 56, 8);
  EXPECT_EQ(stored, crc64(header(), 56));

  std::fill(out.begin(), out.end(), 0xEE);
  header()[57] ^= 1;
  EXPECT_EQ(homeblocks_sig_check(&dev, 4, out.data()), HOMEBLOCKS_BAD_CRC);
  EXPECT_EQ(out, std::vector<uint8_t>(4096, 0xEE));
}

TEST_F(Homeblocks, UnreadableDevices) {
  valid();
  uint8_t out[4096];
  EXPECT_EQ(homeblocks_sig_check(nullptr, 4, out), HOMEBLOCKS_UNREADABLE);
  EXPECT_EQ(homeblocks_sig_check(&dev, 13, out), HOMEBLOCKS_UNREADABLE) << "block 16 is past the end";
  // The last block would be 0xFFFFFFFE + 3, which wraps to 1 in 32 bits and would look in range.
  EXPECT_EQ(homeblocks_sig_check(&dev, 0xFFFFFFFEu, out), HOMEBLOCKS_UNREADABLE);
  blkdev_close(&dev);
  EXPECT_EQ(homeblocks_sig_check(&dev, 4, out), HOMEBLOCKS_UNREADABLE) << "a device that is not open";
}

}  // namespace
