// The inference engine's statistics, its runs over a VM's rolling window, the
// inference step that adopts the results and retunes the VM tick (and Hera's
// heartbeat interval), and the inference words with their array check.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "drevalcore/math/q48.h"
#include "engine/engine_state.h"
#include "engine/heartbeat.h"
#include "engine/inference.h"
#include "engine/rolling_window.h"
#include "fakes/fake_mmio.h"
#include "fixtures/vm_session.h"

namespace {

using vmtest::Session;

uint64_t variance(std::vector<uint64_t> v) { return infer_variance(v.data(), v.size()); }

// The least-squares slope of ln(heat / 65536) per sample, in doubles, as Q48.16.
double ls_slope(const std::vector<uint64_t>& v) {
  // Sums for the closed-form fit: indices, logarithms, their products and squared indices. The
  // last line needs at least two samples, since one makes its denominator 0.
  double n = static_cast<double>(v.size()), si = 0, sl = 0, sil = 0, sii = 0;
  for (size_t i = 0; i < v.size(); i++) {
    // A heat below 65536 contributes a logarithm of 0 but still counts in n and in the index sums,
    // the rule the fixed-point version is held to.
    double l = v[i] >= 65536 ? std::log(static_cast<double>(v[i]) / 65536.0) : 0.0;
    si += static_cast<double>(i);
    sl += l;
    sil += static_cast<double>(i) * l;
    sii += static_cast<double>(i) * static_cast<double>(i);
  }
  // The sign is dropped, so rising and falling heat at the same rate compare equal. The factor
  // 65536 brings the result to the scale of infer_decay_slope.
  return std::fabs((n * sil - si * sl) / (n * sii - si * si)) * 65536.0;
}

// The statistics' scratch arrays come from the kernel heap.
struct InferStatistics : ::testing::Test {
  void SetUp() override { vmtest::ensure_kernel_heap(); }
};

TEST_F(InferStatistics, VarianceOfSmallSamples) {
  EXPECT_EQ(variance({5, 5, 5, 5}), 0u);
  // Plain integers go in and Q48.16 comes out: the mean is 1, both deviations are 1, so the
  // variance is 1.0, which is 65536.
  EXPECT_EQ(variance({0, 2}), 65536u);
  EXPECT_EQ(variance({1, 2, 3, 4, 5}), 2u * 65536u);  // population variance of 1..5
  EXPECT_EQ(infer_variance(nullptr, 0), 0u);
  EXPECT_EQ(variance({7}), 0u);
}

TEST_F(InferStatistics, MedianAndMeanOfIntegerParts) {
  std::vector<uint64_t> odd{3, 1, 2}, even{4, 1, 3, 2};
  EXPECT_EQ(infer_median(odd.data(), odd.size()), 2u);
  EXPECT_EQ(infer_median(even.data(), even.size()), 3u);  // index n / 2 of the sorted copy
  EXPECT_EQ(infer_median(odd.data(), 0), 0u);
  // Only the first n elements count. With n = 1 the result is the leading 3, not the smallest or
  // middle value of the whole array.
  EXPECT_EQ(infer_median(odd.data(), 1), 3u);
  // The values are about 1.61 and 3.00002. Their integer parts 1 and 3 average to exactly 2.0,
  // where a mean with fractions would be about 2.31.
  std::vector<uint64_t> q{65536 + 40000, 3 * 65536 + 1};  // fractions are dropped before the mean
  EXPECT_EQ(infer_mean_q(q.data(), q.size()), 2u * 65536u);
  EXPECT_EQ(infer_mean_q(q.data(), 0), 0u);
  EXPECT_EQ(q48_from_double(6.5), INFER_WINDOW_THRESHOLD);
  // The fixed-point type is unsigned, so a negative input is clamped to 0 instead of wrapping to a
  // huge value.
  EXPECT_EQ(q48_from_double(-1.0), 0u);
  EXPECT_DOUBLE_EQ(q48_to_double(98304), 1.5);
}

TEST_F(InferStatistics, WindowSearch) {
  std::vector<uint64_t> short300(300, 9);
  EXPECT_EQ(infer_window_search(short300.data(), 300, 0), 300u) << "fewer than 3 blocks of 256: the limit";
  // With no data at all the answer is a default of 2048, not a limit taken from the length 0.
  EXPECT_EQ(infer_window_search(nullptr, 0, 0), 2048u);
  // Equal blocks have no dispersion: the first block size qualifies.
  std::vector<uint64_t> flat(1024, 42);
  EXPECT_EQ(infer_window_search(flat.data(), flat.size(), 0), 256u);
  std::vector<uint64_t> steps;
  // Each block alternates 10k and 10k + 1. The levels climb from block to block, yet the variance
  // inside each block is the same 0.25, so the smallest size still qualifies: it is the spread
  // that is compared, not the level.
  for (uint64_t k = 0; k < 4; k++)
    for (int i = 0; i < 256; i++) steps.push_back(10 * k + static_cast<uint64_t>(i % 2));
  EXPECT_EQ(infer_window_search(steps.data(), steps.size(), 0), 256u);
  // Blocks whose variances differ wildly qualify nowhere: the limit, at most 4096.
  std::vector<uint64_t> spread;
  // Twenty blocks make 5120 samples, more than the largest window. Every third block is all zeros,
  // while the others alternate 0 and 1000k, a variance of (500k)^2 that keeps growing. Only the
  // range of the result is asserted.
  for (uint64_t k = 0; k < 20; k++)
    for (int i = 0; i < 256; i++) spread.push_back(i % 2 ? 0 : (k % 3 == 0 ? 0 : k * 1000));
  uint32_t w = infer_window_search(spread.data(), spread.size(), 0);
  EXPECT_GE(w, 256u);
  EXPECT_LE(w, 4096u);
}

TEST_F(InferStatistics, DecaySlopeOfLogHeat) {
  // ln(heat) rising by ln 2 per sample: the slope is ln 2 (45426 in Q48.16).
  std::vector<uint64_t> doubling{65536, 131072, 262144, 524288};
  // The logarithms are 0, ln 2, 2 ln 2 and 3 ln 2, one step per index. ln 2 is 0.693147, times
  // 65536 about 45426.
  uint64_t ln2 = infer_decay_slope(doubling.data(), doubling.size());
  EXPECT_NEAR(static_cast<double>(ln2), 45426.0, 8.0);
  // An uneven trajectory against the slope computed in doubles.
  std::vector<uint64_t> uneven{70000, 0, 300000, 90000, 5000000, 1000, 2000000, 800000};
  // The allowance of 16 raw units is about 0.00024, room for the rounding of the fixed-point
  // logarithm. The data includes a zero and a heat below 65536, so the reference and the engine
  // must treat both alike.
  EXPECT_NEAR(static_cast<double>(infer_decay_slope(uneven.data(), uneven.size())), ls_slope(uneven), 16.0);
  // Falling at the same rate has the same magnitude.
  std::vector<uint64_t> halving(doubling.rbegin(), doubling.rend());
  EXPECT_NEAR(static_cast<double>(infer_decay_slope(halving.data(), halving.size())), 45426.0, 8.0);
  // Heats below 65536 stand for values below 1.0, whose logarithm is 0.
  std::vector<uint64_t> small{10, 50, 900, 65535};
  EXPECT_EQ(infer_decay_slope(small.data(), small.size()), 0u);
  EXPECT_EQ(infer_decay_slope(doubling.data(), 1), 0u);
  // A zero sample adds nothing but keeps its index.
  std::vector<uint64_t> gap{65536, 0, 262144};
  // The remaining logarithms are 0 at index 0 and 2 ln 2 at index 2, which is ln 2 per step. If
  // the samples were renumbered 0 and 1, the slope would double.
  EXPECT_NEAR(static_cast<double>(infer_decay_slope(gap.data(), gap.size())), 45426.0, 8.0);
}

TEST_F(InferStatistics, FitStabilityAndValidity) {
  // The quality depends on the number of samples alone, which is why no data is passed: 1.0 for a
  // single sample and 0.8 (52429) for two.
  EXPECT_EQ(infer_fit_quality(nullptr, 1), 65536u);
  EXPECT_EQ(infer_fit_quality(nullptr, 2), 52429u);
  EXPECT_EQ(infer_variance_stable(100, 0), 0u) << "nothing is stable before the first full run";
  EXPECT_EQ(infer_variance_stable(65536, 65536), 1u);
  // The limit is 5% of the previous variance: 65536 * 0.05 = 3276.8. A change of 3276 is within it
  // and 3277 is not, in either direction.
  EXPECT_EQ(infer_variance_stable(65536 + 3276, 65536), 1u);
  EXPECT_EQ(infer_variance_stable(65536 + 3277, 65536), 0u);
  EXPECT_EQ(infer_variance_stable(65536 - 3277, 65536), 0u);

  struct Row {
    uint32_t window;
    uint64_t slope, fit;
    uint32_t valid;
  };
  // The accepted ranges are a window of 256 to 4096, a slope of 1 to 6553600 (100.0) and a fit of
  // at most 65536 (1.0). The first two rows sit on the edges. Each refused row but the last breaks
  // a single rule, so a failure points at the check concerned.
  const Row rows[] = {
      {4096, 6553600, 52429, 1}, {256, 1, 65536, 1},  {4097, 100, 52429, 0}, {255, 100, 52429, 0},
      {1024, 0, 52429, 0},       {1024, 6553601, 52429, 0}, {1024, 100, 65537, 0}, {0, 0, 0, 0},
  };
  for (const Row& r : rows) {
    // The fields are filled by position: window, slope, variance, fit, early exit. The formatted
    // text below prints the variance before the slope, so the two orders must not be confused.
    InferenceOutputs o{r.window, r.slope, 0, r.fit, 0};
    EXPECT_EQ(infer_outputs_valid(&o), r.valid) << r.window << " " << r.slope << " " << r.fit;
  }
  EXPECT_EQ(infer_outputs_valid(nullptr), 0u);
  InferenceOutputs o{512, 65536, 131072, 52429, 1};
  // 52429 / 65536 is 0.80000305, hence the final 3. The non-zero early-exit field adds "(cached)".
  EXPECT_STREQ(infer_format_outputs(&o), "window=512 var=2.000000 slope=1.000000 quality=0.800003 (cached)");
  EXPECT_STREQ(infer_format_outputs(nullptr), "(null)");
}

// ---- Runs over a VM's window ------------------------------------------------------

// Words of known heat and a window recording them.
struct Trajectory {
  // Keeps a reference to the session and a pointer to its VM, so the session must outlive this
  // helper.
  explicit Trajectory(Session& s) : s(s), vm(s.vm()) {}
  // Creates a word with no code behind it, since only its id and its heat matter here. The heat is
  // written straight into the header, without the word ever being run.
  int32_t word(const char* name, int64_t heat) {
    DictEntry* e = vm_create_word(vm, name, std::strlen(name), nullptr);
    EXPECT_NE(e, nullptr);
    e->execution_heat = heat;
    return e->word_id;
  }
  // Only the id goes into the window. The heat is looked up in the dictionary when a run collects
  // the samples, so changing a word's heat later also changes what its earlier records count for.
  void record(int32_t id, int times) {
    for (int i = 0; i < times; i++) rolling_window_record(vm->engine.window, static_cast<uint32_t>(id));
  }
  // The flag array is indexed from 0, so L5, which gates the window search, is entry 4, and L6,
  // which gates the slope search, is entry 5.
  void flags(bool l5, bool l6) {
    vm->engine.l8_config->flag[4] = l5;
    vm->engine.l8_config->flag[5] = l6;
  }
  Session& s;
  VM* vm;
};

TEST(InferRun, FullRunThenEarlyExitThenAFullRunAfterDrift) {
  Session s;
  Trajectory t(s);
  t.flags(true, true);
  int32_t a = t.word("IA", 10), b = t.word("IB", 20);
  // Eight records each of heat 10 and 20: the mean is 15, each deviation is 5 and the variance is
  // 25.
  for (int i = 0; i < 8; i++) {
    t.record(a, 1);
    t.record(b, 1);
  }
  // The outputs are also an input, because a run compares its new variance with the one stored
  // here. Starting from 0 forces a full run, as nothing is stable against 0.
  InferenceOutputs out{};
  InferenceInput in{t.vm, t.vm->engine.window};
  infer_run(&in, &out);
  EXPECT_EQ(out.early_exit, 0u);
  EXPECT_EQ(out.window_variance_q48, 25u * 65536u);
  EXPECT_EQ(out.adaptive_window_width, 16u) << "16 samples: fewer than 3 blocks, the limit";
  EXPECT_EQ(out.adaptive_decay_slope, 0u) << "heats below 65536";
  EXPECT_EQ(out.slope_fit_quality_q48, 52429u);

  InferenceOutputs first = out;
  infer_run(&in, &out);
  EXPECT_EQ(out.early_exit, 1u) << "unchanged window";
  EXPECT_EQ(out.window_variance_q48, first.window_variance_q48);
  EXPECT_EQ(out.adaptive_window_width, first.adaptive_window_width);

  // The heats drift by more than 5 % of the variance: a full run again.
  vm_dictionary_entry_by_id(t.vm, b)->execution_heat = 30;
  infer_run(&in, &out);
  EXPECT_EQ(out.early_exit, 0u);
  EXPECT_EQ(out.window_variance_q48, 100u * 65536u);
}

TEST(InferRun, OneSampleOrNoneIsAnEarlyExitThatTouchesNothing) {
  Session s;
  Trajectory t(s);
  // Arbitrary non-zero marks. They must come through both runs unchanged, with only the early-exit
  // flag written.
  InferenceOutputs out{300, 77, 999, 52429, 0};
  InferenceInput in{t.vm, t.vm->engine.window};
  infer_run(&in, &out);
  EXPECT_EQ(out.early_exit, 1u);
  t.record(t.word("IC", 5), 1);
  // Cleared so that the run with one sample has to set the flag itself, rather than inherit it
  // from the run on the empty window.
  out.early_exit = 0;
  infer_run(&in, &out);
  EXPECT_EQ(out.early_exit, 1u);
  EXPECT_EQ(out.adaptive_window_width, 300u);
  EXPECT_EQ(out.adaptive_decay_slope, 77u);
  EXPECT_EQ(out.window_variance_q48, 999u);
  infer_run(nullptr, &out);  // no input, no outputs: nothing happens
  infer_run(&in, nullptr);
}

TEST(InferRun, LearnerFlagsGateTheSearchesAndNoConfigRunsBoth) {
  Session s;
  Trajectory t(s);
  // Doubling heats: a non-zero slope.
  int32_t ids[4] = {t.word("ID0", 65536), t.word("ID1", 131072), t.word("ID2", 262144), t.word("ID3", 524288)};
  for (int32_t id : ids) t.record(id, 1);
  InferenceInput in{t.vm, t.vm->engine.window};

  t.flags(false, false);
  // 300 and 1234 mark fields that must be kept when their search is switched off. The variance of
  // 0 makes this a full run, so keeping them is the work of the flags and not of an early exit.
  InferenceOutputs out{300, 1234, 0, 0, 0};
  infer_run(&in, &out);
  EXPECT_EQ(out.early_exit, 0u);
  EXPECT_EQ(out.adaptive_window_width, 300u) << "L5 off keeps the window";
  EXPECT_EQ(out.adaptive_decay_slope, 1234u) << "L6 off keeps the slope";
  EXPECT_NE(out.window_variance_q48, 0u);
  EXPECT_EQ(out.slope_fit_quality_q48, 52429u);

  t.flags(true, false);
  // Rebuilt before every run: the variance left by the previous one would match and end this run
  // early.
  out = InferenceOutputs{300, 1234, 0, 0, 0};
  infer_run(&in, &out);
  // Four samples are fewer than three blocks of 256, so the search returns the sample count
  // itself. This also shows that the search ran, since 300 would otherwise remain.
  EXPECT_EQ(out.adaptive_window_width, 4u);
  EXPECT_EQ(out.adaptive_decay_slope, 1234u);

  L8Config* cfg = t.vm->engine.l8_config;
  // Without a configuration both searches run, as if both flags were set. The pointer is put back
  // at the end, before the session is destroyed.
  t.vm->engine.l8_config = nullptr;
  out = InferenceOutputs{300, 1234, 0, 0, 0};
  infer_run(&in, &out);
  EXPECT_EQ(out.adaptive_window_width, 4u);
  EXPECT_NEAR(static_cast<double>(out.adaptive_decay_slope), 45426.0, 8.0);
  t.vm->engine.l8_config = cfg;
}

TEST(InferRun, CollectsTheMostRecentLiveSizeOfAWarmWindowOldestFirst) {
  Session s;
  Trajectory t(s);
  int32_t old_id = t.word("IOLD", 1), mid = t.word("IMID", 2), last = t.word("ILAST", 3);
  t.record(old_id, 1000);
  t.record(mid, 24);
  ASSERT_TRUE(rolling_window_warm(t.vm->engine.window));
  // The live size is reduced only after 1024 records have warmed the window. Collection must then
  // take the last 256 of the 1026 records made in total.
  t.vm->engine.window->window_size = 256;
  t.record(last, 1);
  t.record(2000, 1);  // an id without an entry reads as 0
  uint64_t n = 0;
  uint64_t* heats = infer_collect_heats(t.vm->engine.window, t.vm, &n);
  ASSERT_NE(heats, nullptr);
  ASSERT_EQ(n, 256u);
  EXPECT_EQ(heats[0], 1u);
  // Counting back from the newest: one unknown id, one ILAST, 24 IMID, which leaves 256 - 26 = 230
  // IOLD records at indices 0 to 229.
  EXPECT_EQ(heats[229], 1u);
  EXPECT_EQ(heats[230], 2u);
  EXPECT_EQ(heats[253], 2u);
  EXPECT_EQ(heats[254], 3u);
  EXPECT_EQ(heats[255], 0u);
  // The array comes from the kernel heap and belongs to the caller.
  rt::free(heats);
}

// ---- The inference step -----------------------------------------------------------

struct Step : ::testing::Test {
  // The heartbeat interval and the log level live outside the session, so they would carry over
  // from one test to the next unless set here. Both learner flags are on, so a full run performs
  // both searches.
  void SetUp() override {
    heartbeat_set_interval_ns(HEARTBEAT_INTERVAL_NS);
    t.flags(true, true);
    klog_set_level(LOG_INFO);
  }
  void TearDown() override { klog_set_level(LOG_WARN); }
  // 1024 records (the window warms at the last one) alternating two words.
  void volatile_workload() {
    int32_t a = t.word("SA", 10), b = t.word("SB", 20);
    for (int i = 0; i < 512; i++) {
      t.record(a, 1);
      t.record(b, 1);
    }
  }
  std::string logged() { return vmtest::normalise(fake::uart_output()); }
  // The order of these three members matters: the trajectory is built from the session, and the
  // engine reference is taken from the session's VM, so the session has to be constructed first.
  Session s;
  Trajectory t{s};
  VmEngineState& es = s.vm()->engine;
};

TEST_F(Step, AColdWindowDoesNothingAndIsRetriedAtEveryTick) {
  // One record short of the 1024 that warm the window.
  t.record(t.word("SC", 10), 1023);
  es.heat_clock = 1000;
  vm_inference_step(t.vm);
  EXPECT_EQ(es.inference_runs, 0u);
  // The clock stays unstamped when the step gives up on a cold window, and that keeps the step
  // due. Stamping it would put the next attempt off by another 1000 ticks.
  EXPECT_EQ(es.clock_at_inference, 0u);
  EXPECT_EQ(es.inference, nullptr);
  EXPECT_EQ(es.vm_tick_ns, 10000u);
  t.record(t.word("SD", 11), 1);  // the 1024th record warms the window
  vm_tick(t.vm);                  // still due: the step runs now
  EXPECT_EQ(es.inference_runs, 1u);
  // vm_tick moved the heat clock from 1000 to 1001 before the step ran, and the step stamps the
  // clock it sees.
  EXPECT_EQ(es.clock_at_inference, 1001u);
}

TEST_F(Step, AStableWorkloadSlowsTheTickAndHerasHeartbeat) {
  volatile_workload();
  fake::uart_clear();
  vm_inference_step(t.vm);
  ASSERT_NE(es.inference, nullptr);
  EXPECT_EQ(es.inference->early_exit, 0u);
  EXPECT_EQ(es.inference_runs, 1u);
  EXPECT_EQ(es.inference_early_exits, 0u);
  // 10000 * 4 / 5 = 8000. The heartbeat follows at 1000 times the tick, 8000000 ns. The tick is
  // retuned even though validation refuses the outputs, as only the window and the slope depend on
  // that check.
  EXPECT_EQ(es.vm_tick_ns, 8000u) << "a full run: volatile, a fifth faster";
  EXPECT_EQ(heartbeat_interval_ns(), 8000000u);
  // Slope 0 (heats below 65536) is not valid: nothing is adopted.
  EXPECT_NE(logged().find("INFERENCE: Output validation failed, ignoring results\n"), std::string::npos) << logged();
  EXPECT_EQ(es.window->window_size, 4096u);
  EXPECT_EQ(es.decay_slope, 21845u);

  // Put back to the starting value so that the slower tick is easy to follow: 10000 * 5 / 4 =
  // 12500. An early exit counts as a run and also in its own counter.
  es.vm_tick_ns = 10000;
  vm_inference_step(t.vm);
  EXPECT_EQ(es.inference->early_exit, 1u);
  EXPECT_EQ(es.inference_runs, 2u);
  EXPECT_EQ(es.inference_early_exits, 1u);
  EXPECT_EQ(es.vm_tick_ns, 12500u);
  EXPECT_EQ(heartbeat_interval_ns(), 12500000u);
}

TEST_F(Step, TheTickStaysWithinItsBoundsWithoutARateLine) {
  volatile_workload();
  // 2500 is the lower bound: a fifth faster would be 2000, so the tick stays where it is. The rate
  // line reports a change only, but the heartbeat interval is set all the same.
  es.vm_tick_ns = 2500;
  // Debug output is switched on so that the absence of a rate line means it was not written, not
  // that the log level held it back.
  klog_set_level(LOG_DEBUG);
  fake::uart_clear();
  vm_inference_step(t.vm);  // full run: volatile
  EXPECT_EQ(es.vm_tick_ns, 2500u);
  EXPECT_EQ(logged().find("HEARTBEAT[rate]"), std::string::npos) << logged();
  EXPECT_EQ(heartbeat_interval_ns(), 2500000u);

  // The upper bound: a quarter slower would be 50000, and again the tick stays put without a rate
  // line.
  es.vm_tick_ns = 40000;
  fake::uart_clear();
  vm_inference_step(t.vm);  // early exit: stable
  EXPECT_EQ(es.inference->early_exit, 1u);
  EXPECT_EQ(es.vm_tick_ns, 40000u);
  EXPECT_EQ(heartbeat_interval_ns(), 40000000u);
  EXPECT_NE(logged().find("INFERENCE: Early-exit (variance stable <5%), using cached"), std::string::npos)
      << logged();
  EXPECT_EQ(logged().find("HEARTBEAT[rate]"), std::string::npos) << logged();

  // Well inside the bounds, the same stable result does move the tick, 20000 * 5 / 4 = 25000, and
  // now the rate line must appear. This shows that the text searched for above is the one really
  // logged.
  es.vm_tick_ns = 20000;
  fake::uart_clear();
  vm_inference_step(t.vm);
  EXPECT_NE(logged().find("HEARTBEAT[rate]: stable \u2192 slower tick 20000 \u2192 25000 ns"), std::string::npos)
      << logged();
}

TEST_F(Step, AnotherVmChangesOnlyItsOwnTick) {
  volatile_workload();
  // With a different identity the VM no longer drives the shared heartbeat. Its own tick still
  // drops to 8000, which proves that the step ran in full.
  t.vm->identity = VmId{0x1234, 0x5678};
  heartbeat_set_interval_ns(HEARTBEAT_INTERVAL_NS);
  vm_inference_step(t.vm);
  EXPECT_EQ(es.vm_tick_ns, 8000u);
  EXPECT_EQ(heartbeat_interval_ns(), HEARTBEAT_INTERVAL_NS);
}

TEST_F(Step, AValidRunIsAdoptedAndTheNextStepIsDueExactly1000TicksLater) {
  // Four words of doubling heat, 256 records each: every block of 256 is
  // flat (window 256) and ln(heat) rises by ln 2 per 256 samples.
  const int64_t heats[4] = {65536, 131072, 262144, 524288};
  const char* names[4] = {"SV0", "SV1", "SV2", "SV3"};
  std::vector<uint64_t> trajectory;
  for (int k = 0; k < 4; k++) {
    // Four times 256 records make exactly the 1024 that warm the window. The vector built
    // alongside repeats the same heats in the same order, so the expected slope can be computed
    // independently.
    t.record(t.word(names[k], heats[k]), 256);
    trajectory.insert(trajectory.end(), 256, static_cast<uint64_t>(heats[k]));
  }
  // A dictionary with known stale words and total heat for the snapshot fields.
  t.word("ST1", 3);
  t.word("ST2", 9);
  uint64_t stale = 0, total = 0, entries = 0;
  // Walks the whole dictionary from the newest entry along the links, and only after the last word
  // has been created, so that the three expected figures match what the step will see.
  for (DictEntry* e = t.vm->latest; e; e = e->link, entries++) {
    if (e->execution_heat >= 1 && e->execution_heat <= 9) stale++;
    total += static_cast<uint64_t>(e->execution_heat);
  }
  es.heat_clock = 5000;
  fake::uart_clear();
  vm_inference_step(t.vm);
  ASSERT_NE(es.inference, nullptr);
  EXPECT_EQ(infer_outputs_valid(es.inference), 1u);
  EXPECT_EQ(es.window->window_size, 256u);
  // The logarithm climbs in stairs of 256 samples, so the slope per sample is small, about 166 raw
  // or 0.0025. That explains the "0.00" in the log line, while the previous slope, 21845, prints
  // as 0.333.
  EXPECT_NEAR(static_cast<double>(es.decay_slope), ls_slope(trajectory), 2.0);
  EXPECT_NE(logged().find("INFERENCE[window]: 4096 \u2192 256 (variance="), std::string::npos) << logged();
  EXPECT_NE(logged().find("INFERENCE[slope]: 0.333 \u2192 0.00"), std::string::npos) << logged();
  EXPECT_EQ(es.last_stale_count, stale);
  EXPECT_EQ(es.last_total_heat, total);
  EXPECT_EQ(es.word_count, entries);

  EXPECT_EQ(es.clock_at_inference, 5000u);
  // Each tick advances the heat clock by one: 999 of them reach 5999, one short of the 1000 needed
  // since the stamp at 5000. The next tick reaches 6000 and runs the step.
  for (int i = 0; i < 999; i++) vm_tick(t.vm);
  EXPECT_EQ(es.inference_runs, 1u) << "999 ticks later: not due";
  vm_tick(t.vm);
  EXPECT_EQ(es.inference_runs, 2u);
  EXPECT_EQ(es.clock_at_inference, 6000u);
}

// A host whose allocations fail while `refuse` is set.
bool refuse = false;
HalOps* refusing_host() {
  // The copy is made once, on first use, and being static it outlives the VM that points at it.
  // Only alloc is replaced; all other operations remain those of the test host.
  static HalOps ops = [] {
    HalOps o = *vmtest::test_host();
    o.alloc = [](uint64_t size, uint64_t align) -> void* {
      // Consulted on every call, so a test can start and stop the refusals without exchanging the
      // host again. The flag has namespace scope, which lets the lambda do without a capture and
      // convert to a function pointer.
      return refuse ? nullptr : vmtest::test_host()->alloc(size, align);
    };
    return o;
  }();
  return &ops;
}

TEST_F(Step, AFailedAllocationOfTheOutputsEndsTheStepAndIsRetried) {
  volatile_workload();
  HalOps* own = t.vm->host;
  // Swapped in only after the workload has been built, so creating the words and filling the
  // window are not affected.
  t.vm->host = refusing_host();
  refuse = true;
  es.heat_clock = 1000;
  fake::uart_clear();
  vm_inference_step(t.vm);
  EXPECT_NE(logged().find("INFERENCE: Failed to allocate InferenceOutputs\n"), std::string::npos) << logged();
  EXPECT_EQ(es.inference_runs, 1u) << "counted before the allocation";
  EXPECT_EQ(es.clock_at_inference, 0u) << "not stamped: the next tick tries again";
  EXPECT_EQ(es.vm_tick_ns, 10000u);
  // The word meets the same refusal but reports it as a Forth error, where the step only logs it
  // and returns.
  vmtest::Result r = s.run("INFER-RUN 5");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("INFER-RUN: allocation failed for InferenceOutputs"), std::string::npos) << r.output;
  refuse = false;
  // The clock goes from 1000 to 1001 with the stamp still at 0, so the step is due at once. With
  // memory available it creates the outputs and stamps the clock.
  vm_tick(t.vm);
  EXPECT_EQ(es.inference_runs, 2u);
  EXPECT_NE(es.inference, nullptr);
  EXPECT_EQ(es.clock_at_inference, 1001u);
  // The original host is restored before the fixture destroys the session.
  t.vm->host = own;
}

