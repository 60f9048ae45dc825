// The L8 configuration learner: arm patterns and priors, the bandit's value
// update, shaping and choice, the pattern metrics, the regime classifier and
// its hysteresis, the heartbeat step in a VM and the four L8 words.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drevalcore/log/log.h"
#include "engine/engine_state.h"
#include "engine/heat.h"
#include "engine/l8_learner.h"
#include "engine/rolling_window.h"
#include "fakes/fake_mmio.h"
#include "fixtures/vm_session.h"

namespace {

using vmtest::Session;

// The seven flags of a config as a string "L1..L7", e.g. "0010001".
std::string flags(const L8Config* c) {
  std::string s;
  for (int i = 0; i < 7; i++) s += c->flag[i] ? '1' : '0';
  return s;
}

// A learner built as l8_init builds it, freed at the end of the test.
struct Learner {
  L8Learner l{};
  L8Params p = l8_default_params();
  Learner() {
    vmtest::ensure_kernel_heap();
    EXPECT_EQ(l8_learner_create(&l, &p), 0);
    l8_learner_priors(&l);
  }
  ~Learner() { l8_learner_free(&l); }
  uint8_t step(uint32_t context, uint32_t reward, uint32_t shaping = 0, uint32_t w = 0, uint32_t e = 0) {
    return l8_learner_step(&l, &p, context, reward, shaping, w, e);
  }
  uint32_t value(uint32_t c, uint32_t a) const { return l8_learner_value(&l, c, a); }
};

// ---- Arms, priors, seeding ------------------------------------------------------------

TEST(L8Arms, PatternsAreReadFromL1DownToL7) {
  struct Row {
    uint32_t arm;
    const char* flags;  // L1..L7
  };
  const Row rows[] = {
      {0, "0000001"},   // only L7
      {8, "0010001"},   // pattern 17: heat decay and L7, the start arm
      {17, "0100011"},  // pattern 35: L2, L6, L7
      {63, "1111111"},
      {64, "0000001"},  // the arm number is taken modulo 64
      {32, "1000001"},
  };
  for (const Row& r : rows) {
    L8Config c{};
    L8State s{};
    Learner l;
    s.learner = &l.l;
    l8_force_arm(&s, &c, l8_arm_flags(r.arm));
    EXPECT_EQ(flags(&c), r.flags) << "arm " << r.arm;
  }
  EXPECT_EQ(l8_arm_flags(8), 17);
  EXPECT_EQ(l8_arm_flags(17), 35);
  // The mode of a pattern: L2, L3, L5, L6 as bits 3..0.
  EXPECT_EQ(l8_pattern_mode(l8_arm_flags(63)), 15u);
  EXPECT_EQ(l8_pattern_mode(l8_arm_flags(8)), 4u);   // L3
  EXPECT_EQ(l8_pattern_mode(l8_arm_flags(17)), 9u);  // L2, L6
}

TEST(L8Arms, PriorsFavourThePreferredPatternsAndPenaliseL1AndL4) {
  Learner l;
  struct Row {
    uint32_t arm;
    uint32_t prior;
  };
  const Row rows[] = {
      {8, 52428}, {11, 52428}, {17, 52428}, {19, 52428}, {24, 52428},  // patterns 17, 23, 35, 39, 49
      {36, 3276},                                                      // pattern 73: L1 and L4
      {32, 6553},                                                      // L1 only
      {4, 6553},                                                       // L4 only
      {0, 26214},  {16, 26214}, {9, 26214},
  };
  for (const Row& r : rows) EXPECT_EQ(l.l.arms[r.arm].prior, r.prior) << "arm " << r.arm;
  uint32_t preferred = 0;
  for (uint32_t i = 0; i < 64; i++) {
    EXPECT_EQ(l.l.arms[i].id, i);
    EXPECT_EQ(l.l.arms[i].seen, 0);
    EXPECT_EQ(l.l.arms[i].updates, 0u);
    preferred += l.l.arms[i].prior == 52428;
    for (uint32_t c = 0; c < 8; c++) {
      EXPECT_EQ(l.value(c, i), l.l.arms[i].prior) << "context " << c << " arm " << i;
      EXPECT_EQ(l.l.counts[c * 64 + i], 0u);
    }
  }
  EXPECT_EQ(preferred, 5u);
  EXPECT_EQ(l.l.current_arm, 8);
  EXPECT_EQ(l.l.current_context, 0);
  EXPECT_EQ(l.l.arm_count, 64u);
  EXPECT_EQ(l.l.context_count, 8u);
}

TEST(L8Arms, CreateRefusesEmptyTablesAndLeavesNothing) {
  vmtest::ensure_kernel_heap();
  for (auto [arms, contexts] : {std::pair{0u, 8u}, std::pair{64u, 0u}, std::pair{300u, 8u}}) {
    L8Params p = l8_default_params();
    p.arms = arms;
    p.contexts = contexts;
    L8Learner l;
    std::memset(&l, 0xA5, sizeof l);
    EXPECT_EQ(l8_learner_create(&l, &p), -1) << arms << "x" << contexts;
    EXPECT_EQ(l.arms, nullptr);
    EXPECT_EQ(l.values, nullptr);
    EXPECT_EQ(l.arm_count, 0u);
    EXPECT_EQ(l8_learner_step(&l, &p, 0, 0x8000, 0, 0, 0), 0) << "a learner without arms answers 0";
  }
}

TEST(L8Arms, SetArmTakesOnlyArmsOfTheTable) {
  Learner l;
  l8_learner_set_arm(&l.l, 63);
  EXPECT_EQ(l.l.current_arm, 63);
  l8_learner_set_arm(&l.l, 64);
  EXPECT_EQ(l.l.current_arm, 63);
  l8_learner_set_arm(&l.l, 200);  // negative as a signed byte: still refused
  EXPECT_EQ(l.l.current_arm, 63);
}

// ---- The bandit -----------------------------------------------------------------------

TEST(L8Bandit, FirstStepOfAFreshLearnerThenEveryArmOnceInIndexOrder) {
  Learner l;
  // Context 2 (cv 0.5, nothing recorded), reward 0.5.
  EXPECT_EQ(l.step(2, 0x8000, 0, 0, 0), 0);
  EXPECT_EQ(l.value(2, 8), 51904u) << "52428 x 64881 / 65536";
  EXPECT_EQ(l.l.counts[2 * 64 + 8], 1u);
  EXPECT_EQ(l.l.visits[2], 1u);
  EXPECT_EQ(l.l.arms[8].updates, 1u);
  EXPECT_EQ(l.l.arms[8].seen, 1);
  EXPECT_EQ(l.value(0, 8), 52428u) << "other contexts keep their values";
  EXPECT_EQ(l.l.visits[0], 0u);

  // Untried arms score the maximum: 1, 2 ... 7, then 9 (8 was tried).
  std::vector<uint32_t> chosen;
  for (int i = 0; i < 63; i++) chosen.push_back(l.step(2, 0x8000));
  for (uint32_t i = 0; i < 62; i++) EXPECT_EQ(chosen[i], i < 7 ? i + 1 : i + 2) << "step " << i;
  // Every arm tried once: the preferred arms lead with equal bonuses, the
  // lowest index wins the tie.
  EXPECT_EQ(chosen[62], 8u);
  // Arm 8's second update lowers its value and its bonus: arm 11 is next.
  EXPECT_EQ(l.step(2, 0x8000), 11u);
  EXPECT_EQ(l.value(2, 8), 51385u);
}

TEST(L8Bandit, ValueUpdateTruncatesTowardZeroAndClamps) {
  struct Row {
    uint32_t prior;
    uint32_t reward;
    uint32_t value;
  };
  const Row rows[] = {
      {20000, 1, 3417},             // -16383.5 truncates to -16383; 20000 x 64881 / 65536 = 19800
      {20000, 0x8000, 19800},       // 0.5 leaves only the retention
      {20000, 0x10000, 36184},      // + 0.25
      {100, 0, 0},                  // below 0: 0
      {0xFFFF, 0x10000, 0xFFFF},    // above 0xFFFF: 0xFFFF
  };
  for (const Row& r : rows) {
    Learner l;
    std::vector<uint32_t> priors(64, r.prior);
    l8_learner_seed(&l.l, &l.p, priors.data(), 5);
    l.step(0, r.reward);
    EXPECT_EQ(l.value(0, 5), r.value) << "prior " << r.prior << " reward " << r.reward;
  }
}

TEST(L8Bandit, ShapingWeighsTheRewardByHowFarTheWorkloadMoved) {
  Learner l;
  l8_learner_set_arm(&l.l, 1);  // pattern 3: L6, so its updates are shaped
  // Its first update is plain: nothing to compare with.
  l.step(0, 0x8000, 1, 1000, 0);
  EXPECT_EQ(l.value(0, 1), 25952u);
  EXPECT_EQ(l.l.arms[1].last_window, 1000u);
  // Window 1000 -> 1500 (rel 0.5), repetition 0 -> 0.25: distance 36635,
  // v = 25904, shaped reward 46108 instead of 1.0.
  l8_learner_set_arm(&l.l, 1);
  l.step(0, 0x10000, 1, 1500, 0x4000);
  EXPECT_EQ(l.value(0, 1), 32362u);
  EXPECT_EQ(l.l.arms[1].last_repetition, 0x4000u);

  // The same update without shaping.
  Learner m;
  l8_learner_set_arm(&m.l, 1);
  m.step(0, 0x8000, 0, 1000, 0);
  l8_learner_set_arm(&m.l, 1);
  m.step(0, 0x10000, 0, 1500, 0x4000);
  EXPECT_EQ(m.value(0, 1), 42076u);

  // An unchanged workload keeps the shaped reward at its full weight:
  // 0.75 + 0.25 x r.
  Learner n;
  l8_learner_set_arm(&n.l, 1);
  n.step(0, 0x8000, 1, 1000, 0);
  l8_learner_set_arm(&n.l, 1);
  n.step(0, 0, 1, 1000, 0);  // r 0 becomes 0.75
  EXPECT_EQ(n.value(0, 1), (0xC000u - 0x8000u) / 2 + 25952u * 64881u / 65536u);
}

TEST(L8Bandit, SettlesOnTheArmThatIsRewarded) {
  Learner l;
  // In context 5 only arm 19 is ever stable; everything else is not.
  uint32_t arm = l.l.current_arm;
  std::vector<uint32_t> last;
  for (int i = 0; i < 400; i++) {
    arm = l.step(5, arm == 19 ? 0x10000 : 0);
    if (i >= 300) last.push_back(arm);
  }
  int on_19 = 0;
  for (uint32_t a : last) on_19 += a == 19;
  EXPECT_GT(on_19, 80) << "of the last 100 choices";
  EXPECT_EQ(l.value(5, 19), 0xFFFFu);
  EXPECT_EQ(l.l.visits[5], 400u);
  for (uint32_t c = 0; c < 8; c++) {
    if (c != 5) {
      EXPECT_EQ(l.l.visits[c], 0u);
    }
  }

  // A context outside the tables changes nothing.
  uint32_t before = l.l.visits[5];
  EXPECT_EQ(l.step(8, 0x10000), arm);
  EXPECT_EQ(l.l.visits[5], before);
}

// ---- Arithmetic and pattern metrics ---------------------------------------------------

TEST(L8Arithmetic, LogarithmByPowersOfTwoAndNewtonRoots) {
  const std::pair<uint64_t, uint64_t> ln[] = {{0, 0}, {1, 0}, {2, 45426}, {3, 45426}, {4, 90852},
                                              {1023, 9 * 45426u}, {1024, 10 * 45426u}, {~0ull, 63 * 45426ull}};
  for (auto [x, y] : ln) EXPECT_EQ(l8_ln_q16(x), y) << x;
  const std::pair<uint64_t, uint64_t> roots[] = {{0, 0},   {1, 1},  {2, 1},          {3, 1},
                                                 {4, 2},   {15, 3}, {16, 4},         {0x40000000, 0x8000},
                                                 {1342177280, 36635}, {~0ull, 0xFFFFFFFFull}};
  for (auto [x, y] : roots) EXPECT_EQ(l8_isqrt64(x), y) << x;
  EXPECT_EQ(l8_isqrt32(0xFFFFFFFFu), 65535u);
  EXPECT_EQ(l8_isqrt32(65536), 256u);
  // The floor of the root everywhere: every value near a square and a
  // spread of others, up to the top of the 64-bit range.
  auto is_floor_root = [](uint64_t x, uint64_t r) {
    unsigned __int128 lo = static_cast<unsigned __int128>(r) * r, hi = static_cast<unsigned __int128>(r + 1) * (r + 1);
    return lo <= x && x < hi;
  };
  for (uint64_t r = 0; r < 70000; r++)
    for (uint64_t x : {r * r, r * r + 1, r * r + r, r * r + 2 * r})
      ASSERT_TRUE(is_floor_root(x, l8_isqrt64(x))) << x;
  uint64_t x = 1;
  for (int i = 0; i < 200000; i++, x = x * 6364136223846793005ull + 1442695040888963407ull) {
    ASSERT_TRUE(is_floor_root(x, l8_isqrt64(x))) << x;
    ASSERT_TRUE(is_floor_root(x >> 32, l8_isqrt32(static_cast<uint32_t>(x >> 32)))) << (x >> 32);
  }
}

TEST(L8Metrics, DistinctRatioCvAndRepetition) {
  struct Row {
    const char* name;
    std::vector<uint32_t> ids;
    uint32_t lag;
    L8PatternMetrics want;
  };
  std::vector<uint32_t> equal(32, 7), alternating, distinct, long_run(64, 3), uneven = {1, 1, 1, 2};
  for (uint32_t i = 0; i < 32; i++) {
    alternating.push_back(i & 1);
    distinct.push_back(100 + i);
  }
  for (uint32_t i = 0; i < 36; i++) long_run.push_back(500 + i);  // cut off at 64
  const Row rows[] = {
      {"32 equal ids", equal, 8, {2048, 0, 65536}},
      {"two alternating ids", alternating, 8, {4096, 0, 65536}},
      {"32 distinct ids", distinct, 8, {65536, 0, 0}},
      {"counts 3 and 1", uneven, 8, {32768, 32768, 0}},  // lag >= n: no repetition rate
      {"counts 3 and 1, lag 1", uneven, 1, {32768, 32768, 43690}},
      {"only the first 64 ids", long_run, 8, {1024, 0, 65536}},
  };
  for (const Row& r : rows) {
    L8PatternMetrics m = l8_pattern_metrics(r.ids.data(), static_cast<uint32_t>(r.ids.size()), r.lag);
    EXPECT_EQ(m.distinct_ratio, r.want.distinct_ratio) << r.name;
    EXPECT_EQ(m.cv, r.want.cv) << r.name;
    EXPECT_EQ(m.repetition, r.want.repetition) << r.name;
  }
  // Against the metrics counted the plain way (each id searched among the
  // distinct ones before it, each repetition among the lag ids before it),
  // over random runs of few and many distinct ids, lags and lengths.
  auto reference = [](const std::vector<uint32_t>& ids, uint32_t lag) {
    uint32_t n = static_cast<uint32_t>(ids.size() < 64 ? ids.size() : 64);
    std::vector<uint32_t> seen, count;
    for (uint32_t i = 0; i < n; i++) {
      size_t d = 0;
      while (d < seen.size() && seen[d] != ids[i]) d++;
      if (d == seen.size()) {
        seen.push_back(ids[i]);
        count.push_back(0);
      }
      count[d]++;
    }
    L8PatternMetrics m{static_cast<uint32_t>(seen.size() * 65536 / n), 0, 0};
    int64_t mean = static_cast<int64_t>(n) * 256 / static_cast<int64_t>(seen.size());
    uint64_t sum = 0;
    for (uint32_t c : count) sum += static_cast<uint64_t>((c * 256 - mean) * (c * 256 - mean));
    uint64_t cv = l8_isqrt64(sum / seen.size()) * 65536 / static_cast<uint64_t>(mean);
    m.cv = cv > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(cv);
    uint32_t k = lag < n ? lag : n, repeats = 0;
    if (k > 0 && k < n) {
      for (uint32_t p = k; p < n; p++)
        for (uint32_t q = p - k; q < p; q++)
          if (ids[q] == ids[p]) {
            repeats++;
            break;
          }
      m.repetition = static_cast<uint32_t>(static_cast<uint64_t>(repeats) * 65536 / (n - k));
    }
    return m;
  };
  uint64_t x = 12345;
  auto next = [&x] { return static_cast<uint32_t>((x = x * 6364136223846793005ull + 1442695040888963407ull) >> 33); };
  for (int t = 0; t < 3000; t++) {
    uint32_t len = 1 + next() % 70, spread = 1 + next() % (t % 3 == 0 ? 4 : t % 3 == 1 ? 40 : 1u << 30);
    uint32_t lag = next() % 12;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < len; i++) ids.push_back(next() % spread * 4096);  // ids that share low bits
    L8PatternMetrics m = l8_pattern_metrics(ids.data(), len, lag), want = reference(ids, lag);
    ASSERT_EQ(m.distinct_ratio, want.distinct_ratio) << t;
    ASSERT_EQ(m.cv, want.cv) << t;
    ASSERT_EQ(m.repetition, want.repetition) << t;
  }
  L8PatternMetrics none = l8_pattern_metrics(nullptr, 5, 8);
  EXPECT_EQ(none.distinct_ratio + none.cv + none.repetition, 0u);
  none = l8_pattern_metrics(equal.data(), 0, 8);
  EXPECT_EQ(none.distinct_ratio + none.cv + none.repetition, 0u);
}

