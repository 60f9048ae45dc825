// A disk page that cannot be read: every call that needs it fails instead of
// handing out zeros, nothing of it is cached, its neighbours in the same page
// are not overwritten by a later flush, and once the disk reads again the
// stored bytes come back.
#include "fixtures/blk_fixture.h"
#include "drevalcore/block/blk_cache.h"

namespace {

using blktest::BlkTest;
using blktest::fill;
using blktest::HostDisk;

TEST_F(BlkTest, UnreadablePageFailsEveryAccessAndLosesNothing) {
  attach_ram_drive();
  HostDisk& d = mem_disk(8192);
  uint32_t first = formatted(d);
  BlkDeviceEntry* e = blk_system_volume();
  ASSERT_NE(e, nullptr);
  uint64_t head = first + 1;  // user index 33: slot 0 of data page 11
  ASSERT_EQ((head - first + 32) % 3, 0u);
  for (uint64_t i = 0; i < 3; i++) {
    uint8_t* b = blk_get_buffer(head + i, 1);
    ASSERT_NE(b, nullptr);
    fill(b, static_cast<uint8_t>(0x40 + i));
    ASSERT_EQ(blk_update(head + i), 0);
  }
  ASSERT_EQ(blk_flush(0), 0);
  uint64_t page_offset = (11 + e->base_page) * 4096ull;
  std::vector<uint8_t> stored = d.bytes(page_offset, 4096);

  reboot();
  attach_ram_drive();
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  d.bad_reads.insert(static_cast<uint32_t>(page_offset / 1024 + 1));  // the block in slot 1
  for (uint64_t i = 0; i < 3; i++) {
    EXPECT_EQ(blk_get_buffer(head + i, 0), nullptr) << "no zeros handed out as data, slot " << i;
    EXPECT_EQ(blk_buffer_zeroed(head + i), nullptr) << i;
    EXPECT_EQ(blk_update(head + i), BLK_EIO) << i;
    BlockMeta m{};
    EXPECT_EQ(blk_meta_get(head + i, &m), BLK_EIO) << i;
  }
  EXPECT_EQ(blk_flush(0), 0);
  EXPECT_EQ(d.bytes(page_offset, 4096), stored) << "the page on disk is untouched";

  d.bad_reads.clear();
  const uint8_t* p = blk_get_buffer(head + 2, 0);
  ASSERT_NE(p, nullptr) << "the failure was not cached";
  uint8_t want[1024];
  fill(want, 0x42);
  EXPECT_EQ(std::memcmp(p, want, sizeof want), 0);
}

}  // namespace