// The slope tuner nothing calls: a baseline, then one adjustment per change
// of direction.
TEST_F(Step, TheDormantSlopeTunerAdjustsOncePerDirection) {
  // All words are cooled to 0 first, so the baseline counts no hot or stale words and the later
  // differences come from the words added here alone.
  for (DictEntry* e = t.vm->latest; e; e = e->link) e->execution_heat = 0;
  vm_tune_decay_slope(t.vm);
  EXPECT_NE(logged().find("HEARTBEAT[slope]: baseline measurement - hot_words=0"), std::string::npos) << logged();
  EXPECT_EQ(es.decay_slope, 21845u);
  const char* stale[] = {"T1", "T2", "T3", "T4", "T5", "T6", "T7", "T8", "T9", "T10", "T11", "T12"};
  // A heat of 2 is in the stale range, so six such words raise the stale count by 6 over the
  // baseline.
  for (int i = 0; i < 6; i++) t.word(stale[i], 2);
  fake::uart_clear();
  vm_tune_decay_slope(t.vm);
  EXPECT_NE(logged().find("HEARTBEAT[slope]: stale_delta=6, decay TOO SLOW, increase slope"), std::string::npos)
      << logged();
  // The slope grows by a twentieth of itself: 21845 / 20 = 1092 in integer division, giving 22937.
  EXPECT_EQ(es.decay_slope, 21845u + 1092u);
  for (int i = 6; i < 12; i++) t.word(stale[i], 2);
  vm_tune_decay_slope(t.vm);
  EXPECT_EQ(es.decay_slope, 21845u + 1092u) << "the same direction again adjusts nothing";
  // Cooling everything to 0 takes the 12 added words out of the stale range, and so turns the
  // direction round.
  for (DictEntry* e = t.vm->latest; e; e = e->link) e->execution_heat = 0;
  fake::uart_clear();
  vm_tune_decay_slope(t.vm);  // 12 fewer stale words, average heat 0: decay too fast
  EXPECT_NE(logged().find("HEARTBEAT[slope]: stale_delta=-12, avg_heat=0.0, decay TOO FAST"), std::string::npos)
      << logged();  // the logger keeps 63 characters
  // The step is again a twentieth, but of the current slope: 22937 / 20 = 1146, leaving 21791. The
  // slope therefore does not return to where it started.
  EXPECT_EQ(es.decay_slope, 22937u - 1146u);
  EXPECT_EQ(es.last_stale_count, 0u);
}