// ---- The classifier -------------------------------------------------------------------

L8Features features(double entropy, double cv, double temporal) {
  L8Features f{};
  f.entropy = entropy;
  f.cv = cv;
  f.temporal = temporal;
  return f;
}

TEST(L8Classifier, RegimesFromEntropyTemporalAndCv) {
  struct Row {
    double entropy, cv, temporal;
    uint32_t regime;
  };
  const Row rows[] = {
      {0.0, 0.0, 0.0, 0},   {0.75, 0.0, 0.0, 8},   {0.74, 0.14, 0.49, 0}, {0.0, 0.0, 0.5, 4},
      {0.0, 0.15, 0.0, 2},  {0.0, 0.15, 0.3, 3},   {0.0, 0.15, 0.29, 2},  {0.0, 0.14, 0.3, 0},
      {1.0, 0.5, 1.0, 15},  {0.75, 0.15, 0.5, 15}, {0.9, 0.2, 0.4, 11},   {0.9, 0.0, 0.9, 12},
  };
  for (const Row& r : rows) {
    L8State s{};
    l8_mode_init(&s, 0);
    if (r.regime == 0) s.candidate = 1;  // so that regime 0 is a change too
    L8Features f = features(r.entropy, r.cv, r.temporal);
    for (int i = 0; i < 5; i++) l8_classify_regime(&f, &s);
    EXPECT_EQ(s.mode, r.regime) << r.entropy << " " << r.cv << " " << r.temporal;
  }
}

