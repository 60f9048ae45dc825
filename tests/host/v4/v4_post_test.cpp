// The POST runner over a fake line runner: each line's answer, output and
// pushed cells are scripted, and every line sent is recorded, so the set-up
// lines, the marker, the verdicts and the printed lines can be checked.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/post.h"

namespace {

struct Script {
  int32_t result = POST_LINE_DONE;
  std::string out;
  std::vector<int64_t> push;  // deepest first
};

// No line is executed here: the node is only there for its data stack, which run_line fills from
// the script and the runner reads and empties. Output and cells come from the answer table, keyed
// by the whole text of a line, so a script answers in the same way each time that line is sent.
struct Fake {
  std::unique_ptr<NodeState> node = std::make_unique<NodeState>();
  std::map<std::string, Script> answers;  // lines not listed complete silently
  std::vector<std::string> sent;
  std::string printed;
  // The runner holds plain pointers to this object and its node, so it must not be used after the
  // Fake is gone.
  PostRunner runner(uint32_t full_run = 1) {
    return PostRunner{this, node.get(), run_line, write, full_run};
  }
  static int32_t run_line(void* user, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                          uint32_t* out_length) {
    Fake* f = static_cast<Fake*>(user);
    std::string line(text, length);
    f->sent.push_back(line);
    auto it = f->answers.find(line);
    Script s = it == f->answers.end() ? Script{} : it->second;
    for (int64_t c : s.push) node_ds_push(f->node.get(), c);
    // The copy stops at the capacity, yet the length reported below is the full one. That is how
    // the runner can tell that output was cut: a script of 2000 bytes reports 2000 however few
    // were stored.
    for (size_t i = 0; i < s.out.size() && i < capacity; i++) out[i] = static_cast<uint8_t>(s.out[i]);
    *out_length = static_cast<uint32_t>(s.out.size());
    return s.result;
  }
  static void write(void* user, const char* text, uint32_t length) {
    static_cast<Fake*>(user)->printed.append(text, length);
  }
  // Neither printed nor sent is cleared here, so a test that runs twice on one Fake and compares
  // either of them has to clear it in between.
  PostTotals run(const std::vector<PostCase>& cases, uint32_t full_run = 1, int32_t* result = nullptr) {
    PostRunner r = runner(full_run);
    // The totals start at 99 so that a run which added to them, or left one unset, would show
    // wrong counts.
    PostTotals t{99, 99, 99};
    int32_t ok = v4_post_run(&r, cases.data(), static_cast<uint32_t>(cases.size()), &t);
    if (result) *result = ok;
    return t;
  }
};

// The pointer leads into the string itself, so the string must outlive the PostCase that holds it;
// a temporary would leave it dangling.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }
uint32_t size(const std::string& s) { return static_cast<uint32_t>(s.size()); }

const char* const LINE_A[] = {"a"};
const char* const LINE_B[] = {"b"};
const char* const LINE_C[] = {"c"};
const char* const ERR_THEN_OK[] = {"err", "ok"};

// These are the set-up lines the runner is expected to send: PLAIN before an ordinary case, CREATE
// before a fresh one, and FORGET ahead of CREATE once a marker exists. They must match the
// runner's text byte for byte, or the scripted answers keyed on them would not be found.
constexpr char FORGET[] = "DECIMAL FORTH DEFINITIONS FORGET (POST)";
constexpr char CREATE[] = "DECIMAL FORTH DEFINITIONS CREATE (POST)";
constexpr char PLAIN[] = "DECIMAL FORTH DEFINITIONS";

TEST(V4Post, OutputLongerThanTheCaptureFailsExactKindsButNotThePrefixKind) {
  Fake f;
  std::string big(2000, 'x');
  f.answers["a"] = Script{POST_LINE_DONE, big, {}};
  std::string first(1024, 'x');
  struct Row {
    uint32_t kind;
    const std::string* expected;
    bool passes;
  } rows[] = {
      {POST_EXACT, &first, false}, {POST_OUTPUT, &first, false}, {POST_EXACT, &big, false},
      {POST_OUTPUT, &big, false},  {POST_PREFIX, &first, true},   {POST_DEPTH, &first, true},
  };
  // The script pushes no cells and each row expects depth 0, so the output alone decides. The
  // exact and output kinds fail both with the first 1024 bytes, because the real output went on,
  // and with all 2000, because they were not all captured. The prefix kind needs just the start,
  // and the depth kind does not look at output.
  for (const Row& row : rows) {
    f.printed.clear();
    PostCase c{"BIG.out", LINE_A, 1, row.kind, nullptr, 0, bytes(*row.expected), size(*row.expected)};
    PostTotals t = f.run({c});
    EXPECT_EQ(t.tests, 1u);
    EXPECT_EQ(t.passed, row.passes ? 1u : 0u) << "kind " << row.kind << " expected " << row.expected->size();
    if (!row.passes) {
      // The failure line shows at most 255 bytes of the output.
      EXPECT_EQ(f.printed.rfind("POST FAIL: BIG.out out<" + std::string(255, 'x') + "> stack<>\n", 0), 0u)
          << f.printed.substr(0, 300);
    }
  }
}

TEST(V4Post, VerdictsByKind) {
  Fake f;
  f.answers["err"] = Script{POST_LINE_ERROR, "E", {}};
  // Together with the line before it this gives the output "EK" and leaves one cell, 7, which the
  // two-line cases below rely on.
  f.answers["ok"] = Script{POST_LINE_DONE, "K", {7}};
  f.answers["a"] = Script{POST_LINE_DONE, "5 5 \n", {1, 2}};
  f.answers["b"] = Script{POST_LINE_DONE, "hi", {}};
  f.answers["c"] = Script{POST_LINE_QUIT, "", {}};
  const int64_t s12[] = {1, 2}, s21[] = {2, 1}, s7[] = {7};
  std::string five = "5 5 \n", fiv = "5 5", hi = "hi", ek = "EK";
  struct Row {
    const char* what;
    PostCase c;
    bool passes;
  } rows[] = {
      {"kind 3 passes when an earlier line errs", {"X.e", ERR_THEN_OK, 2, POST_ERROR, nullptr, 0, nullptr, 0}, true},
      {"kind 3 fails without an error", {"X.n", LINE_B, 1, POST_ERROR, nullptr, 0, nullptr, 0}, false},
      {"an error fails the other kinds", {"X.f", ERR_THEN_OK, 2, POST_DEPTH, nullptr, 1, nullptr, 0}, false},
      {"exact: stack deepest first and output", {"X.a", LINE_A, 1, POST_EXACT, s12, 2, bytes(five), size(five)}, true},
      {"exact: cells in the wrong order", {"X.b", LINE_A, 1, POST_EXACT, s21, 2, bytes(five), size(five)}, false},
      {"exact: output short of a byte", {"X.c", LINE_A, 1, POST_EXACT, s12, 2, bytes(fiv), size(fiv)}, false},
      {"depth only", {"X.d", LINE_A, 1, POST_DEPTH, nullptr, 2, nullptr, 0}, true},
      {"depth differs", {"X.g", LINE_A, 1, POST_DEPTH, nullptr, 1, nullptr, 0}, false},
      {"output kind ignores the cells", {"X.h", LINE_B, 1, POST_OUTPUT, nullptr, 0, bytes(hi), size(hi)}, true},
      {"prefix of a longer output", {"X.i", LINE_A, 1, POST_PREFIX, nullptr, 2, bytes(fiv), size(fiv)}, true},
      {"prefix longer than the output", {"X.j", LINE_B, 1, POST_PREFIX, nullptr, 0, bytes(five), size(five)}, false},
      {"a QUIT fails every kind", {"X.q", LINE_C, 1, POST_ERROR, nullptr, 0, nullptr, 0}, false},
      {"outputs of the lines follow each other", {"X.k", ERR_THEN_OK, 2, POST_ERROR, s7, 1, bytes(ek), size(ek)}, true},
      {"no such kind", {"X.z", LINE_B, 1, 5, nullptr, 0, nullptr, 0}, false},
  };
  // One Fake serves the whole table, so cells left by one row would spoil the depth of the next.
  // The check on the node's depth at the end of each round guards that.
  for (const Row& row : rows) {
    PostTotals t = f.run({row.c});
    EXPECT_EQ(t.passed, row.passes ? 1u : 0u) << row.what;
    EXPECT_EQ(t.failed, row.passes ? 0u : 1u) << row.what;
    EXPECT_EQ(f.node->ds.depth, 0u) << "the stack is emptied after the case";
  }
}

TEST(V4Post, FailureLinesShowTheOutputAndTheStackDeepestFirst) {
  Fake f;
  f.answers["a"] = Script{POST_LINE_DONE, "out", {1, 2, 3}};
  f.answers["c"] = Script{POST_LINE_QUIT, "q", {}};
  PostCase c{"THREE.cells", LINE_A, 1, POST_DEPTH, nullptr, 0, nullptr, 0};
  int32_t ok = 1;
  PostTotals t = f.run({c}, 1, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(f.printed, "POST FAIL: THREE.cells out<out> stack<1 2 3 >\nPARITY:V4_POST tests=1 pass=0 fail=1\n");
  EXPECT_EQ(t.tests, 1u);

  f.printed.clear();
  PostCase q{"QUIT.case", LINE_C, 1, POST_DEPTH, nullptr, 0, nullptr, 0};
  f.run({q});
  EXPECT_EQ(f.printed.rfind("POST FAIL: QUIT.case ended with QUIT: out<q> stack<>\n", 0), 0u) << f.printed;

  // The set-up line's own output counts; a failed set-up runs no line.
  f.printed.clear();
  f.sent.clear();
  // With the set-up line itself failing, its output "no" stands in the failure line, and the
  // record of sent lines must hold PLAIN and nothing else: the case's own line "a" was not tried.
  f.answers[PLAIN] = Script{POST_LINE_ERROR, "no", {}};
  f.run({c});
  EXPECT_EQ(f.printed.rfind("POST FAIL: THREE.cells could not be put in its starting state: out<no> stack<>\n", 0), 0u)
      << f.printed;
  EXPECT_EQ(f.sent, (std::vector<std::string>{PLAIN}));
  f.answers.erase(PLAIN);

  // 40 cells: the 32 nearest the top, deepest first.
  f.printed.clear();
  std::vector<int64_t> many;
  for (int64_t k = 1; k <= 40; k++) many.push_back(k);
  f.answers["a"] = Script{POST_LINE_DONE, "", many};
  f.run({c});
  std::string cells;
  // With 1 to 40 pushed, 40 is on top. The 32 cells nearest the top begin at 40 - 32 + 1 = 9, so
  // the expected text runs from 9 up to 40.
  for (int64_t k = 9; k <= 40; k++) cells += std::to_string(k) + " ";
  EXPECT_EQ(f.printed.rfind("POST FAIL: THREE.cells out<> stack<" + cells + ">\n", 0), 0u) << f.printed;
}

TEST(V4Post, ALineThatDoesNotComeBackStopsThePost) {
  Fake f;
  f.answers["b"] = Script{POST_LINE_LOST, "half", {}};
  PostCase a{"A.ok", LINE_A, 1, POST_DEPTH, nullptr, 0, nullptr, 0};
  PostCase b{"B.lost", LINE_B, 1, POST_DEPTH, nullptr, 0, nullptr, 0};
  PostCase c{"C.never", LINE_C, 1, POST_DEPTH, nullptr, 0, nullptr, 0};
  int32_t ok = 1;
  // Of five cases the first passes and the second is lost. The lost one counts as run and failed,
  // which gives tests=2, and the remaining three are reported as not run.
  PostTotals t = f.run({a, b, c, c, c}, 1, &ok);
  EXPECT_EQ(ok, 0);
  EXPECT_EQ(t.tests, 2u);
  EXPECT_EQ(t.passed, 1u);
  EXPECT_EQ(t.failed, 1u);
  EXPECT_EQ(f.printed,
            "POST FAIL: B.lost out<half> stack<>\n"
            "POST: the node did not come back from B.lost; 3 not run\n"
            "PARITY:V4_POST tests=2 pass=1 fail=1\n");
  for (const std::string& s : f.sent) EXPECT_NE(s, "c") << "no line runs after the node was lost";

  // Lost while the dictionary is put back: counted as a failure, not a test.
  Fake g;
  g.answers[FORGET] = Script{POST_LINE_LOST, "", {}};
  PostCase fresh{"F.fresh", LINE_A, 1, POST_DEPTH | POST_FRESH, nullptr, 0, nullptr, 0};
  // The first fresh case has no marker to forget and passes, as does the plain one. The third case
  // needs FORGET, which is lost before its own line runs, so it and the last one make "2 not run".
  // The loss adds a failure but no test, so here passed and failed add up to more than tests.
  t = g.run({fresh, a, fresh, c});
  EXPECT_EQ(g.printed,
            "POST: the node did not come back from putting the dictionary back before F.fresh; 2 not run\n"
            "PARITY:V4_POST tests=2 pass=2 fail=1\n");
}

TEST(V4Post, TheMarkerIsMadeByTheFirstFreshCaseAndPutBackByEachLaterOne) {
  PostCase plain{"P.plain", LINE_A, 1, POST_DEPTH, nullptr, 0, nullptr, 0};
  PostCase fresh{"F.fresh", LINE_B, 1, POST_DEPTH | POST_FRESH, nullptr, 0, nullptr, 0};
  PostCase full{"F.full", LINE_C, 1, POST_DEPTH | POST_FRESH | POST_FULL_RUN_ONLY, nullptr, 0, nullptr, 0};
  {
    // No FORGET before a marker was made, even when the first fresh case is
    // not the first row.
    Fake f;
    PostTotals t = f.run({plain, fresh, plain, fresh});
    EXPECT_EQ(t.passed, 4u);
    EXPECT_EQ(f.sent, (std::vector<std::string>{PLAIN, "a", CREATE, "b", PLAIN, "a", FORGET, CREATE, "b"}));
  }
  {
    // A skipped full-run case leaves the mark set: the next case that runs
    // makes the marker again.
    Fake f;
    PostTotals t = f.run({fresh, full, plain, plain}, 0);
    EXPECT_EQ(t.tests, 3u);
    EXPECT_EQ(f.sent, (std::vector<std::string>{CREATE, "b", FORGET, CREATE, "a", PLAIN, "a"}));
    EXPECT_EQ(f.printed, "PARITY:V4_POST tests=3 pass=3 fail=0\n");
  }
  {
    // In a full run the full case puts the dictionary back for itself, so the plain case after it
    // gets the plain set-up, unlike the run above where it was skipped.
    Fake f;
    PostTotals t = f.run({fresh, full, plain}, 1);
    EXPECT_EQ(t.tests, 3u);
    EXPECT_EQ(f.sent, (std::vector<std::string>{CREATE, "b", FORGET, CREATE, "c", PLAIN, "a"}));
  }
  {
    // A marker whose set-up failed was not made: nothing to forget.
    Fake f;
    f.answers[CREATE] = Script{POST_LINE_ERROR, "", {}};
    f.run({fresh, fresh});
    // Neither "b" nor FORGET may appear: a failed CREATE stops the case, and forgetting a marker
    // that does not exist would be an error of its own.
    EXPECT_EQ(f.sent, (std::vector<std::string>{CREATE, CREATE}));
  }
  PostCase cases[] = {plain, fresh, full, full};
  EXPECT_EQ(v4_post_case_count(cases, 4, 1), 4u);
  // The two cases flagged POST_FULL_RUN_ONLY drop out of the count when the run is not a full one,
  // leaving 4 - 2 = 2.
  EXPECT_EQ(v4_post_case_count(cases, 4, 0), 2u);
}

TEST(V4Post, TheStackIsEmptiedBeforeTheSetUpAndBeforeTheLines) {
  Fake f;
  // The set-up line leaves 42, and 9 is on the stack before the run. Line "a" pushes nothing and
  // the case expects depth 0, so it passes only if both cells are gone when the depth is checked.
  f.answers[PLAIN] = Script{POST_LINE_DONE, "", {42}};
  node_ds_push(f.node.get(), 9);
  PostCase c{"E.empty", LINE_A, 1, POST_DEPTH, nullptr, 0, nullptr, 0};
  PostTotals t = f.run({c});
  EXPECT_EQ(t.passed, 1u) << f.printed;
}

TEST(V4Post, Numbers) {
  Fake f;
  PostRunner r = f.runner();
  // INT64_MIN has no positive counterpart in 64 bits, so a printer that simply negated its
  // argument would overflow on it.
  for (int64_t n : {int64_t{0}, int64_t{-5}, int64_t{1234567}, INT64_MAX, INT64_MIN}) {
    f.printed.clear();
    v4_post_print_number(&r, n);
    EXPECT_EQ(f.printed, std::to_string(n));
  }
  f.printed.clear();
  v4_post_print(&r, "text");
  v4_post_print(&r, "");
  EXPECT_EQ(f.printed, "text");
}

}  // namespace
