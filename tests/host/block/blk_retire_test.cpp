// Retiring a device that went away: the tail is detached; one that newer
// devices follow keeps its LBN range reserved but is reached no more, its
// record is closed for reuse, and its range is freed once it is the tail.
#include <gtest/gtest.h>

#include "drevalcore/block/blk_cache.h"
#include "fixtures/blk_fixture.h"

namespace {

using blktest::HostDisk;

class BlkRetire : public blktest::BlkTest {};

TEST_F(BlkRetire, AnOlderDeviceIsRetiredAndFreedOnceItIsTheTail) {
  attach_ram_drive();
  HostDisk& a = mem_disk(2048);
  HostDisk& b = mem_disk(2048);
  HostDisk& c = mem_disk(2048);
  uint32_t fa = formatted(a), fb = formatted(b), fc = formatted(c);
  uint32_t na = 0, nb = 0, nc = 0, f = 0;
  ASSERT_EQ(blk_device_range(&a.dev, &f, &na), 0);
  ASSERT_EQ(blk_device_range(&b.dev, &f, &nb), 0);
  ASSERT_EQ(blk_device_range(&c.dev, &f, &nc), 0);
  uint32_t end = blk_lbn_count();
  ASSERT_NE(blk_get_buffer(fb + 3, 1), nullptr);
  ASSERT_EQ(blk_update(fb + 3), 0);

  b.reset_counts();
  EXPECT_EQ(blk_subsys_retire_device(&b.dev), 0);
  EXPECT_EQ(b.dev.open, 0) << "the record is closed";
  EXPECT_EQ(blk_flush(0), 0) << "nothing of the retired range is written back";
  EXPECT_EQ(b.writes, 0u);
  EXPECT_EQ(blk_get_buffer(fb + 3, 0), nullptr) << "its LBNs are reached no more";
  EXPECT_EQ(blk_lbn_count(), end) << "the newer device keeps its LBNs";
  EXPECT_NE(blk_get_buffer(fc + 1, 0), nullptr);
  EXPECT_NE(blk_device_range(&b.dev, &f, &nb), 0) << "the record is no device of the chain";

  // The same record, opened again for another drive, is a new device.
  ASSERT_TRUE(b.open_mem(2048));
  EXPECT_EQ(blk_subsys_attach_device(&b.dev), 0);
  uint32_t fb2 = 0, nb2 = 0;
  ASSERT_EQ(blk_device_range(&b.dev, &fb2, &nb2), 0);
  EXPECT_EQ(fb2, end) << "attached after the newest device";
  EXPECT_EQ(blk_subsys_retire_device(&b.dev), 0) << "the tail is detached";
  EXPECT_EQ(blk_lbn_count(), end);

  // A retired range is freed once nothing newer follows it.
  EXPECT_EQ(blk_subsys_retire_device(&c.dev), 0);
  EXPECT_EQ(blk_lbn_count(), fb) << "c detached, the retired range of b freed with it";
  EXPECT_NE(blk_get_buffer(fa, 0), nullptr);
  EXPECT_EQ(blk_subsys_retire_device(nullptr), BLK_EARG);
  (void)fc;
}

}  // namespace