TEST(L8Classifier, FiveEqualClassificationsChangeTheMode) {
  L8State s{};
  l8_mode_init(&s, 0);
  L8Features diverse = features(1.0, 0.0, 0.0);  // regime 8
  L8Features temporal = features(0.0, 0.0, 1.0);  // regime 4
  for (int i = 1; i <= 4; i++) {
    l8_classify_regime(&diverse, &s);
    EXPECT_EQ(s.mode, 0u) << "after " << i;
    EXPECT_EQ(s.agreement, static_cast<uint32_t>(i));
  }
  // A different regime in between starts the count again at 1.
  l8_classify_regime(&temporal, &s);
  EXPECT_EQ(s.candidate, 4u);
  EXPECT_EQ(s.agreement, 1u);
  for (int i = 0; i < 4; i++) l8_classify_regime(&diverse, &s);
  EXPECT_EQ(s.mode, 0u);
  l8_classify_regime(&diverse, &s);
  EXPECT_EQ(s.mode, 8u) << "the fifth equal classification";
  EXPECT_EQ(s.agreement, 0u);
  EXPECT_STREQ(l8_mode_name(s.mode), "C8_DIVERSE");
}

TEST(L8Classifier, ApplyWritesL2L3L5L6AndLeavesTheOthers) {
  L8State s{};
  l8_mode_init(&s, 0);
  L8Config c;
  for (auto& f : c.flag) f = 1;
  s.mode = 0b1010;
  l8_apply_regime(&s, &c);
  EXPECT_EQ(flags(&c), "1101101") << "L1, L4, L7 untouched; L2 1, L3 0, L5 1, L6 0";
  s.mode = 0b0101;
  for (auto& f : c.flag) f = 0;
  l8_apply_regime(&s, &c);
  EXPECT_EQ(flags(&c), "0010010");
  l8_apply_regime(nullptr, &c);
  l8_apply_regime(&s, nullptr);
}