// ---- The words --------------------------------------------------------------------

void put_cells(VM* vm, uint64_t addr, const std::vector<uint64_t>& cells) {
  // addr is a byte offset into VM memory. memcpy puts no alignment demand on it, which the odd
  // address in the statistics test relies on.
  std::memcpy(vm->memory + addr, cells.data(), cells.size() * 8);
}

TEST(InferenceWords, RegisterInTheirOrderAheadOfTheLearnerGroups) {
  Session s;
  const char* order[] = {"Q.VARIANCE",  "INFER-DECAY-SLOPE", "INFER-WINDOW-WIDTH", "WINDOW-DIVERSITY",
                         "INFER-RUN",   "INFER-WINDOW@",     "INFER-DECAY@",       "INFER-VARIANCE@",
                         "INFER-FIT@", "INFER-EARLY-EXIT@"};
  DictEntry* first = s.find(order[0]);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 10; i++) {
    DictEntry* e = s.find(order[i]);
    ASSERT_NE(e, nullptr) << order[i];
    // The ids must be consecutive, so a word registered in between would fail here just as a
    // changed order would.
    EXPECT_EQ(e->word_id, first->word_id + i) << order[i];
  }
}

TEST(InferenceWords, TheArrayCheckRefusesWithoutOverflow) {
  using vmtest::Case;
  const char* oob = "inference: array reference out of bounds (addr=";
  // VM memory is 0x500000 bytes, or 655360 cells. The last cell, at 4FFFF8, is accepted with u =
  // 1, while u = 2 would reach 8 bytes past the end. A count below 1 or an address outside memory
  // gives the "bad" message; a valid start whose extent does not fit gives the other. For 2^61
  // cells the byte count 8u is 2^64, which wraps to 0, so comparing the product alone would let it
  // through.
  vmtest::run_cases({
      {{"HEX 4FFFF8 1 Q.VARIANCE DECIMAL"}, "", {0}, false},
      {{"HEX 4FFFF8 2 Q.VARIANCE DECIMAL"}, "inference: array reference out of bounds (addr=5242872 u=2)", {0}, true},
      {{"0 0 Q.VARIANCE"}, "inference: bad array reference (addr=0 u=0)", {0}, true},
      {{"0 -1 Q.VARIANCE"}, "inference: bad array reference (addr=0 u=-1)", {0}, true},
      {{"HEX 500000 1 Q.VARIANCE"}, "inference: bad array reference (addr=5242880 u=1)", {0}, true},
      {{"-8 1 Q.VARIANCE"}, "inference: bad array reference (addr=18446744073709551608", {0}, true},
      {{"HEX 4FFFFF 1 Q.VARIANCE"}, oob, {0}, true},
      // 8u wraps to 0 and to 8: still far out of bounds, never read.
      {{"0 2305843009213693952 Q.VARIANCE"}, oob, {0}, true},
      {{"0 2305843009213693953 INFER-DECAY-SLOPE"}, oob, {0}, true},
      {{"0 4611686018427387904 INFER-WINDOW-WIDTH"}, oob, {0}, true},
      {{"0 655360 INFER-WINDOW-WIDTH"}, "", {4096}, false},  // all of VM memory
      {{"0 655361 INFER-WINDOW-WIDTH"}, oob, {0}, true},
      {{"Q.VARIANCE"}, "inference: bad array reference (addr=0 u=0)", {0}, true},  // underflow, then refused
  });
}

