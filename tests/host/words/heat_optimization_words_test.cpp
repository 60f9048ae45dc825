// The heat-optimisation words (HEAT-PERCENTILES ... COMPARE-LOOKUPS) and the
// BAYES latency-summary words, as typed at the console and, where the output
// depends on time, called with a scripted clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/heat_buckets.h"
#include "engine/hotwords_stats.h"
#include "fixtures/vm_session.h"
#include "forth/dictionary_index.h"
#include "forth/vm_fleet.h"

namespace {

using vmtest::Case;
using vmtest::Session;

// A monotonic clock that answers from a script, then repeats its last value.
std::vector<uint64_t> g_script;
size_t g_read = 0;
uint64_t scripted_now() {
  // An empty script is tested first because size() - 1 would wrap. The script {5, 7} answers 5, 7,
  // 7 and so on, while g_read keeps counting past the end.
  uint64_t v = g_script.empty() ? 0 : g_script[g_read < g_script.size() ? g_read : g_script.size() - 1];
  g_read++;
  return v;
}

// Replaces the platform's tick function for the lifetime of the object and puts the old one back
// in the destructor. The hook is a plain function pointer that cannot carry state, so the script
// lives in globals and each new object starts it again from the first value.
class ScriptedClock {
 public:
  explicit ScriptedClock(std::vector<uint64_t> script) : saved_(hal_get_ops()->ticks) {
    g_script = std::move(script);
    g_read = 0;
    hal_get_ops()->ticks = scripted_now;
  }
  ~ScriptedClock() { hal_get_ops()->ticks = saved_; }