TEST(L8Classifier, ModeNames) {
  const char* names[] = {"C0_MINIMAL", "C3_VOLATILE", "C7_FULL_INFERENCE", "C13_COMPLEX",
                         "C14_FULL_ADAPTIVE_NO_DECAY_INF", "C15_FULL_ADAPTIVE"};
  const uint32_t modes[] = {0, 3, 7, 13, 14, 15};
  for (int i = 0; i < 6; i++) EXPECT_STREQ(l8_mode_name(modes[i]), names[i]);
  EXPECT_STREQ(l8_mode_name(16), "UNKNOWN");
  EXPECT_STREQ(l8_mode_name(0xFFFFFFFFu), "UNKNOWN");
}

// ---- The heartbeat step in a VM -------------------------------------------------------

TEST(L8Heartbeat, AFreshVmHasEveryFlagClearAndTheBanditOnArm8) {
  Session s;
  VM* vm = s.vm();
  L8State* st = vm->engine.learner;
  ASSERT_NE(st, nullptr);
  ASSERT_NE(st->learner, nullptr) << "the bandit is allocated";
  EXPECT_EQ(st->mode, 0u);
  EXPECT_EQ(st->learner->current_arm, 8);
  EXPECT_EQ(flags(vm->engine.l8_config), "0000000");
  EXPECT_EQ(l8_learner_context(st), 0);
  EXPECT_EQ(l8_learner_context(nullptr), -1);

  L8Features f = l8_heartbeat_features(vm);
  EXPECT_EQ(f.entropy, 0.0) << "nothing recorded";
  EXPECT_EQ(f.cv, 0.5) << "no prefetch attempts";
  EXPECT_EQ(f.temporal, 1.0) << "default slope 21845";
  EXPECT_EQ(f.stability, 0.1);
  EXPECT_EQ(f.inference_stable, 0u);

  // The window does not record and heat does not decay before the first step.
  s.run(": T 1 DROP ;");
  s.run("T T T");
  EXPECT_EQ(vm->engine.window->total, 0u);
}

