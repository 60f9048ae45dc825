// The heartbeat's adaptive interval: every 1000 samples the last 1024 are
// fitted; a stable variance lengthens the interval by a quarter, another
// shortens it by a fifth, within 2.5 .. 40 ms. The fit's kept variance lives
// on from fit to fit (and over heartbeat_init), so the cases run as one
// sequence in this process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/math/v4_infer.h"
#include "engine/heartbeat.h"
#include "fakes/fake_mmio.h"

namespace {

std::vector<uint64_t> queued;
size_t next_sample = 0;

int32_t source(uint64_t* out) {
  if (next_sample >= queued.size()) return 0;
  *out = queued[next_sample++];
  return 1;
}

// n samples alternating 0 and high, starting with low_first ? 0 : high.
void queue_alternating(uint32_t n, uint64_t high, bool low_first = true) {
  for (uint32_t i = 0; i < n; i++) queued.push_back(((i % 2 == 0) == low_first) ? 0 : high);
}

void take_all() {
  while (next_sample < queued.size()) heartbeat_sample();
}

TEST(HeartbeatFit, TheIntervalAdaptsEveryThousandSamples) {
  console_serial_init(0);
  fake::uart_clear();
  klog_set_level(LOG_DEBUG);
  heartbeat_init(62500000, 100);
  heartbeat_sample();  // no source yet: nothing taken
  EXPECT_EQ(heartbeat_sample_count(), 0u);
  heartbeat_set_sample_source(source);
  heartbeat_sample();  // the source has nothing: nothing taken
  EXPECT_EQ(heartbeat_sample_count(), 0u);

  // Samples 1..1000 with sample 976 far out; 977..2000 alternate 2, 0.
  queue_alternating(975, 2);
  queued.push_back(1000000);
  queue_alternating(1024, 2, false);
  for (uint32_t i = 0; i < 999; i++) heartbeat_sample();
  EXPECT_EQ(heartbeat_fit_count(), 0u);
  EXPECT_EQ(heartbeat_interval_ns(), 10000000u) << "no fit before the 1000th sample";
  heartbeat_sample();
  EXPECT_EQ(heartbeat_fit_count(), 1u);
  EXPECT_EQ(heartbeat_fit_result()->early_exit, 0) << "the first fit has no kept variance";
  EXPECT_EQ(heartbeat_interval_ns(), 8000000u);
  EXPECT_GT(heartbeat_fit_result()->window_variance_q48, 100u * 65536);
  // Each fit logs the interval it leaves, at debug level.
  const std::string logged = fake::uart_output();
  EXPECT_NE(logged.find("Heartbeat: fit 1, interval 10000000 -> 8000000 ns\r\n"), std::string::npos) << logged;
  EXPECT_NE(logged.find("[ROZAZ][DEBUG]"), std::string::npos) << logged;
  klog_set_level(LOG_INFO);

  take_all();
  EXPECT_EQ(heartbeat_sample_count(), 2000u);
  EXPECT_EQ(heartbeat_fit_count(), 2u);
  EXPECT_EQ(heartbeat_fit_result()->window_variance_q48, 65536u)
      << "the second fit takes samples 977..2000: 512 twos and 512 zeros, without 976";
  EXPECT_EQ(heartbeat_fit_result()->early_exit, 0);
  EXPECT_EQ(heartbeat_interval_ns(), 6400000u);
  EXPECT_EQ(heartbeat_fit_result()->slope_fit_quality_q48, 52429u);
  EXPECT_EQ(heartbeat_fit_result()->adaptive_window_width, 0u) << "no window search";
  EXPECT_EQ(heartbeat_fit_result()->adaptive_decay_slope, 0u) << "no slope fit";

  struct Step {
    const char* what;
    uint64_t before_ns;  // 0: as heartbeat_init leaves it
    uint64_t high;       // the samples alternate 0 and this
    uint8_t early_exit;
    uint64_t after_ns;
  } steps[] = {
      {"stable samples after init: 10 ms lengthen to 12.5 ms", 0, 2, 1, 12500000},
      {"stable again", 20000000, 2, 1, 25000000},
      {"lengthening stops at 40 ms", 35000000, 2, 1, 40000000},
      {"a new variance: 10 ms shorten to 8 ms", 10000000, 4, 0, 8000000},
      {"shortening stops at 2.5 ms", 3000000, 8, 0, 2500000},
      {"at the floor, stable", 2500000, 8, 1, 3125000},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.before_ns)
      heartbeat_set_interval_ns(s.before_ns);
    else
      heartbeat_init(62500000, 100);
    uint64_t fits = heartbeat_fit_count();
    queue_alternating(1000 - static_cast<uint32_t>(heartbeat_sample_count() % 1000), s.high);
    take_all();
    EXPECT_EQ(heartbeat_fit_count(), fits + 1);
    EXPECT_EQ(heartbeat_fit_result()->early_exit, s.early_exit);
    EXPECT_EQ(heartbeat_interval_ns(), s.after_ns);
  }
}

}  // namespace
