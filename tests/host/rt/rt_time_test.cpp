// Time operations of the runtime library: the monotonic time comes from the
// HAL's ticks slot, wall time is the same, and the default table's setter,
// formatter and availability check answer as there is no wall clock.
#include <gtest/gtest.h>

#include <cstring>

#include "drevalcore/hal/hal.h"
#include "drevalcore/rt/rt.h"

namespace {

uint64_t fake_now = 0;
uint64_t fake_ticks() { return fake_now; }

class RtTime : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = hal_get_ops()->ticks; }
  void TearDown() override { hal_get_ops()->ticks = saved_; }
  uint64_t (*saved_)() = nullptr;
};

TEST_F(RtTime, MonotonicAndWallTimeFollowTheHalTicksSlot) {
  hal_get_ops()->ticks = fake_ticks;
  fake_now = 123456789012ull;
  EXPECT_EQ(rt::time_monotonic_ns(), 123456789012ull);
  EXPECT_EQ(rt::time_wall_ns(), 123456789012ull);
  fake_now = 5;
  EXPECT_EQ(rt::time_ops->monotonic_ns(), 5u);
  EXPECT_EQ(rt::time_ops->wall_ns(), 5u);
  hal_get_ops()->ticks = nullptr;  // a HAL without the slot gives 0
  EXPECT_EQ(rt::time_monotonic_ns(), 0u);
  EXPECT_EQ(rt::time_wall_ns(), 0u);
}

TEST_F(RtTime, DefaultTableHasNoWallClock) {
  rt::time_ops_install();
  const rt::TimeOps* ops = rt::time_ops;
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(ops->set_wall(42), -1);
  EXPECT_EQ(ops->wall_available(), 0);
  EXPECT_EQ(rt::time_wall_available(), 0);

  char buf[4];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(ops->format_time(99, buf, sizeof buf), 0);
  EXPECT_EQ(std::memcmp(buf, "0\0ZZ", 4), 0);
  EXPECT_EQ(ops->format_time(99, nullptr, 8), -1);
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(ops->format_time(99, buf, 1), -1);  // "0" and its terminator do not fit
  EXPECT_EQ(buf[0], 'Z');
}

}  // namespace