TEST(L8Heartbeat, FeaturesFollowSlopePrefetchAndTheInferenceClock) {
  Session s;
  VM* vm = s.vm();
  VmEngineState& es = vm->engine;
  struct Row {
    uint64_t slope;
    double temporal;
  };
  for (Row r : {Row{0, 0.0}, Row{21845, 1.0}, Row{65536, 1.0}, Row{131072, 0.5}, Row{262144, 0.25}}) {
    es.decay_slope = r.slope;
    EXPECT_EQ(l8_heartbeat_features(vm).temporal, r.temporal) << r.slope;
  }
  es.prefetch_attempts = 4;
  es.prefetch_hits = 1;
  EXPECT_EQ(l8_heartbeat_features(vm).cv, 0.75);
  es.heat_clock = 5000;
  es.clock_at_inference = 5000;
  EXPECT_EQ(l8_heartbeat_features(vm).inference_ran, 1u);
  es.clock_at_inference = 4999;
  EXPECT_EQ(l8_heartbeat_features(vm).inference_ran, 0u);
  rolling_window_record(es.window, 3);
  EXPECT_EQ(l8_heartbeat_features(vm).entropy, es.window->window_size / 4096.0);
  EXPECT_EQ(l8_heartbeat_features(nullptr).cv, 0.5);
}

