// The physics-diagnostic words as typed at the console: the dictionary-lookup
// benchmark (its count checks, confidence labels, the name list and its wrap,
// the timing block) and the cache words of a system built without the cached
// lookup, with and without a cache.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "drevalcore/hal/hal.h"
#include "engine/heat.h"
#include "fixtures/vm_session.h"
#include "forth/word_sets.h"

namespace {

using vmtest::Case;
using vmtest::Session;

// Counts occurrences of part. The search resumes one character after each hit, so overlapping ones
// count too: "aa" is found twice in "aaa".
size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// The count is written into the text, so this matches runs of exactly 1 iteration.
const char* const kWarning =
    "\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: 1 iterations < 10,000 (minimum for 95% confidence)\n"
    "   Consider using >= 100,000 for statistically valid results_run_01_2025_12_08\n\n";

// Builds n double horizontal box characters, each three bytes in UTF-8, so bars(64) is 192 bytes
// long.
std::string bars(int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += "\xE2\x95\x90";
  return s;
}

// The text of a case is a part of the output: the line with count 1 appears twice, once for the
// warning and once for the label. The pairs 9999 and 10000 sit on either side of the first
// confidence limit. A missing count sets the error flag, while a count below 1 only prints a
// message.
TEST(PhysicsDiagnosticWords, BenchmarkCountChecksAndConfidence) {
  vmtest::run_cases({
      {{"BENCH-DICT-LOOKUP"}, "BENCH-DICT-LOOKUP: Need iteration count on stack\n", {}, true},
      {{"0 BENCH-DICT-LOOKUP"}, "BENCH-DICT-LOOKUP: iterations must be >= 1\n", {}, false},
      {{"-7 BENCH-DICT-LOOKUP"}, "BENCH-DICT-LOOKUP: iterations must be >= 1\n", {}, false},
      {{"1 BENCH-DICT-LOOKUP"}, kWarning, {}, false},
      {{"1 BENCH-DICT-LOOKUP"}, "Iterations: 1 (confidence: LOW) [UNRELIABLE]\n", {}, false},
      {{"9999 BENCH-DICT-LOOKUP"}, "(confidence: LOW) [UNRELIABLE]\n", {}, false},
      {{"10000 BENCH-DICT-LOOKUP"}, "Iterations: 10000 (confidence: 95%) [MINIMUM]\n", {}, false},
      {{"100000 BENCH-DICT-LOOKUP"}, "Iterations: 100000 (confidence: 99%) [STANDARD]\n", {}, false},
  });
  Session s;
  // 10000 is the smallest count without the warning, so an off-by-one in the comparison would show
  // here.
  EXPECT_EQ(s.run("10000 BENCH-DICT-LOOKUP").output.find("WARNING"), std::string::npos);
  // Every name of the list is in the dictionary: no warnings.
  EXPECT_EQ(s.run("24 BENCH-DICT-LOOKUP").output.find("Warning: Word"), std::string::npos);
}

// The whole text of one run with a clock that moves 1000 ns per reading.
TEST(PhysicsDiagnosticWords, BenchmarkBoxAndTimingBlock) {
  // Static because hal->ticks is a plain function pointer, and only a lambda without captures
  // converts to one.
  static uint64_t now = 0;
  Session s;
  HalOps* hal = hal_get_ops();
  uint64_t (*saved)() = hal->ticks;
  hal->ticks = []() -> uint64_t { return now += 1000; };
  vmtest::Result r = s.run("1 BENCH-DICT-LOOKUP");
  // Restored right after the run, before any check, because the table is shared with whatever runs
  // next.
  hal->ticks = saved;
  // The start and end readings are one step apart, 1000 ns. That is 0.001 ms, printed as 0.00;
  // divided by one lookup it is 1.000 microsecond, and 1,000,000,000 / 1000 gives 1000000 lookups
  // per second.
  EXPECT_EQ(r.output, std::string(kWarning) + "\n\xE2\x95\x94" + bars(64) + "\xE2\x95\x97\n" +
                          "\xE2\x95\x91  Dictionary Lookup Benchmark (Statistically Valid Sample)     \xE2\x95\x91\n"
                          "\xE2\x95\x91  Iterations: 1 (confidence: LOW) [UNRELIABLE]\n"
                          "\xE2\x95\x9A" + bars(64) + "\xE2\x95\x9D\n\n"
                          "WALL-CLOCK TIMING:\n"
                          "  Total time:        0.00 ms\n"
                          "  Avg per lookup:    1.000 \xC2\xB5s\n"
                          "  Lookups/sec:       1000000\n"
                          "  (Hot-words cache disabled at compile time)\n\n");
  EXPECT_FALSE(r.error);
}

// A clock that does not move (the host without a HAL) measures nothing: the
// rate is 0, never a division by zero.
TEST(PhysicsDiagnosticWords, AStoppedClockGivesARateOfZero) {
  Session s;
  // Three lookups in 0 ns: the average is 0 / 3, but the rate would divide by the elapsed time and
  // needs its own case.
  vmtest::Result r = s.run("3 BENCH-DICT-LOOKUP");
  EXPECT_NE(r.output.find("  Total time:        0.00 ms\n  Avg per lookup:    0.000 \xC2\xB5s\n"
                          "  Lookups/sec:       0\n"),
            std::string::npos)
      << r.output;
}

// A name missing from the dictionary is reported on each of its lookups: 1
// looks up IF once, 23 the whole list once, 24 wraps to IF again.
TEST(PhysicsDiagnosticWords, BenchmarkNamesWrapAfterTheLast) {
  Session s;
  // Both entries are fetched before they are hidden. IF is the first name of the benchmark's list
  // and the dot is the last, so their warnings mark where each pass begins and ends.
  DictEntry* if_word = s.find("IF");
  DictEntry* dot = s.find(".");
  ASSERT_NE(if_word, nullptr);
  ASSERT_NE(dot, nullptr);
  if_word->flags |= DICT_HIDDEN;
  dot->flags |= DICT_HIDDEN;
  struct Row {
    const char* line;
    size_t ifs, dots;
  };
  // The list has 23 names. A count of 22 stops just short of the dot, and 47 is two full passes
  // plus one lookup: IF three times, the dot twice.
  for (const Row& row : {Row{"1 BENCH-DICT-LOOKUP", 1, 0}, Row{"22 BENCH-DICT-LOOKUP", 1, 0},
                         Row{"23 BENCH-DICT-LOOKUP", 1, 1}, Row{"24 BENCH-DICT-LOOKUP", 2, 1},
                         Row{"47 BENCH-DICT-LOOKUP", 3, 2}}) {
    vmtest::Result r = s.run(row.line);
    EXPECT_EQ(count(r.output, "Warning: Word 'IF' not found\n"), row.ifs) << row.line;
    EXPECT_EQ(count(r.output, "Warning: Word '.' not found\n"), row.dots) << row.line;
    EXPECT_NE(r.output.find("WALL-CLOCK TIMING:"), std::string::npos) << row.line;
  }
  // The cast widens the constant before it is inverted. Inverting a 32-bit value first would give
  // a mask with zeros in the upper half, which would also clear the upper bits of a wider flags
  // field.
  if_word->flags &= ~static_cast<uint64_t>(DICT_HIDDEN);
  dot->flags &= ~static_cast<uint64_t>(DICT_HIDDEN);
}

TEST(PhysicsDiagnosticWords, CacheWordsOfABuildWithoutTheCachedLookup) {
  Session s;
  HotWordsCache* cache = s.vm()->engine.hotwords;
  ASSERT_NE(cache, nullptr);
  cache->enabled = 1;
  // Recognizable values, so that a toggle or a reset that touches the statistics can be seen.
  cache->stats.lookups = 5;
  cache->stats.hit_min = 3;
  HotWordsCache before = *cache;
  vmtest::Result r = s.run("PHYSICS-TOGGLE-CACHE");
  EXPECT_EQ(r.output, "Hot-words cache is disabled at compile time.\n");
  // The whole structure is compared, so this covers the enabled flag and the statistics together.
  EXPECT_EQ(std::memcmp(&before, cache, sizeof before), 0);  // toggles nothing
  r = s.run("PHYSICS-CACHE-STATS");
  // rfind with position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(r.output.rfind("Hot-words cache is disabled at compile time.\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("ENABLE_HOTWORDS_CACHE=1"), std::string::npos) << r.output;

  r = s.run("PHYSICS-BUILD-INFO");
  const std::string rule = bars(63);
  // The upper block describes the build and the lower one the running VM. That is why the cache is
  // DISABLED above and enabled YES below: the second line reads the field set to 1 earlier in this
  // test.
  EXPECT_EQ(r.output, "\n" + rule + "\nPhysics System Build Configuration\n" + rule +
                          "\n"
                          "Hot-Words Cache:     DISABLED\n"
                          "Cache Size:          32 entries\n"
                          "Execution Heat Threshold: 50\n"
                          "Reorder Threshold:   100\n"
                          "\nCurrent State:\n"
                          "Cache enabled:       YES\n"
                          "Cached entries:      0 / 32\n"
                          "\n" + rule + "\n\n");

  s.vm()->engine.prefetch_attempts = 4;
  s.vm()->engine.prefetch_hits = 2;
  EXPECT_EQ(s.run("PHYSICS-RESET-STATS").output, "Cache statistics reset.\n");
  EXPECT_EQ(cache->stats.lookups, 0u);
  // The extremes are reset to the opposite ends of the range, so the first sample recorded
  // afterwards replaces both. Zero would stick as a minimum for positive samples.
  EXPECT_EQ(cache->stats.hit_min, INT64_MAX);
  EXPECT_EQ(cache->stats.hit_max, INT64_MIN);
  // The prefetch counters live in the engine and not in the cache, but the same word resets them.
  // The enabled flag is a setting, not a statistic, and survives.
  EXPECT_EQ(s.vm()->engine.prefetch_attempts, 0u);
  EXPECT_EQ(s.vm()->engine.prefetch_hits, 0u);
  EXPECT_EQ(cache->enabled, 1u);

  r = s.run("PHYSICS-BAYESIAN-REPORT");
  EXPECT_EQ(r.output.rfind("\nGenerating Bayesian inference report...\n(Report uses current cache stats)\n", 0), 0u)
      << r.output;
  EXPECT_FALSE(r.error);
}

// A VM without a cache: each word's own line, nothing changed, no error.
TEST(PhysicsDiagnosticWords, AVmWithoutACache) {
  Session s;
  HotWordsCache* cache = s.vm()->engine.hotwords;
  // The cache is only unhooked, not freed. The saved pointer is put back at the end of the test,
  // so the Session is torn down with the cache it was built with.
  s.vm()->engine.hotwords = nullptr;
  s.vm()->engine.prefetch_attempts = 4;
  struct Row {
    const char* line;
    const char* output;
  };
  for (const Row& row : {Row{"PHYSICS-RESET-STATS", "PHYSICS-RESET-STATS: Cache not initialized\n"},
                         Row{"PHYSICS-BAYESIAN-REPORT", "PHYSICS-BAYESIAN-REPORT: Cache not initialized\n"}}) {
    vmtest::Result r = s.run(row.line);
    EXPECT_EQ(r.output, row.output) << row.line;
    EXPECT_FALSE(r.error) << row.line;
  }
  // PHYSICS-RESET-STATS gives up before it reaches the counters, although they do not live in the
  // cache.
  EXPECT_EQ(s.vm()->engine.prefetch_attempts, 4u);
  vmtest::Result r = s.run("1 BENCH-DICT-LOOKUP");
  // The box is printed before the cache is looked for, so the message follows its bottom edge and
  // the timing block is missing.
  EXPECT_NE(r.output.find("\xE2\x95\x9D\n\nBENCH-DICT-LOOKUP: Cache not initialized\n"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("WALL-CLOCK"), std::string::npos) << r.output;
  r = s.run("PHYSICS-BUILD-INFO");
  EXPECT_NE(r.output.find("Cache enabled:       (not initialized)\nCached entries:      (not initialized)\n"),
            std::string::npos)
      << r.output;
  s.vm()->engine.hotwords = cache;
}

// ---- The dormant thermal demonstration words -----------------------------------------
// They act on the word with the newest execution stamp; SQ is given one far
// in the future so that it wins over the words the lines themselves run.
struct Demo : Session {
  DictEntry* sq = nullptr;
  // Registers the words by hand, since a plain Session does not have them, and defines SQ with an
  // empty body. The stamp and temperature are set last, after the definition line has run, so that
  // nothing interpreted here overwrites them.
  explicit Demo(uint16_t temperature) {
    register_physics_demo_words(vm());
    run(": SQ ;");
    sq = find("SQ");
    // 2^62 ns is about 146 years, far beyond a running clock but still within a signed 64-bit
    // value.
    sq->last_exec_ns = 1ull << 62;
    sq->temperature_q8 = temperature;
  }
};

TEST(PhysicsDemoWords, NoStartUpPathRegistersThem) {
  Session s;
  for (const char* name : {"PHYSICS-WORD-METRICS", "PHYSICS-CALC-KNOBS", "PHYSICS-BURN", "PHYSICS-SHOW-FEEDBACK"})
    EXPECT_EQ(s.find(name), nullptr) << name;
}

TEST(PhysicsDemoWords, PressureIsClampedToZeroAndOne) {
  struct Row {
    uint16_t temperature;
    const char* pressure;
    const char* verdict;
  };
  // The highest 16-bit temperature gives a pressure of exactly 1. Both 0x2000 and the lower 0x0100
  // give 0, so the scale starts above zero heat and everything beneath that point is cut off
  // instead of turning negative.
  for (const Row& row : {Row{0xFFFF, "Thermal Pressure:    1.000 (0.0=cold, 1.0=hot)\nNormalized Temp:     100.00%",
                             "Word is VERY HOT (100.0% thermal load)"},
                         Row{0x2000, "Thermal Pressure:    0.000", "Word is COOL (0.0% thermal load)"},
                         Row{0x0100, "Thermal Pressure:    0.000", "Word is COOL (0.0% thermal load)"}}) {
    // A new Demo for each row, so SQ starts at the stated temperature. The second word is run in
    // the same session and has to pick SQ again, which works because its stamp is still the
    // newest.
    Demo d(row.temperature);
    vmtest::Result r = d.run("PHYSICS-WORD-METRICS");
    EXPECT_NE(r.output.find("=== Physics Metrics: SQ ==="), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(row.pressure), std::string::npos) << r.output;
    EXPECT_NE(d.run("PHYSICS-SHOW-FEEDBACK").output.find(row.verdict), std::string::npos);
  }
  Demo hot(0xFFFF);
  vmtest::Result r = hot.run("PHYSICS-CALC-KNOBS");
  for (const char* part : {"Priority adjustment: -20 (HIGH PRIORITY)", "Sampling rate:       10% (LOW OVERHEAD)",
                           "Stack depth limit:   16 (PREVENTS RUNAWAY)", "Preferred core:      0 (PINNED)",
                           "Effect: OPTIMIZED execution with MINIMAL overhead."})
    EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;
  // The other end of the scale: at temperature 0 the knobs stay at their ordinary settings.
  Demo cold(0);
  r = cold.run("PHYSICS-CALC-KNOBS");
  EXPECT_NE(r.output.find("Effect: Normal execution with standard overhead."), std::string::npos) << r.output;
}

TEST(PhysicsDemoWords, BurnRunsTheWordAndReportsItsHeat) {
  Demo d(0);
  vmtest::Result r = d.run("PHYSICS-BURN");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("PHYSICS-BURN: Need count on stack"), std::string::npos);
  // A zero count prints a message without setting the error flag, unlike the missing count above.
  r = d.run("0 PHYSICS-BURN");
  EXPECT_FALSE(r.error);
  EXPECT_NE(r.output.find("PHYSICS-BURN: count must be >= 1"), std::string::npos);
  r = d.run("3 PHYSICS-BURN");
  EXPECT_NE(r.output.find("Burning: SQ \xC3\x97 3 times"), std::string::npos) << r.output;
  // The reporting step is 3 / 10 + 1 = 1 in integer arithmetic, so each of the three calls gets a
  // line.
  EXPECT_EQ(count(r.output, "/3] Temp: 0x"), 3u) << r.output;
  // A word that starts cold has no percentage change: 0.0, not a division by zero.
  EXPECT_NE(r.output.find("(\xCE\x94 0.0%)"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Start temp: 0x0000"), std::string::npos) << r.output;
  r = d.run("25 PHYSICS-BURN");
  // The reports come at calls 3, 6 and so on up to 24, which makes eight. Call 25 is not a
  // multiple of 3 and gets no line.
  EXPECT_EQ(count(r.output, "/25] Temp: 0x"), 8u) << r.output;  // every 25 / 10 + 1 = 3rd call
}

}  // namespace