 private:
  uint64_t (*saved_)();
};

// Runs one word's handler directly with the given cells on the stack.
std::string call(Session& s, const char* word, std::vector<Cell> cells = {}) {
  VM* vm = s.vm();
  DictEntry* e = s.find(word);
  // A fatal ASSERT cannot be used in a function that returns a value, so the failure is recorded
  // here and the next line returns before the null entry is used.
  EXPECT_NE(e, nullptr) << word;
  if (!e) return "";
  for (Cell c : cells) vm_push(vm, c);
  // Cleared after the pushes so that the returned text is the word's own output. The error flag is
  // not touched here; callers set or reset it themselves.
  fake::uart_clear();
  vm->w = e;
  e->handler(vm);
  return vmtest::normalise(fake::uart_output());
}

// Storing an unknown strategy and giving a count of 0 or less both consume the cell without
// setting the error flag; only an empty stack sets it. In a fresh VM the three thresholds are 0,
// so DEPTH reports 3 above three zeros.
TEST(HeatOptimizationWords, ConsoleLines) {
  vmtest::run_cases({
      {{"1 LOOKUP-STRATEGY! LOOKUP-STRATEGY@"}, "", {1}, false},
      {{"1 LOOKUP-STRATEGY! 0 LOOKUP-STRATEGY! LOOKUP-STRATEGY@"}, "", {0}, false},
      // Only 0 and 1 are strategies: anything else is consumed and ignored.
      {{"1 LOOKUP-STRATEGY! 2 LOOKUP-STRATEGY! LOOKUP-STRATEGY@"}, "", {1}, false},
      {{"1 LOOKUP-STRATEGY! -1 LOOKUP-STRATEGY! LOOKUP-STRATEGY@"}, "", {1}, false},
      {{"LOOKUP-STRATEGY!"}, "", {}, true},
      {{"COMPARE-LOOKUPS"}, "", {}, true},
      {{"7 0 COMPARE-LOOKUPS"}, "Need positive iteration count\n", {7}, false},
      {{"-3 COMPARE-LOOKUPS"}, "Need positive iteration count\n", {}, false},
      {{"HEAT-PERCENTILES DEPTH"}, "", {0, 0, 0, 3}, false},
      {{"REORG-BUCKETS DEPTH"}, "", {0}, false},
  });
}

TEST(HeatOptimizationWords, StackRoomAndEmptyStacksOnlySetTheErrorFlag) {
  Session s;
  VM* vm = s.vm();
  vm->engine.heat_p25 = 2;
  vm->engine.heat_p50 = 3;
  vm->engine.heat_p75 = 4;
  EXPECT_EQ(call(s, "HEAT-PERCENTILES"), "");
  EXPECT_EQ(std::vector<Cell>(vm->ds, vm->ds + vm->dsp + 1), (std::vector<Cell>{2, 3, 4})) << "p75 on top";
  EXPECT_FALSE(vm->error);

  struct Row {
    const char* word;
    int32_t depth;     // cells on the stack before the word
    int32_t after;     // cells after it
    bool error;
  };
  // The stack holds 1024 cells. HEAT-PERCENTILES needs three free: from 1021 it ends at exactly
  // 1024, while from 1022 it must push nothing at all, not two cells and then fail.
  const Row rows[] = {
      {"HEAT-PERCENTILES", 1022, 1022, true}, {"HEAT-PERCENTILES", 1021, 1024, false},
      {"LOOKUP-STRATEGY@", 1024, 1024, true}, {"LOOKUP-STRATEGY@", 1023, 1024, false},
      {"LOOKUP-STRATEGY!", 0, 0, true},       {"COMPARE-LOOKUPS", 0, 0, true},
  };
  for (const Row& r : rows) {
    // The depth is set through the index alone, without filling the cells, because these words
    // only need to see how full the stack is.
    vm->dsp = r.depth - 1;
    vm->error = 0;
    EXPECT_EQ(call(s, r.word), "") << r.word << " at depth " << r.depth;
    EXPECT_EQ(vm->dsp + 1, r.after) << r.word << " at depth " << r.depth;
    EXPECT_EQ(vm->error != 0, r.error) << r.word << " at depth " << r.depth;
  }
  s.clear_stacks();
  vm->error = 0;
}

TEST(HeatOptimizationWords, NothingHappensWhenTheErrorFlagIsSetOnEntry) {
  Session s;
  VM* vm = s.vm();
  vm->engine.lookup_strategy = 1;
  vm->engine.heat_p75 = 77;
  for (const char* word : {"HEAT-PERCENTILES", "LOOKUP-STRATEGY@", "LOOKUP-STRATEGY!", "REORG-BUCKETS",
                           "SHOW-HEAT-OPTIMIZATION", "COMPARE-LOOKUPS"}) {
    s.clear_stacks();
    vm->error = 1;
    // The 0 on the stack makes each refusal visible: LOOKUP-STRATEGY! would have changed the
    // strategy from 1 to 0, and COMPARE-LOOKUPS would have printed its complaint about the count.
    // A dsp of 0 afterwards means that this one cell is still there.
    EXPECT_EQ(call(s, word, {0}), "") << word;
    EXPECT_EQ(vm->dsp, 0) << word;
    EXPECT_EQ(vm->engine.lookup_strategy, 1u) << word;
    EXPECT_EQ(vm->engine.heat_p75, 77) << word;
  }
  s.clear_stacks();
  vm->error = 0;
}

TEST(HeatOptimizationWords, ReorgBucketsRecomputesThePercentilesAndSortsTheIndex) {
  Session s;
  VM* vm = s.vm();
  // Names starting with a backquote get a bucket of their own, which is why the count below can be
  // exactly 2.
  s.run(": `OLD ; : `NEW ;");
  s.find("`OLD")->execution_heat = 500;
  // -1 marks the thresholds as stale, so values left from before cannot pass for recomputed ones.
  vm->engine.heat_p25 = vm->engine.heat_p50 = vm->engine.heat_p75 = -1;
  EXPECT_FALSE(s.run("REORG-BUCKETS").error);
  int64_t p[3] = {vm->engine.heat_p25, vm->engine.heat_p50, vm->engine.heat_p75};
  // Computes the thresholds a second time with the engine's own function; the word must have
  // stored the same three numbers.
  dict_heat_percentiles(vm);
  EXPECT_EQ(p[0], vm->engine.heat_p25);
  EXPECT_EQ(p[1], vm->engine.heat_p50);
  EXPECT_EQ(p[2], vm->engine.heat_p75);
  EXPECT_LE(p[0], p[1]);
  EXPECT_LE(p[1], p[2]);
  DictBucket* b = dict_index_bucket_at('`');
  ASSERT_EQ(b->count, 2u);
  // Newest-first order would put `NEW in front, so only sorting by heat (500 for `OLD) gives this
  // result.
  EXPECT_EQ(b->items[0], s.find("`OLD")) << "the hotter, older word first";
  vmtest::Result r = s.run("HEAT-PERCENTILES");
  EXPECT_EQ(r.stack, (std::vector<Cell>{p[0], p[1], p[2]}));
}

TEST(HeatOptimizationWords, ShowHeatOptimizationReport) {
  Session s;
  VM* vm = s.vm();
  vm->engine.heat_p25 = 2;
  vm->engine.heat_p50 = 3;
  // Cut to 32 bits this would print as 705032704. It also appears in the zone lines, where the
  // 75th percentile is the lower bound of the hot zone and the upper bound of the warm one.
  vm->engine.heat_p75 = 5000000000;  // beyond 32 bits
  const std::string tail =
      "Heat Percentile Thresholds:\n"
      "  25th percentile: 2\n"
      "  50th percentile: 3\n"
      "  75th percentile: 5000000000\n"
      "\nHeat Zones:\n"
      "  TOP 25%   (hot)   : >= 5000000000 heat\n"
      "  MIDDLE 50% (warm)  : 2 - 5000000000 heat\n"
      "  BOTTOM 25% (cool)  : < 2 heat\n"
      "\n";
  const std::pair<uint32_t, const char*> rows[] = {
      {0, "NAIVE (newest-first search)\n"}, {1, "HEAT-AWARE (hot words first)\n"}, {7, "UNKNOWN (7)\n"}};
  for (const auto& [strategy, name] : rows) {
    // Written straight to the field because LOOKUP-STRATEGY! ignores values other than 0 and 1,
    // and the UNKNOWN row needs a 7.
    vm->engine.lookup_strategy = strategy;
    EXPECT_EQ(call(s, "SHOW-HEAT-OPTIMIZATION"),
              std::string("\n=== Dictionary Heat Optimization Status ===\nLookup Strategy: ") + name + tail);
  }
}

TEST(HeatOptimizationWords, CompareLookupsTimesBothStrategiesAndRestoresTheStrategy) {
  const std::string head =
      "\n=== Dictionary Lookup Comparison ===\n"
      "Iterations: 3\n"
      "\nNaive (newest-first) lookup:\n"
      "Heat-aware lookup:\n"
      "\n=== Benchmark Results ===\n";
  struct Row {
    std::vector<uint64_t> clock;  // naive start and end, reorganisation, heat-aware start and end
    std::string results;
  };
  // Clock values are nanoseconds. The percentage is naive time over heat-aware time, less one: 2
  // ms against 1 ms gives 100% faster, 1 ms against 2 ms gives 50% slower. In the last row the
  // heat-aware time is 0, so there is no ratio and no such line; 1500 ns rounds to 0.002 ms.
  const Row rows[] = {
      {{0, 2000000, 5, 5, 10000000, 11000000},
       "Naive time:      2.000 ms\nHeat-aware time: 1.000 ms\nSpeedup: 100.00% faster\n\n"},
      {{0, 1000000, 5, 5, 10000000, 12000000},
       "Naive time:      1.000 ms\nHeat-aware time: 2.000 ms\nSlowdown: 50.00% slower\n\n"},
      {{0, 1500, 5, 5, 9, 9}, "Naive time:      0.002 ms\nHeat-aware time: 0.000 ms\n\n"},
  };
  for (const Row& r : rows) {
    Session s;
    VM* vm = s.vm();
    vm->engine.lookup_strategy = 1;
    uint64_t lookups = vm->engine.lookups + 1;  // call() looks the word up first
    std::string out;
    {
      // The inner scope puts the real clock back before the results are checked.
      ScriptedClock clock(r.clock);
      out = call(s, "COMPARE-LOOKUPS", {3});
    }
    EXPECT_EQ(out, head + r.results);
    EXPECT_EQ(vm->engine.lookups - lookups, 2u * 3u * 6u) << "six names, three rounds, two strategies";
    EXPECT_EQ(vm->engine.lookup_strategy, 1u) << "the strategy is put back";
    EXPECT_EQ(vm->dsp, -1);
    EXPECT_FALSE(vm->error);
  }
}

// The count is the user's: the break key ends the rounds, and the strategy is
// still put back.
TEST(HeatOptimizationWords, TheBreakKeyEndsCompareLookups) {
  Session s;
  VM* vm = s.vm();
  vm->engine.lookup_strategy = 1;
  uint64_t lookups = vm->engine.lookups + 1;  // call() looks the word up first
  // Raised before the word starts, so the break is already waiting when the rounds first look for
  // it.
  vm_gate_raise(VM_GATE_BREAK);
  std::string out = call(s, "COMPARE-LOOKUPS", {1000000000});
  // The gate takes no VM argument, so leaving it raised would reach beyond this session and stop
  // later tests.
  vm_gate_clear(VM_GATE_BREAK);
  EXPECT_EQ(out, "\n=== Dictionary Lookup Comparison ===\nIterations: 1000000000\n\nNaive (newest-first) lookup:\n");
  // Whole rounds only: 255 rounds of six names make 1530 lookups, and the 256th ends before its
  // first one. The heat-aware part is never reached, as the output above shows.
  EXPECT_EQ(vm->engine.lookups - lookups, 255u * 6u) << "the break is seen at the 256th round";
  EXPECT_TRUE(vm->error);
  EXPECT_EQ(vm->engine.lookup_strategy, 1u);
  vm->error = 0;
}

TEST(BayesWords, PushTheSummariesOfTheVmsCacheStatistics) {
  const char* line =
      "BAYES-CACHE-MEAN BAYES-CACHE-LOWER BAYES-CACHE-UPPER BAYES-BUCKET-MEAN BAYES-BUCKET-LOWER BAYES-BUCKET-UPPER";
  Session s;
  VM* vm = s.vm();
  EXPECT_EQ(s.run(line).stack, (std::vector<Cell>(6, 0))) << "a fresh cache";
  s.clear_stacks();

  HotWordsStats& st = vm->engine.hotwords->stats;
  // Four equal samples have no spread, so mean, lower and upper bound all come out as 10.
  for (int i = 0; i < 4; i++) hotwords_stats_record_hit(&st, 10);
  for (int v : {10, 20, 30, 40}) hotwords_stats_record_bucket(&st, static_cast<uint64_t>(v));
  LatencySummary b = hotwords_bucket_summary(&st);
  vmtest::Result r = s.run(line);
  EXPECT_FALSE(r.error);
  // Values are fixed-point with 16 fraction bits: 10 is 655360, and the bucket mean (10 + 20 + 30
  // + 40) / 4 = 25 is 1638400. The bucket bounds are compared with the summary function's own
  // result, and the two checks below make sure they lie on either side of the mean.
  EXPECT_EQ(r.stack, (std::vector<Cell>{10 * 65536, 10 * 65536, 10 * 65536, 25 * 65536, b.ci95_low, b.ci95_high}));
  EXPECT_LT(b.ci95_low, 25 * 65536);
  EXPECT_GT(b.ci95_high, 25 * 65536);
  s.clear_stacks();

  HotWordsCache* cache = vm->engine.hotwords;
  // The pointer is only set aside for this check and is put back below, before the session ends.
  vm->engine.hotwords = nullptr;
  EXPECT_EQ(s.run(line).stack, (std::vector<Cell>(6, 0))) << "no cache";
  vm->engine.hotwords = cache;
}

}  // namespace