TEST(L8Heartbeat, TheFirstHeartbeatsWalkTheArmsOfContext2) {
  Session s;
  VM* vm = s.vm();
  klog_set_level(LOG_INFO);
  fake::uart_clear();
  vm_heartbeat_tick(vm);
  std::string out = vmtest::normalise(fake::uart_output());
  L8Learner* l = vm->engine.learner->learner;
  EXPECT_EQ(l->current_context, 2);
  EXPECT_EQ(l8_learner_context(vm->engine.learner), 2);
  EXPECT_EQ(l8_learner_value(l, 2, 8), 51904u);
  EXPECT_EQ(l->current_arm, 0);
  EXPECT_EQ(flags(vm->engine.l8_config), "0000001") << "arm 0: only L7";
  EXPECT_EQ(vm->engine.learner->mode, 0u);
  // The INFO line, cut at the logger's 63 characters.
  EXPECT_NE(out.find("L8[TABLE]: Config 8 \xe2\x86\x92 0 regime=2 score=26214 L1=0 L2=0 L3=0"), std::string::npos)
      << out;
  klog_set_level(LOG_WARN);

  // Heartbeats 2..64 try the rest of context 2's arms in index order; the
  // config follows each choice and the cache's enabled flag follows L1.
  for (uint32_t hb = 2; hb <= 64; hb++) {
    vm_heartbeat_tick(vm);
    uint32_t arm = hb <= 8 ? hb - 1 : hb;
    if (hb == 64) arm = 8;
    ASSERT_EQ(l->current_arm, arm) << "heartbeat " << hb;
    L8Config want{};
    L8State probe{};
    probe.learner = l;
    l8_config_from_arm(&probe, &want);
    EXPECT_EQ(flags(vm->engine.l8_config), flags(&want)) << "heartbeat " << hb;
    EXPECT_EQ(vm->engine.hotwords->enabled, want.flag[0]) << "heartbeat " << hb;
    EXPECT_EQ(vm->engine.learner->mode, l8_pattern_mode(l8_arm_flags(arm)));
  }
  EXPECT_EQ(l->visits[2], 64u);
}

