// Fixed-point inference for the heartbeat and the nodes: the Q48.16
// arithmetic against the shared routines and the reals, the signed logarithm
// below 1.0, the statistics, the chunk bound of the window search and the
// early exit of a run.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "drevalcore/math/q48.h"
#include "drevalcore/math/v4_infer.h"

namespace {

// Checks the fixed-point inference from the bottom up: arithmetic first, then the statistics, then
// whole runs. Expected values come from the shared q48 routines, the floating-point library or
// hand-worked integers, with 65536 standing for 1.0 in Q48.16. Samples for the window and run
// tests come mostly from alternating(), whose variance is easy to predict. An InferResult carries
// the last full variance from one v4_infer_run to the next, so the order of the run calls matters.
double real(int64_t q) { return static_cast<double>(q) / 65536.0; }

// Even indexes get low and odd ones high, so for even n the variance is ((high - low) / 2)
// squared: 0 and 200 give 10000.
std::vector<uint64_t> alternating(uint32_t n, uint64_t low, uint64_t high) {
  std::vector<uint64_t> s(n);
  for (uint32_t i = 0; i < n; i++) s[i] = (i % 2) ? high : low;
  return s;
}

TEST(V4Infer, MultiplyAndDivideMatchTheSharedRoutines) {
  const uint64_t values[] = {0,          1,          0xFFFF,     0x10000,           0x18000,
                             0x12345678, 1ull << 40, 3ull << 39, 0xFFFFFFFFFFFFull, ~0ull,
                             0x8000000000000001ull};
  for (uint64_t a : values)
    for (uint64_t b : values) {
      EXPECT_EQ(v4_q48_mul(a, b), q48_mul(a, b)) << a << " * " << b;
      EXPECT_EQ(v4_q48_div(a, b), q48_div(a, b)) << a << " / " << b;
    }
  EXPECT_EQ(v4_q48_div(5, 0), 0u);
  EXPECT_EQ(v4_q48_div(1ull << 48, 1), ~0ull);
  EXPECT_EQ(v4_q48_div((1ull << 48) - 1, 1ull << 16), (1ull << 48) - 1);
}

TEST(V4Infer, ExpOfBothSigns) {
  struct Case {
    int64_t x;
    uint64_t expected;
  } cases[] = {
      {0, 65536},
      {65536, 178142},  // the series' value of e
      {-65536, 24109},  // 1.0 divided by that series value
      {0x100000, ~0ull},
      {-0x100000, 0},
  };
  // For -65536 the quotient 2^32 / 178142 is about 24109.8 and is truncated; at 16.0 the result
  // saturates, and at -16.0 it is 0.
  for (const Case& c : cases) EXPECT_EQ(v4_q48_exp(c.x), c.expected) << c.x;
  EXPECT_EQ(v4_q48_exp(0x10000), q48_exp(0x10000));
  EXPECT_NE(v4_q48_exp(0xFFFFF), ~0ull) << "the last input served";
  for (int64_t x : {-0x30000, -0x8000, 0x8000, 0x28000})
    EXPECT_NEAR(static_cast<double>(v4_q48_exp(x)) / 65536.0, std::exp(real(x)), 0.002) << x;
}

TEST(V4Infer, LnIsSignedBelowOne) {
  EXPECT_EQ(v4_q48_ln(0), 0);
  EXPECT_EQ(v4_q48_ln(65536), 0);
  EXPECT_EQ(v4_q48_ln(32768), -45426) << "0.5: the mantissa's 0 and minus ln 2";
  EXPECT_EQ(v4_q48_ln(16384), -2 * 45426);
  EXPECT_EQ(v4_q48_ln(131072), 45426);
  EXPECT_EQ(v4_q48_ln(1), -16 * 45426) << "the smallest input: 2^-16";
  for (uint64_t x : {3ull, 1000ull, 20000ull, 50000ull, 65535ull, 65537ull, 100000ull, 178145ull, 1ull << 30,
                     0xFFFFFFFFFFFFull, ~0ull}) {
    double expected = std::log(static_cast<double>(x) / 65536.0);
    EXPECT_NEAR(real(v4_q48_ln(x)), expected, 0.002) << x;
    // q48_ln returns 0 for everything below 1.0, so the two routines can be compared from 65536
    // up.
    if (x >= 65536) {
      EXPECT_NEAR(static_cast<double>(v4_q48_ln(x)), static_cast<double>(q48_ln(x)), 2.0) << x;
    }
  }
}

TEST(V4Infer, VarianceAndMedian) {
  const uint64_t flat[] = {5, 5, 5, 5};
  EXPECT_EQ(v4_infer_variance(flat, 4), 0u);
  const uint64_t pair[] = {0, 2};
  EXPECT_EQ(v4_infer_variance(pair, 2), 65536u) << "mean 1.0, variance 1.0";
  EXPECT_EQ(v4_infer_variance(pair, 0), 0u);
  std::vector<uint64_t> steps = {1, 2, 3, 4, 5};
  // Squared deviations from the mean 3 are 4, 1, 0, 1 and 4; their sum 10 is divided by n = 5, not
  // by n - 1.
  EXPECT_EQ(v4_infer_variance(steps.data(), 5), 2u * 65536);

  EXPECT_EQ(v4_infer_median(nullptr, 0), 0u);
  const uint64_t one[] = {42};
  EXPECT_EQ(v4_infer_median(one, 1), 42u);
  const uint64_t three[] = {9, 1, 5};
  EXPECT_EQ(v4_infer_median(three, 3), 5u);
  const uint64_t four[] = {4, 3, 2, 1};
  EXPECT_EQ(v4_infer_median(four, 4), 3u) << "index n / 2 of the sorted copy";
  std::vector<uint64_t> many(20);
  for (uint32_t i = 0; i < 20; i++) many[i] = 100 - i;  // the last four lie outside the copy
  // Sorted, the copy runs 85..100 and index 8 holds 93; over all 20 values index 10 would give 91.
  EXPECT_EQ(v4_infer_median(many.data(), 20), 93u) << "only the first 16 values (100..85) are looked at";
}

TEST(V4Infer, DispersionOfEqualChunksIsZeroAndLooksAtSixteen) {
  const uint64_t same[] = {65536, 65536, 65536};
  EXPECT_EQ(v4_infer_dispersion(same, 3, 256), 0u);
  EXPECT_EQ(v4_infer_dispersion(same, 1, 256), 0u);
  std::vector<uint64_t> many(20, 65536);
  for (uint32_t i = 16; i < 20; i++) many[i] = 1000 * 65536;
  EXPECT_EQ(v4_infer_dispersion(many.data(), 20, 256), 0u) << "the four odd values lie past the sixteenth";
}

TEST(V4Infer, WindowWidthSearch) {
  EXPECT_EQ(v4_infer_window_width(nullptr, 0), 2048u);
  std::vector<uint64_t> s600 = alternating(600, 0, 2);
  // 600 samples hold two full chunks of 256, too few for the search, so the sample count itself
  // comes back; 900 hold three.
  EXPECT_EQ(v4_infer_window_width(s600.data(), 600), 600u) << "2 chunks of 256 are skipped: the limit";
  std::vector<uint64_t> s900 = alternating(900, 0, 2);
  EXPECT_EQ(v4_infer_window_width(s900.data(), 900), 256u) << "3 equal chunks";

  // 5000 samples: only the first 16 chunks of 256 (4096 samples) are looked
  // at, so where the odd samples lie decides.
  std::vector<uint64_t> even_first = alternating(5000, 0, 2);
  for (uint32_t i = 4096; i < 5000; i++) even_first[i] = (i % 2) ? 1000 : 0;
  EXPECT_EQ(v4_infer_window_width(even_first.data(), 5000), 256u) << "the odd tail is never looked at";
  std::vector<uint64_t> odd_first(5000);
  // Rotating by 4096 moves the 904 odd samples to the front, so the first three chunks have a
  // variance of 250000 and those after the fourth have 1.
  for (uint32_t i = 0; i < 5000; i++) odd_first[i] = even_first[(i + 4096) % 5000];
  EXPECT_NE(v4_infer_window_width(odd_first.data(), 5000), 256u) << "the same samples, the odd ones in front";
}

TEST(V4Infer, DecaySlopeCountsSamplesBelowOne) {
  // Halving samples: ln falls by ln 2 per sample, above and below 1.0 alike.
  std::vector<uint64_t> above, below, across;
  for (uint32_t i = 0; i < 8; i++) {
    above.push_back((1ull << 30) >> i);
    below.push_back(32768u >> i);
    // Starts at 8.0 and ends at 1/16, crossing 1.0 at i = 3; a logarithm held at 0 below 1.0 would
    // flatten the second half.
    across.push_back((1ull << 19) >> i);
  }
  for (auto* s : {&above, &below, &across}) EXPECT_NEAR(static_cast<double>(v4_infer_decay_slope(s->data(), 8)), 45426.0, 30.0);
  const uint64_t zeros[] = {0, 0, 0};
  EXPECT_EQ(v4_infer_decay_slope(zeros, 3), 0u);
  EXPECT_EQ(v4_infer_decay_slope(zeros, 1), 0u);
}

TEST(V4Infer, RunKeepsResultsOnEarlyExitAndFollowsItsWishes) {
  InferResult r{};
  // Marker values: a run that exits early, or is not asked for a result, must leave them as they
  // are.
  r.adaptive_window_width = 7;
  r.adaptive_decay_slope = 8;
  const uint64_t one[] = {3};
  v4_infer_run(one, 1, 1, 1, &r);
  EXPECT_EQ(r.early_exit, 1);
  EXPECT_EQ(r.adaptive_window_width, 7u);
  EXPECT_EQ(r.adaptive_decay_slope, 8u);
  EXPECT_EQ(r.window_variance_q48, 0u);
  v4_infer_run(nullptr, 10, 1, 1, &r);
  EXPECT_EQ(r.early_exit, 1);

  std::vector<uint64_t> s = alternating(900, 0, 2);
  v4_infer_run(s.data(), 900, 0, 0, &r);
  EXPECT_EQ(r.early_exit, 0);
  EXPECT_EQ(r.window_variance_q48, 65536u);
  EXPECT_EQ(r.slope_fit_quality_q48, 52429u);
  EXPECT_EQ(r.adaptive_window_width, 7u) << "no window wished";
  EXPECT_EQ(r.adaptive_decay_slope, 8u) << "no slope wished";

  // Both results are wished for now, but the stability check wins, so the width stays 7 although
  // these samples would give 256.
  v4_infer_run(s.data(), 900, 1, 1, &r);
  EXPECT_EQ(r.early_exit, 1) << "the same variance again";
  EXPECT_EQ(r.adaptive_window_width, 7u);

  // Within 5 % is stable; more is a full run.
  std::vector<uint64_t> base = alternating(900, 0, 200);
  std::vector<uint64_t> near = base;
  near[0] = 1;
  std::vector<uint64_t> widest = alternating(900, 0, 220);
  InferResult q{};
  v4_infer_run(base.data(), 900, 0, 0, &q);
  uint64_t kept = q.window_variance_q48;
  ASSERT_EQ(kept, 10000u * 65536);
  uint64_t v = v4_infer_variance(near.data(), 900);
  // Rules out equality, so the early exit below comes from the 5 % rule. Setting near[0] to 1
  // lowers the variance by about 0.22, so kept - v does not wrap.
  ASSERT_NE(v, kept);
  ASSERT_LE(v4_q48_div(kept - v, kept), V4_INFER_STABLE_MAX);
  v4_infer_run(near.data(), 900, 0, 0, &q);
  EXPECT_EQ(q.early_exit, 1);
  // Since the baseline stays put, small drifts add up against it and bring a full run once they
  // pass 5 %.
  EXPECT_EQ(q.window_variance_q48, kept) << "an early exit keeps the last full variance";
  // r, unlike q, still holds the variance 1.0 of the 0 and 2 samples, so 12100.0 is far past 5 %.
  v4_infer_run(widest.data(), 900, 1, 1, &r);
  EXPECT_EQ(r.early_exit, 0);
  EXPECT_EQ(r.window_variance_q48, v4_infer_variance(widest.data(), 900));
  EXPECT_EQ(r.adaptive_window_width, 256u);
  EXPECT_EQ(r.adaptive_decay_slope, v4_infer_decay_slope(widest.data(), 900));
}

}  // namespace
