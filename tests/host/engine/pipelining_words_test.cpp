// The pipelining words over the words' transition blocks: the "no data"
// answers of this system (every block empty), the reports over a block
// filled through the transition operations, the top list's order and ties,
// the predictability classes and prefetch verdicts, the reset, and the
// checks that stop a word (stack, names outside VM memory).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/heat.h"
#include "fixtures/vm_session.h"

namespace {

using vmtest::Result;
using vmtest::Session;

// A colon word whose block holds the given successor counts (id, count).
TransitionMetrics* filled(Session& s, const char* name, const std::vector<std::pair<uint32_t, uint32_t>>& counts) {
  s.run(std::string(": ") + name + " ;");
  DictEntry* e = s.find(name);
  EXPECT_NE(e, nullptr);
  TransitionMetrics* tm = e ? e->transitions : nullptr;
  EXPECT_NE(tm, nullptr);
  if (!tm) return nullptr;
  for (const auto& [id, n] : counts)
    for (uint32_t k = 0; k < n; k++) EXPECT_EQ(transition_record(tm, id, TRANSITION_IDS), 0);
  transition_best_successor(tm, TRANSITION_IDS);
  return tm;
}

uint32_t dictionary_size(VM* vm) {
  uint32_t n = 0;
  for (DictEntry* e = vm->latest; e; e = e->link) n++;
  return n;
}

TEST(PipeliningWords, EmptyBlocksGiveTheNoDataAnswers) {
  struct Row {
    const char* line;
    const char* output;
  };
  const Row rows[] = {
      {"PIPELINING-ENABLE", "(pipelining metrics: disabled - recompile with ENABLE_PIPELINING=1)\n"},
      {"S\" DUP\" PIPELINING-SHOW-STATS",
       "\nTransition Metrics for: DUP\n"
       "====================\n"
       "Total Transitions Observed: 0\n"
       "Prefetch Attempts:          0\n"
       "Prefetch Hits:              0\n"
       "Prefetch Misses:            0\n"
       "Latency Saved (ns):         0\n"
       "Misprediction Cost (ns):    0\n"
       "Most Likely Next Word ID:   0\n"
       "Probability (Q48.16):       0x0\n"
       "\n"},
      {"S\" DUP\" 3 PIPELINING-SHOW-TOP-TRANSITIONS", "(no transitions recorded yet)\n"},
      {"S\" DUP\" PIPELINING-ANALYZE-WORD", "(no transition data)\n"},
      {"S\" NOSUCH\" PIPELINING-SHOW-STATS", "(word not found: NOSUCH)\n"},
      {"S\" NOSUCH\" 3 PIPELINING-SHOW-TOP-TRANSITIONS", "(word not found or no metrics)\n"},
      {"S\" NOSUCH\" PIPELINING-ANALYZE-WORD", "(word not found)\n"},
      // The count is checked before the word is looked up, even before the
      // name's address.
      {"S\" DUP\" 0 PIPELINING-SHOW-TOP-TRANSITIONS", "(invalid count: must be 1-20)\n"},
      {"S\" DUP\" 21 PIPELINING-SHOW-TOP-TRANSITIONS", "(invalid count: must be 1-20)\n"},
      {"-1 3 0 PIPELINING-SHOW-TOP-TRANSITIONS", "(invalid count: must be 1-20)\n"},
      // An empty name is a name that is not found; a name longer than any
      // word's is echoed only as far as a word's name can go.
      {"0 0 PIPELINING-SHOW-STATS", "(word not found: )\n"},
      {"S\" ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\" PIPELINING-SHOW-STATS",
       "(word not found: ABCDEFGHIJKLMNOPQRSTUVWXYZ01234)\n"},
  };
  for (const Row& r : rows) {
    Session s;
    Result res = s.run(r.line);
    EXPECT_EQ(res.output, r.output) << r.line;
    EXPECT_FALSE(res.error) << r.line;
    EXPECT_TRUE(res.stack.empty()) << r.line;
  }
}

TEST(PipeliningWords, StackAndNameFaultsSetTheErrorFlagAndPrintNothingOfTheirOwn) {
  const char* lines[] = {
      "PIPELINING-SHOW-STATS",
      "5 PIPELINING-SHOW-STATS",                  // c-addr missing
      "PIPELINING-ANALYZE-WORD",
      "5 PIPELINING-ANALYZE-WORD",
      "5 PIPELINING-SHOW-TOP-TRANSITIONS",       // fewer than two cells
      "5 3 PIPELINING-SHOW-TOP-TRANSITIONS",     // two cells: the third pop underflows
      "-1 3 PIPELINING-SHOW-STATS",              // address below VM memory
      "5242880 0 PIPELINING-SHOW-STATS",         // address at its end
      "5242878 10 PIPELINING-SHOW-STATS",        // first byte inside, the rest past the end
      "5242878 10 PIPELINING-ANALYZE-WORD",
      "5242878 10 3 PIPELINING-SHOW-TOP-TRANSITIONS",
      "0 -1 PIPELINING-ANALYZE-WORD",            // negative length
  };
  for (const char* line : lines) {
    Session s;
    Result res = s.run(line);
    EXPECT_TRUE(res.error) << line;
    for (const char* own : {"(word", "(no ", "(invalid", "Transition", "Analysis", "Top "})
      EXPECT_EQ(res.output.find(own), std::string::npos) << line << "\n" << res.output;
  }
}

TEST(PipeliningWords, ReportsOverAFilledBlock) {
  Session s;
  // Successors 7 (4 times), 2 and 5 (3 times each), 9 (once): 11 in all.
  TransitionMetrics* tm = filled(s, "PW", {{5, 3}, {9, 1}, {7, 4}, {2, 3}});
  ASSERT_NE(tm, nullptr);
  ASSERT_EQ(tm->best_successor, 7u);
  ASSERT_EQ(tm->best_probability, 0x5d17);

  EXPECT_EQ(s.run("S\" PW\" 3 PIPELINING-SHOW-TOP-TRANSITIONS").output,
            "\nTop 3 transitions from: PW\n"
            "====================\n"
            "Rank  Next Word ID  Count    Probability\n"
            "--------------------\n"
            " 1.      7             4    36.4%\n"
            " 2.      2             3    27.3%\n"
            " 3.      5             3    27.3%\n"
            "\n")
      << "descending counts, the tie in ascending id order, 9 dropped";
  EXPECT_NE(s.run("S\" PW\" 20 PIPELINING-SHOW-TOP-TRANSITIONS").output.find(
                " 4.      9             1    9.1%\n\n"),
            std::string::npos)
      << "only rows with a count are printed";

  // Transitions but no prefetch attempt: the hit rate is 0.0, not a division.
  std::string stats = s.run("S\" PW\" PIPELINING-SHOW-STATS").output;
  EXPECT_NE(stats.find("Total Transitions Observed: 11\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("Hit Rate:                   0.0%\n"), std::string::npos) << stats;
  EXPECT_NE(stats.find("Most Likely Next Word ID:   7\nProbability (Q48.16):       0x5d17\n\n"), std::string::npos)
      << stats;

  EXPECT_EQ(s.run("S\" PW\" PIPELINING-ANALYZE-WORD").output,
            "\nAnalysis: PW\n"
            "====================\n"
            "Execution Pattern:\n"
            "  → Highly predictable (strong preferred successor)\n"
            "Max Transition Count:  4 (36.4% of total)\n"
            "Word ID with Max:      7\n"
            "Predictability (IQR):  36.4%\n"
            "\n"
            "No prefetch attempts yet (Phase 3 implementation pending)\n"
            "\n");

  // The prefetch verdicts: a net of exactly 0 ns is a loss.
  struct Net {
    int64_t saved, cost;
    const char* line;
  };
  const Net nets[] = {{10, 10, "  Net Loss: 0 ns\n"}, {15, 10, "  Net Benefit: +5 ns\n"}, {7, 10, "  Net Loss: -3 ns\n"}};
  tm->attempts = 4;
  tm->hits = 3;
  for (const Net& n : nets) {
    tm->latency_saved = transition_q16_from_ns(n.saved);
    tm->mispredict_cost = transition_q16_from_ns(n.cost);
    std::string out = s.run("S\" PW\" PIPELINING-ANALYZE-WORD").output;
    EXPECT_NE(out.find("\nPrefetch Analysis:\n  Hit Rate: 75.0% (3 / 4)\n" + std::string(n.line) + "\n"),
              std::string::npos)
        << out;
  }
  std::string shown = s.run("S\" PW\" PIPELINING-SHOW-STATS").output;
  EXPECT_NE(shown.find("Hit Rate:                   75.0%\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Misprediction Cost (ns):    10\n"), std::string::npos) << shown;
}

TEST(PipeliningWords, PredictabilityClassesFollowTheMeanCount) {
  // One successor counted c times beside 1023 others counted once each.
  struct Row {
    uint32_t c;
    const char* verdict;
  };
  const Row rows[] = {{2, "  → Highly variable (many different successors)\n"},
                      {4, "  → Somewhat variable (multiple paths)\n"},
                      {8, "  → Moderately predictable (clear pattern)\n"},
                      {20, "  → Highly predictable (strong preferred successor)\n"}};
  for (const Row& r : rows) {
    Session s;
    std::vector<std::pair<uint32_t, uint32_t>> counts{{0, r.c}};
    for (uint32_t id = 1; id < TRANSITION_IDS; id++) counts.push_back({id, 1});
    ASSERT_NE(filled(s, "PV", counts), nullptr);
    std::string out = s.run("S\" PV\" PIPELINING-ANALYZE-WORD").output;
    EXPECT_NE(out.find("Execution Pattern:\n" + std::string(r.verdict)), std::string::npos) << r.c << "\n" << out;
  }
}

TEST(PipeliningWords, TopListTiesKeepAscendingIdsAndStopAtTheCount) {
  Session s;
  std::vector<std::pair<uint32_t, uint32_t>> counts;
  for (uint32_t id = 124; id >= 100; id--) counts.push_back({id, 2});  // recorded newest id first
  ASSERT_NE(filled(s, "PT", counts), nullptr);
  std::string out = s.run("S\" PT\" 20 PIPELINING-SHOW-TOP-TRANSITIONS").output;
  EXPECT_NE(out.find(" 1.    100             2    4.0%\n"), std::string::npos) << out;
  EXPECT_NE(out.find("20.    119             2    4.0%\n\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(" 120 "), std::string::npos) << out;
  EXPECT_EQ(out.find("21."), std::string::npos) << out;
}

TEST(PipeliningWords, AggregateStatsAndResetAll) {
  Session s;
  TransitionMetrics* tm = filled(s, "PA", {{3, 6}, {4, 2}});
  ASSERT_NE(tm, nullptr);
  const uint32_t words = dictionary_size(s.vm());
  const std::string head = "\nPipelining Statistics (Aggregate)\n====================\nTotal Words in Dictionary:     " +
                           std::to_string(words) + "\nWords with Metrics:            " + std::to_string(words) +
                           " (100.0%)\nTotal Transitions Observed:    8\n";
  std::string out = s.run("PIPELINING-STATS").output;
  EXPECT_EQ(out, head +
                     "Total Prefetch Attempts:       0\n"
                     "Total Prefetch Hits:           0\n"
                     "Total Prefetch Misses:         0\n"
                     "\n")
      << "no overall hit rate without attempts";
  tm->attempts = 8;
  tm->hits = 2;
  tm->misses = 1;
  out = s.run("PIPELINING-STATS").output;
  EXPECT_NE(out.find("Total Prefetch Misses:         1\nOverall Hit Rate:              25.0%\n\n"), std::string::npos)
      << out;

  // A word without a block is counted, but not as one with metrics.
  DictEntry* e = s.find("PA");
  e->transitions = nullptr;
  EXPECT_EQ(s.run("S\" PA\" PIPELINING-SHOW-STATS").output, "(no transition metrics for: PA)\n");
  EXPECT_EQ(s.run("S\" PA\" 5 PIPELINING-SHOW-TOP-TRANSITIONS").output, "(word not found or no metrics)\n");
  EXPECT_EQ(s.run("S\" PA\" PIPELINING-ANALYZE-WORD").output, "(no transition data)\n");
  char share[64];
  std::snprintf(share, sizeof share, "%u (%.1f%%)", words - 1, 100.0 * (words - 1) / words);
  EXPECT_NE(s.run("PIPELINING-STATS").output.find(std::string("Words with Metrics:            ") + share),
            std::string::npos);
  e->transitions = tm;

  // The reset empties every block and keeps its context window.
  EXPECT_EQ(s.run("PIPELINING-RESET-ALL").output, "(reset " + std::to_string(words) + " word metrics)\n");
  EXPECT_EQ(tm->total, 0u);
  EXPECT_EQ(tm->counts, nullptr);
  EXPECT_EQ(tm->attempts, 0u);
  EXPECT_NE(tm->context, nullptr);
  EXPECT_EQ(tm->context_capacity, TRANSITION_CONTEXT);
  EXPECT_EQ(s.run("S\" PA\" 3 PIPELINING-SHOW-TOP-TRANSITIONS").output, "(no transitions recorded yet)\n");
}

}  // namespace