TEST(L8Heartbeat, RecordingTurnsOnWithL2AndMovesTheContext) {
  Session s;
  VM* vm = s.vm();
  L8Learner* l = vm->engine.learner->learner;
  for (int hb = 0; hb < 16; hb++) vm_heartbeat_tick(vm);
  ASSERT_EQ(l->current_arm, 16);
  EXPECT_EQ(flags(vm->engine.l8_config), "0100001") << "arm 16: L2 and L7";
  s.run(": T 1 DROP ;");
  s.run("T T T T T T T T T T");
  EXPECT_EQ(vm->engine.window->total, 30u) << "LIT, DROP, EXIT for each T";
  // With ids recorded the entropy is the window's size / 4096 and the ids
  // repeat: context 4 + 2 + 1, a context never visited, whose first choice
  // is arm 0 again.
  vm_heartbeat_tick(vm);
  EXPECT_EQ(l->current_context, 7);
  EXPECT_EQ(l->counts[7 * 64 + 16], 1u);
  EXPECT_EQ(l->current_arm, 0);
}

TEST(L8Heartbeat, StableInferenceRewardsTheArm) {
  // A stable run cannot be had from the engine here, so the table step is
  // fed the features of one: ran and stable give 1.0, ran alone 0.
  Session s;
  VM* vm = s.vm();
  L8State* st = vm->engine.learner;
  L8Features f = l8_heartbeat_features(vm);
  f.inference_ran = 1;
  f.inference_stable = 1;
  l8_table_step(st, &f, vm->engine.l8_config, 0, nullptr, 0);
  EXPECT_EQ(l8_learner_value(st->learner, 2, 8), 0xFFFFu) << "51904 + 0.25, clamped";
  f.inference_stable = 0;
  l8_table_step(st, &f, vm->engine.l8_config, 0, nullptr, 0);
  EXPECT_EQ(l8_learner_value(st->learner, 2, 0), 26214u * 64881u / 65536u - 0x4000u);
}

TEST(L8Heartbeat, WithoutTheBanditTheClassifierServes) {
  Session s;
  VM* vm = s.vm();
  L8State* st = vm->engine.learner;
  l8_free(st);
  ASSERT_EQ(st->learner, nullptr);
  EXPECT_EQ(l8_learner_context(st), -1);
  klog_set_level(LOG_INFO);
  fake::uart_clear();
  // Fresh features: entropy 0, cv 0.5, temporal 1.0: regime 7.
  for (int hb = 1; hb <= 4; hb++) {
    vm_heartbeat_tick(vm);
    EXPECT_EQ(st->mode, 0u) << "heartbeat " << hb;
    EXPECT_EQ(flags(vm->engine.l8_config), "0000000");
  }
  vm_heartbeat_tick(vm);
  EXPECT_EQ(st->mode, 7u);
  EXPECT_EQ(flags(vm->engine.l8_config), "0010110") << "C7: L3, L5 and L6";
  std::string out = vmtest::normalise(fake::uart_output());
  EXPECT_NE(out.find("L8[TELVARON]: Mode C0_MINIMAL \xe2\x86\x92 C7_FULL_INFERENCE (entr"),
            std::string::npos)
      << out;
  klog_set_level(LOG_WARN);
  // L8-TABLE-FORCE needs the bandit: without it nothing changes.
  s.run("35 L8-TABLE-FORCE");
  EXPECT_EQ(flags(vm->engine.l8_config), "0010110");
}

// ---- The L8 words ---------------------------------------------------------------------

TEST(L8Words, TableForceSelectsTheArmAndWritesItsFlags) {
  struct Row {
    const char* n;
    uint32_t arm;
    const char* flags;
  };
  const Row rows[] = {
      {"35", 17, "0100011"}, {"17", 8, "0010001"}, {"0", 0, "0000001"},
      {"-1", 63, "1111111"}, {"129", 0, "0000001"},  // (129 >> 1) AND 0x3F = 0
  };
  for (const Row& r : rows) {
    Session s;
    VM* vm = s.vm();
    for (auto& f : vm->engine.l8_config->flag) f = r.arm == 63 ? 0 : 1;  // every flag must be written
    vmtest::Result res = s.run(std::string(r.n) + " L8-TABLE-FORCE");
    EXPECT_FALSE(res.error) << r.n;
    EXPECT_TRUE(res.stack.empty()) << r.n;
    EXPECT_EQ(vm->engine.learner->learner->current_arm, r.arm) << r.n;
    EXPECT_EQ(flags(vm->engine.l8_config), r.flags) << r.n;
  }
}