TEST(InferenceWords, StatisticsOfCellsInVmMemory) {
  Session s;
  VM* vm = s.vm();
  put_cells(vm, 0x100000, {0, 2});
  put_cells(vm, 0x100101, {0, 2});  // unaligned: read from a copy
  put_cells(vm, 0x100200, {65536, 131072, 262144, 524288});
  // Numbers stay hexadecimal until DECIMAL, so 12C is 300 cells. That is fewer than three blocks
  // of 256, and the width comes back as 300 whatever the cells hold. The results lie on the stack
  // in the order the words ran, the first at index 0.
  vmtest::Result r = s.run("HEX 100000 2 Q.VARIANCE 100101 2 Q.VARIANCE 100200 4 INFER-DECAY-SLOPE "
                           "100000 12C INFER-WINDOW-WIDTH DECIMAL");
  EXPECT_FALSE(r.error) << r.output;
  ASSERT_EQ(r.stack.size(), 4u);
  EXPECT_EQ(r.stack[0], 65536);
  EXPECT_EQ(r.stack[1], 65536);
  EXPECT_NEAR(static_cast<double>(r.stack[2]), 45426.0, 8.0);
  EXPECT_EQ(r.stack[3], 300);
}

TEST(InferenceWords, FetchesReadZeroBeforeAnyInferenceAndTheRunAfterwards) {
  Session s;
  VM* vm = s.vm();
  vmtest::Result r = s.run("INFER-WINDOW@ INFER-DECAY@ INFER-VARIANCE@ INFER-FIT@ INFER-EARLY-EXIT@");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0, 0, 0, 0, 0}));
  // Fetching does not create the outputs; the five zeros stand for a record that does not exist
  // yet.
  EXPECT_EQ(vm->engine.inference, nullptr);

  // An empty window: the run allocates the outputs and counts as an early exit.
  s.clear_stacks();
  r = s.run("INFER-RUN INFER-EARLY-EXIT@ INFER-WINDOW@");
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 0}));

  // Recorded heats with window inference on: the inferred window.
  Trajectory t(s);
  int32_t a = t.word("WA", 10), b = t.word("WB", 20);
  for (int i = 0; i < 8; i++) {
    t.record(a, 1);
    t.record(b, 1);
  }
  t.flags(true, false);
  s.clear_stacks();
  // Taken just before the run, because the word shares the engine with the periodic step and must
  // leave that step's run count and schedule alone.
  uint64_t runs = vm->engine.inference_runs, clock = vm->engine.clock_at_inference;
  r = s.run("INFER-RUN INFER-WINDOW@ INFER-VARIANCE@ INFER-FIT@ INFER-EARLY-EXIT@ INFER-DECAY@");
  EXPECT_FALSE(r.error) << r.output;
  ASSERT_EQ(r.stack.size(), 5u);
  EXPECT_GE(r.stack[0], 16) << "at least the 16 records made here";
  EXPECT_GT(r.stack[1], 0);
  EXPECT_EQ(r.stack[2], 52429);
  // A full run, because the early exit on the empty window left the stored variance at 0 and
  // nothing is stable against that.
  EXPECT_EQ(r.stack[3], 0);
  EXPECT_EQ(r.stack[4], 0) << "L6 off keeps the slope";
  EXPECT_EQ(vm->engine.inference_runs, runs) << "INFER-RUN moves no counter";
  EXPECT_EQ(vm->engine.clock_at_inference, clock);
  EXPECT_EQ(vm->engine.window->window_size, 4096u) << "nothing is adopted";

  // With L5 off the window is the one kept.
  t.flags(false, false);
  vm->engine.inference->adaptive_window_width = 777;
  // Forces a full run. With the old variance in place the run could end early, which would keep
  // 777 as well and say nothing about the L5 flag.
  vm->engine.inference->window_variance_q48 = 0;
  s.clear_stacks();
  r = s.run("INFER-RUN INFER-WINDOW@");
  EXPECT_EQ(r.stack, (std::vector<Cell>{777}));
}

TEST(InferenceWords, WindowDiversityCountsChanges) {
  Session s;
  Trajectory t(s);
  EXPECT_EQ(s.run("WINDOW-DIVERSITY").stack, (std::vector<Cell>{0}));
  int32_t a = t.word("DA", 1), b = t.word("DB", 1);
  for (int i = 0; i < 1024; i++) t.record(i % 2 ? a : b, 1);  // warm, 4096 live
  // Reduced after warming, so that only the newest 256 of the alternating records are compared.
  t.vm->engine.window->window_size = 256;
  s.clear_stacks();
  vmtest::Result r = s.run("WINDOW-DIVERSITY");
  ASSERT_EQ(r.stack.size(), 1u);
  // The interpreter records the words it runs too, so the last few may differ.
  EXPECT_GE(r.stack[0], 250);
  // 256 records have 255 neighbouring pairs, so this is the most changes there can be.
  EXPECT_LE(r.stack[0], 255);
}

}  // namespace
