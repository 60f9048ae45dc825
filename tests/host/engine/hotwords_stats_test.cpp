// The hot-words cache's statistics: the Q16 helpers, latency summaries, the
// speedup estimate, the (dormant) cached lookup and the two reports, whose
// figures must stay finite whatever the counts.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/heat.h"
#include "engine/hotwords_stats.h"
#include "fakes/fake_mmio.h"
#include "fixtures/vm_session.h"
#include "forth/dictionary_index.h"

namespace {

using vmtest::Session;

// Goes through hotwords_stats_reset so that a test never depends on what a plain declaration
// leaves in the fields.
HotWordsStats fresh() {
  HotWordsStats s;
  hotwords_stats_reset(&s);
  return s;
}

// Runs one report and returns the console text it produced. The serial console is started before
// the fake UART is cleared, so output sent before the call to print cannot end up in the result.
// The printer is a plain function pointer, so a lambda passed here must not capture anything.
std::string captured(void (*print)(const HotWordsStats*, const HotWordsStats*), const HotWordsStats* a,
                     const HotWordsStats* b) {
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
  fake::uart_clear();
  print(a, b);
  return vmtest::normalise(fake::uart_output());
}

// The cache report takes one record while captured() expects a printer of two, so the lambda drops
// the second pointer and nullptr fills its place.
std::string cache_report(const HotWordsStats* s) {
  return captured([](const HotWordsStats* a, const HotWordsStats*) { hotwords_cache_report(a); }, s, nullptr);
}

TEST(Q16Helpers, SquareRootExponentialAndErrorFunction) {
  struct Sqrt {
    int64_t a, want, tolerance;
  };
  // Arguments and results are Q16, where 65536 is 1.0: 262144 is 4.0 and its root 131072 is 2.0.
  // The raw value 1 is 1/65536, whose root 1/256 is 256 raw. A negative argument gives 0, and 1 <<
  // 48 checks that a large argument survives the scaling.
  const Sqrt roots[] = {{262144, 131072, 1}, {65536, 65536, 0},     {131072, 92681, 1}, {-5, 0, 0},
                        {0, 0, 0},          {16384, 32768, 1},      {1, 256, 1},        {655360000, 6553600, 1},
                        {1ll << 48, 1ll << 32, 1}};
  for (const Sqrt& r : roots) EXPECT_NEAR(q16_sqrt(r.a), r.want, r.tolerance) << "sqrt " << r.a;

  EXPECT_EQ(q16_exp(0), 65536);
  // e is 2.71828, times 65536 about 178145. The tolerances are in raw units, except for e^5 below,
  // where the error allowed is relative (1e-4).
  EXPECT_NEAR(q16_exp(65536), 178145, 4);
  EXPECT_NEAR(q16_exp(-65536), 24109, 2);
  EXPECT_NEAR(q16_exp(5 * 65536), std::exp(5.0) * 65536, std::exp(5.0) * 65536 * 1e-4);
  // Past 20.0 (0x140000) the result is the fixed value 0x1000000. The next line checks the same
  // limit a single unit above it.
  EXPECT_EQ(q16_exp(21 * 65536), 0x1000000);
  EXPECT_EQ(q16_exp(0x140000 + 1), 0x1000000);
  EXPECT_EQ(q16_exp(-0x640000 - 1), 0);
  EXPECT_EQ(q16_exp(-0x640000), 0) << "e^-100 is below one unit";
  // INT64_MIN has no positive counterpart, so the range has to be tested before any negation.
  EXPECT_EQ(q16_exp(INT64_MIN), 0);

  EXPECT_EQ(q16_erf(0), 0);
  // erf(3) is about 0.99998, or 65534.6 raw. The two bounds allow a small error but no result
  // above 1.0.
  EXPECT_GE(q16_erf(3 * 65536), 65530);
  EXPECT_LE(q16_erf(3 * 65536), 65536);
  EXPECT_NEAR(q16_erf(65536), 0.8427 * 65536, 0.005 * 65536);
  EXPECT_NEAR(q16_erf(32768), 0.5205 * 65536, 0.005 * 65536);
  // The extremes must land exactly on 1.0 and -1.0, without squaring or negating the argument on
  // the way, as either would overflow.
  EXPECT_EQ(q16_erf(INT64_MAX), 65536);
  EXPECT_EQ(q16_erf(INT64_MIN), -65536);
  int64_t last = 0;
  // The step of 997 is odd, so the 263 sample points fall on changing fractional parts rather than
  // on round Q16 values. Each point is checked for odd symmetry and for not falling below the
  // previous one; equal neighbours are accepted.
  for (int64_t x = 1; x <= 4 * 65536; x += 997) {
    int64_t y = q16_erf(x);
    EXPECT_EQ(q16_erf(-x), -y) << "odd at " << x;
    EXPECT_GE(y, last) << "rises at " << x;
    last = y;
  }
  EXPECT_DOUBLE_EQ(hotwords_q_to_double(98304), 1.5);
}

TEST(LatencySummary, MeansSpreadsAndIntervals) {
  // Four samples of 10 ns: no spread, both intervals [10, 10].
  HotWordsStats s = fresh();
  for (int i = 0; i < 4; i++) hotwords_stats_record_hit(&s, 10);
  LatencySummary a = hotwords_hit_summary(&s);
  EXPECT_EQ(a.n, 4u);
  EXPECT_EQ(a.mean, 10 * 65536);
  EXPECT_EQ(a.std_dev, 0);
  // The midrange is in whole nanoseconds, unlike the mean and the interval bounds, which are Q16.
  // Hence 10 here and 10 * 65536 there.
  EXPECT_EQ(a.midrange, 10);
  EXPECT_EQ(a.ci95_low, 10 * 65536);
  EXPECT_EQ(a.ci95_high, 10 * 65536);
  EXPECT_EQ(a.ci99_low, 10 * 65536);
  EXPECT_EQ(a.ci99_high, 10 * 65536);

  // 10, 20, 30, 40: mean 25, variance 125, se = sd / 2.
  HotWordsStats t = fresh();
  // The squares sum to 3000, so the variance is 3000 / 4 - 25 * 25 = 125. It divides by n, not by
  // n - 1.
  for (int v : {10, 20, 30, 40}) hotwords_stats_record_bucket(&t, static_cast<uint64_t>(v));
  LatencySummary b = hotwords_bucket_summary(&t);
  EXPECT_EQ(b.mean, 25 * 65536);
  EXPECT_NEAR(b.std_dev, std::sqrt(125.0) * 65536, 2);
  EXPECT_EQ(b.midrange, 25);
  // The standard error is sd / sqrt(n) with n = 4, about 5.59. The 95% interval is then roughly
  // 14.04 to 35.96, and the upper 99% bound about 39.41.
  double se = std::sqrt(125.0) / 2;
  EXPECT_NEAR(hotwords_q_to_double(b.ci95_low), 25 - 1.9597 * se, 1e-3);
  EXPECT_NEAR(hotwords_q_to_double(b.ci95_high), 25 + 1.9597 * se, 1e-3);
  EXPECT_NEAR(hotwords_q_to_double(b.ci99_high), 25 + 2.577 * se, 1e-3);

  // A wide spread floors both low bounds at 0.
  HotWordsStats u = fresh();
  // Mean 25 and variance 10000 / 4 - 625 = 1875 give a standard error of about 21.65. Without the
  // floor the 95% bound would be near -17.4, which no latency can be.
  for (int v : {0, 0, 0, 100}) hotwords_stats_record_hit(&u, static_cast<uint64_t>(v));
  LatencySummary c = hotwords_hit_summary(&u);
  EXPECT_EQ(c.ci95_low, 0);
  EXPECT_EQ(c.ci99_low, 0);
  EXPECT_GT(c.ci95_high, c.mean);

  // No samples, no record: zeros.
  LatencySummary z = hotwords_hit_summary(nullptr);
  EXPECT_EQ(z.n, 0u);
  EXPECT_EQ(z.mean, 0);
  HotWordsStats empty = fresh();
  // An empty record must not divide by its sample count of 0.
  EXPECT_EQ(hotwords_bucket_summary(&empty).ci95_high, 0);

  // A huge latency saturates the sums instead of wrapping them (the
  // sanitizer would stop a signed overflow).
  HotWordsStats h = fresh();
  // The square of 10^12 is 10^24, far above INT64_MAX (about 9.2 * 10^18), so the first sample
  // alone fills the sum of squares. The second, ~0ull, does not even fit a signed 64-bit value.
  hotwords_stats_record_hit(&h, 1000000000000ull);
  hotwords_stats_record_hit(&h, ~0ull);
  LatencySummary big = hotwords_hit_summary(&h);
  EXPECT_EQ(h.hit_sumsq, INT64_MAX);
  // Once the sums are saturated the figures carry no exact meaning, so only their sign and order
  // are checked.
  EXPECT_GE(big.std_dev, 0);
  EXPECT_GE(big.ci95_high, big.ci95_low);
}

TEST(SpeedupEstimate, PointIntervalAndProbabilities) {
  HotWordsStats none = fresh();
  SpeedupEstimate e = hotwords_speedup_estimate(&none);
  // Without samples the estimate is neutral: a ratio of 1.0 with a lower bound and a probability
  // of 0. A null record gives the same point.
  EXPECT_EQ(e.point, 65536);
  EXPECT_EQ(e.ci95_low, 0);
  EXPECT_EQ(e.p_above_1_1, 0);
  EXPECT_EQ(hotwords_speedup_estimate(nullptr).point, 65536);

  // No spread: the probabilities are certain either way.
  HotWordsStats s = fresh();
  for (int i = 0; i < 4; i++) {
    hotwords_stats_record_hit(&s, 10);
    hotwords_stats_record_bucket(&s, 40);
  }
  // The ratio is bucket mean over hit mean, 40 / 10 = 4.0. With zero spread the interval collapses
  // onto the point, and both thresholds, 1.1 and 2.0, lie below it, so each probability is exactly
  // 65536 (1.0).
  e = hotwords_speedup_estimate(&s);
  EXPECT_EQ(e.point, 4 * 65536);
  EXPECT_EQ(e.ci95_low, 4 * 65536);
  EXPECT_EQ(e.ci95_high, 4 * 65536);
  EXPECT_EQ(e.p_above_1_1, 65536);
  EXPECT_EQ(e.p_above_2_0, 65536);
  HotWordsStats same = fresh();
  for (int i = 0; i < 4; i++) {
    hotwords_stats_record_hit(&same, 10);
    hotwords_stats_record_bucket(&same, 10);
  }
  e = hotwords_speedup_estimate(&same);
  EXPECT_EQ(e.point, 65536);
  // A ratio of 1.0 lies below 1.1, so the zero-spread case gives exactly 0 here and not one half.
  EXPECT_EQ(e.p_above_1_1, 0);

  // With spread: ordered probabilities inside [0, 1] and an interval around the point.
  HotWordsStats w = fresh();
  for (int v : {8, 10, 12, 10}) hotwords_stats_record_hit(&w, static_cast<uint64_t>(v));
  for (int v : {15, 30, 20, 35}) hotwords_stats_record_bucket(&w, static_cast<uint64_t>(v));
  e = hotwords_speedup_estimate(&w);
  EXPECT_EQ(e.point, 163840);  // 25 / 10
  EXPECT_LT(e.ci95_low, e.point);
  EXPECT_GT(e.ci95_high, e.point);
  // 32768 is one half. A point of 2.5 above the threshold must put more than half of the
  // probability above it.
  EXPECT_GT(e.p_above_1_1, 32768);
  EXPECT_LE(e.p_above_1_1, 65536);
  // Anything above 2.0 is also above 1.1, so the probability for the lower threshold can never be
  // the smaller one.
  EXPECT_GE(e.p_above_1_1, e.p_above_2_0);
  EXPECT_GT(e.p_above_2_0, 32768) << "2.5 lies above 2.0";

  // A hit mean of 0 counts as one unit, never a division by zero.
  HotWordsStats zero = fresh();
  hotwords_stats_record_hit(&zero, 0);
  hotwords_stats_record_bucket(&zero, 0);
  e = hotwords_speedup_estimate(&zero);
  EXPECT_EQ(e.point, 0);
}

TEST(HotWordsCacheLookup, DisabledIsTheBucketSearchEnabledCountsAndPromotes) {
  Session s;
  VM* vm = s.vm();
  s.run(": HOTW 1 ;");
  DictEntry* hot = s.find("HOTW");
  ASSERT_NE(hot, nullptr);
  // One above the promotion threshold of 50, so that the first counted lookup moves the word into
  // the cache.
  hot->execution_heat = 51;
  HotWordsCache cache;
  hotwords_cache_init(&cache);
  // The caller supplies the bucket, and the disabled and null-cache lookups search it directly. It
  // belongs to the dictionary as it is now and is fetched again after FORGET.
  const DictBucket* bucket = dict_index_bucket(vm, "HOTW", 4);
  EXPECT_EQ(hotwords_cache_lookup(vm, &cache, bucket, "HOTW", 4), hot);
  EXPECT_EQ(cache.stats.lookups, 0u) << "disabled: no statistics";
  EXPECT_EQ(hotwords_cache_lookup(vm, nullptr, bucket, "HOTW", 4), hot);

  hotwords_cache_enable(&cache, 1);
  // The first enabled lookup finds the cache empty, searches the bucket, records one timed sample
  // and then promotes. The identical call further down is answered from the cache.
  EXPECT_EQ(hotwords_cache_lookup(vm, &cache, bucket, "HOTW", 4), hot);
  EXPECT_EQ(cache.stats.bucket_hits, 1u);
  EXPECT_EQ(cache.stats.bucket_samples, 1u);
  EXPECT_EQ(cache.used, 1u) << "heat above 50 promotes";
  EXPECT_EQ(hotwords_cache_lookup(vm, &cache, bucket, "HOTW", 4), hot);
  EXPECT_EQ(cache.stats.cache_hits, 1u);
  EXPECT_EQ(cache.stats.hit_samples, 1u);
  // HOTX has the same length as HOTW but is in neither the cache nor the bucket passed in, so it
  // counts as a miss. That makes three lookups: one bucket hit, one cache hit, one miss.
  EXPECT_EQ(hotwords_cache_lookup(vm, &cache, bucket, "HOTX", 4), nullptr);
  EXPECT_EQ(cache.stats.misses, 1u);
  EXPECT_EQ(cache.stats.lookups, 3u);

  // After FORGET the cached header is no longer the VM's: it is passed over.
  EXPECT_FALSE(s.run("FORGET HOTW").error);
  bucket = dict_index_bucket(vm, "HOTW", 4);
  EXPECT_EQ(hotwords_cache_lookup(vm, &cache, bucket, "HOTW", 4), nullptr);
  EXPECT_EQ(cache.stats.cache_hits, 1u);
  // The stale header yields neither a hit nor a result. The search goes on to the bucket, which no
  // longer holds the word, and ends as the second miss.
  EXPECT_EQ(cache.stats.misses, 2u);
}

TEST(HotWordsReports, FreshStatisticsAndFiguresWithoutNaN) {
  HotWordsStats s = fresh();
  const std::string frame =
      "\n╔════════════════════════════════════════════════════════════════╗\n"
      "║      Hot-Words Cache Statistics (64-bit Fixed-Point Q48.16)    ║\n"
      "╚════════════════════════════════════════════════════════════════╝\n\n";
  EXPECT_EQ(cache_report(&s), frame + "No lookups performed.\n");
  EXPECT_EQ(cache_report(nullptr), frame + "No lookups performed.\n");

  // Hits that took 0 ns: the speedup line divides by a zero mean.
  s.cache_hits = 2;
  // The counters are set by hand because recording a latency changes only the sample figures. The
  // total of 4 and the percentages come from these counters (2 + 1 + 1), the averages from the
  // recorded samples.
  s.bucket_hits = 1;
  s.misses = 1;
  hotwords_stats_record_hit(&s, 0);
  hotwords_stats_record_hit(&s, 0);
  hotwords_stats_record_bucket(&s, 30);
  s.promotions = 3;
  std::string r = cache_report(&s);
  for (const char* line : {"  Total:         4\n", "  Cache hits:    2 (50.00%)\n", "  Misses:        1 (25.00%)\n",
                           "  Cache Hits (2 samples):\n", "    Avg:  0.000 ns\n", "  Bucket Searches (1 samples):\n",
                           "    Max:  30.000 ns\n", "  Speedup:        0.00× (bucket vs cache)\n",
                           "  Promotions:    3\n",
                           "\n════════════════════════════════════════════════════════════════\n\n"})
    EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
  // The search covers the whole report, so a label containing "nan" or "inf" in lower case would
  // fail these two checks as well.
  EXPECT_EQ(r.find("nan"), std::string::npos) << r;
  EXPECT_EQ(r.find("inf"), std::string::npos) << r;
}

TEST(HotWordsReports, BayesianReportWithEmptyAndFilledStatistics) {
  HotWordsStats with = fresh(), base = fresh();
  auto report = [](const HotWordsStats* a, const HotWordsStats* b) { hotwords_bayesian_report(a, b); };
  // If either record is null the report prints nothing at all, not even its heading.
  EXPECT_EQ(captured(report, nullptr, &base), "");
  EXPECT_EQ(captured(report, &with, nullptr), "");

  // Nothing recorded: the weighted mean has no weight and the baseline mean is
  // 0, so every figure of the last block is 0.
  std::string r = captured(report, &with, &base);
  for (const char* line : {"║         Bayesian Performance Analysis: Cache Impact            ║\n",
                           "Cache Hits (N=0):\n", "  Baseline (all bucket):  0.00 ns/lookup\n",
                           "  With cache:             0.00 ns/lookup\n", "  Overall Speedup:        0.00×\n",
                           "  Time Saved per Lookup:  0.00 ns (0.0%)\n", "  Total Lookups:          0\n",
                           "  Cache Hits:             0 (0.0%)\n"})
    EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
  EXPECT_EQ(r.find("nan"), std::string::npos) << r;
  EXPECT_EQ(r.find("inf"), std::string::npos) << r;

  // Filled: hits of 10 ns, bucket searches of 40 ns, a baseline of 40 ns.
  for (int i = 0; i < 4; i++) {
    hotwords_stats_record_hit(&with, 10);
    hotwords_stats_record_bucket(&with, 40);
    hotwords_stats_record_bucket(&base, 40);
  }
  // The overall mean is weighted by these counters, not by the sample counts: (3 * 10 + 1 * 40) /
  // 4 = 17.5 ns. Weighting by the 4 + 4 samples would give 25. Against the baseline of 40 that is
  // 40 / 17.5 = 2.29 and a saving of 22.5 ns, or 56.3%.
  with.cache_hits = 3;
  with.bucket_hits = 1;
  base.bucket_hits = 4;
  r = captured(report, &with, &base);
  std::string rule;
  // The rule character takes several bytes in UTF-8, so it is appended as a string 65 times; the
  // count-and-char constructor of std::string could not build it.
  for (int i = 0; i < 65; i++) rule += "─";
  for (std::string line : {std::string("WITH CACHE ENABLED:\n") + rule + "\n", std::string("Cache Hits (N=4):\n"),
                           std::string("  Mean:           10.00 ns\n"),
                           std::string("  95% Credible:   [10.00, 10.00] ns\n"),
                           std::string("All Lookups (N=4):\n"), std::string("  Point Estimate:         4.00×\n"),
                           std::string("  P(Speedup > 2.0×):      100.0%  (significant speedup)\n"),
                           std::string("  Cache Hits:             3 (75.0%)\n"),
                           std::string("  Baseline (all bucket):  40.00 ns/lookup\n"),
                           std::string("  With cache:             17.50 ns/lookup\n"),
                           std::string("  Overall Speedup:        2.29×\n"),
                           std::string("  Time Saved per Lookup:  22.50 ns (56.3%)\n")})
    EXPECT_NE(r.find(line), std::string::npos) << line << "\n" << r;
}

}  // namespace