TEST(L8Words, ForcedRecordingTakesEffectAtOnce) {
  Session s;
  VM* vm = s.vm();
  s.run(": T 1 DROP ;");
  s.run("T");
  EXPECT_EQ(vm->engine.window->total, 0u);
  s.run("35 L8-TABLE-FORCE T T");
  EXPECT_EQ(vm->engine.window->total, 6u);
}

TEST(L8Words, UpdatePopsStabilityFirstAndClassifies) {
  Session s;
  VM* vm = s.vm();
  // entropy 0.75, cv 0, temporal 0.5, stability 0: regime 12. Read in the
  // other order (stability as entropy ...) it would be regime 2.
  const std::string line = "49152 0 32768 0 L8-UPDATE";
  for (int i = 1; i <= 4; i++) {
    vmtest::Result r = s.run(line + " L8-MODE");
    ASSERT_EQ(r.stack, std::vector<Cell>{0}) << "after " << i;
    s.clear_stacks();
  }
  EXPECT_EQ(vm->engine.learner->candidate, 12u);
  vmtest::Result r = s.run(line + " L8-MODE");
  EXPECT_EQ(r.stack, std::vector<Cell>{12});
  EXPECT_FALSE(r.error);
  s.clear_stacks();

  // L8-APPLY writes L2, L3, L5, L6 of mode 12 and leaves L1, L4 and L7.
  for (auto& f : vm->engine.l8_config->flag) f = 1;
  s.run("L8-APPLY");
  EXPECT_EQ(flags(vm->engine.l8_config), "1111001");

  // Values are unsigned: -1 is a huge entropy, not a negative one.
  for (int i = 0; i < 5; i++) s.run("-1 0 0 0 L8-UPDATE");
  EXPECT_EQ(s.run("L8-MODE").stack, std::vector<Cell>{8});
}

TEST(L8Words, TooFewCellsAreAnErrorAndChangeNothing) {
  Session s;
  VM* vm = s.vm();
  L8State before = *vm->engine.learner;
  vmtest::Result r = s.run("1 2 3 L8-UPDATE");
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.stack.empty()) << "the cells there were are consumed";
  EXPECT_NE(r.output.find("Stack underflow"), std::string::npos) << r.output;
  EXPECT_EQ(vm->engine.learner->candidate, before.candidate);
  EXPECT_EQ(vm->engine.learner->agreement, before.agreement);

  for (auto& f : vm->engine.l8_config->flag) f = 1;
  r = s.run("L8-TABLE-FORCE");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(flags(vm->engine.l8_config), "1111111") << "no arm 0 from a missing argument";
  EXPECT_EQ(vm->engine.learner->learner->current_arm, 8);
}

TEST(L8Words, WithoutModeStateModeIsZeroAndUpdateDropsItsCells) {
  Session s;
  VM* vm = s.vm();
  vm->engine.learner->mode = 5;
  EXPECT_EQ(s.run("L8-MODE").stack, std::vector<Cell>{5});
  s.clear_stacks();
  L8State* st = vm->engine.learner;
  vm->engine.learner = nullptr;
  vmtest::Result r = s.run("L8-MODE");
  EXPECT_EQ(r.stack, std::vector<Cell>{0});
  EXPECT_FALSE(r.error);
  s.clear_stacks();
  r = s.run("7 1 2 3 4 L8-UPDATE");
  EXPECT_EQ(r.stack, std::vector<Cell>{7});
  EXPECT_FALSE(r.error);
  s.clear_stacks();
  for (auto& f : vm->engine.l8_config->flag) f = 1;
  r = s.run("L8-APPLY 35 L8-TABLE-FORCE");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.stack.empty());
  EXPECT_EQ(flags(vm->engine.l8_config), "1111111");
  vm_heartbeat_tick(vm);  // the step returns at once
  EXPECT_EQ(flags(vm->engine.l8_config), "1111111");
  vm->engine.learner = st;
}

}  // namespace
