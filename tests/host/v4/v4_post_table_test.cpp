// The POST's table: its format (names, kinds, flags, expected values), the
// rows given for it, and the whole table run by the POST runner over the
// node system assembled from its sources, where every case must pass and
// leave the console as a fresh system has it. A node system with one word
// broken on purpose fails that word's cases.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/post.h"
#include "v4_system_harness.h"

namespace {

std::vector<PostRow> rows() {
  uint32_t n = 0;
  const PostRow* r = v4_post_rows(&n);
  return std::vector<PostRow>(r, r + n);
}

uint32_t line_count(const PostRow& r) {
  uint32_t n = 0;
  while (n < POST_ROW_LINES && r.lines[n]) n++;
  return n;
}

bool has_word(const std::string& line, const std::string& word) {
  size_t at = 0;
  while ((at = line.find(word, at)) != std::string::npos) {
    bool start = at == 0 || line[at - 1] == ' ';
    bool end = at + word.size() == line.size() || line[at + word.size()] == ' ';
    if (start && end) return true;
    at++;
  }
  return false;
}

TEST(V4PostTable, EveryRowHasTheTablesFormat) {
  std::set<std::string> names;
  for (const PostRow& r : rows()) {
    std::string name = r.name ? r.name : "";
    SCOPED_TRACE(name);
    // "WORD.case": the word (which may hold dots itself), a dot, the case in
    // lower case, digits and underscores.
    size_t dot = name.rfind('.');
    ASSERT_NE(dot, std::string::npos);
    EXPECT_GT(dot, 0u);
    std::string kase = name.substr(dot + 1);
    EXPECT_FALSE(kase.empty());
    for (char c : kase) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') << c;
    for (char c : name.substr(0, dot)) EXPECT_TRUE(c > ' ' && c < 127 && !(c >= 'a' && c <= 'z')) << c;
    EXPECT_TRUE(names.insert(name).second) << "a name used twice";

    EXPECT_EQ(r.flags & ~(POST_KIND_MASK | POST_FULL_RUN_ONLY | POST_FRESH), 0u) << "unknown flag bits";
    uint32_t kind = r.flags & POST_KIND_MASK;
    EXPECT_LE(kind, static_cast<uint32_t>(POST_PREFIX));
    uint32_t lines = line_count(r);
    EXPECT_GE(lines, 1u);
    for (uint32_t i = lines; i < POST_ROW_LINES; i++) EXPECT_EQ(r.lines[i], nullptr) << "lines after the end";
    for (uint32_t i = 0; i < lines; i++) {
      std::string l = r.lines[i];
      EXPECT_LE(l.size(), 1024u);
      EXPECT_EQ(l.find('\n'), std::string::npos);
      // No case waits for a key, restarts or leaves the system.
      for (const char* w : {"KEY", "EXPECT", "QUERY", "QUIT", "ABORT", "COLD", "WARM", "BYE", "MINT-VORN",
                            "KERNEL-WORD"})
        EXPECT_FALSE(has_word(l, w)) << w << " in: " << l;
    }
    bool needs_output = kind == POST_EXACT || kind == POST_OUTPUT || kind == POST_PREFIX;
    EXPECT_EQ(r.output != nullptr, needs_output) << "the output is given exactly for kinds 0, 2 and 4";
    if (r.output) {
      EXPECT_LE(std::string(r.output).size(), POST_CAPTURE_BYTES);
    }
    if (kind == POST_EXACT) {
      EXPECT_LE(r.depth, POST_ROW_CELLS);
    } else {
      for (int64_t c : r.stack) EXPECT_EQ(c, 0) << "cells are checked by kind 0 only";
    }
    if (kind == POST_ERROR) {
      EXPECT_EQ(r.depth, 0u);
    }
  }
}

TEST(V4PostTable, TheCasesAreTheRows) {
  uint32_t n = 0, m = 0;
  const PostRow* r = v4_post_rows(&n);
  const PostCase* c = v4_post_table(&m);
  ASSERT_EQ(n, m);
  ASSERT_GT(n, 0u);
  EXPECT_STREQ(c[0].name, "DUP.basic");
  EXPECT_STREQ(c[n - 1].name, "L8-HOLD.basic");
  for (uint32_t i = 0; i < n; i++) {
    EXPECT_EQ(c[i].name, r[i].name);
    EXPECT_EQ(c[i].line_count, line_count(r[i]));
    EXPECT_EQ(c[i].lines, r[i].lines);
    EXPECT_EQ(c[i].flags, r[i].flags);
    EXPECT_EQ(c[i].depth, r[i].depth);
    EXPECT_EQ(c[i].output_length, r[i].output ? std::string(r[i].output).size() : 0u);
  }
}

// The rows given for the table, where the node system has their words; the
// last row is L8-HOLD's.
TEST(V4PostTable, TheGivenRowsAreInTheTableAsGiven) {
  struct Given {
    const char* name;
    const char* line;
    uint32_t flags;
    uint32_t depth;
    std::vector<int64_t> stack;
    const char* output;
  } given[] = {
      {"DUP.basic", "5 DUP . . CR", 0x10, 0, {}, "5 5 \n"},
      {"DUP.empty_stack", "DUP", 3, 0, {}, nullptr},
      {"DROP.depth_change", "DEPTH 1 2 DROP DEPTH SWAP - . CR", 0, 1, {0}, "1 \n"},
      {"UNTIL.basic", ": TEST8 BEGIN DUP 1- DUP 0= UNTIL ; 5 TEST8 . CR", 0x10, 5, {5, 4, 3, 2, 1}, "0 \n"},
      {"ENTROPY@.after_execution", ": TESTWORD 1 1 + DROP ; TESTWORD ' TESTWORD ENTROPY@ . CR", 0x18, 0, {}, "1 \n"},
      {"BLOCK.basic", "1 BLOCK DUP . CR", 0x11, 1, {}, nullptr},
  };
  for (const Given& g : given) {
    SCOPED_TRACE(g.name);
    const PostRow* found = nullptr;
    for (const PostRow& r : rows())
      if (std::string(r.name) == g.name) found = &r;
    ASSERT_NE(found, nullptr);
    found = nullptr;
    uint32_t n = 0;
    const PostRow* all = v4_post_rows(&n);
    for (uint32_t i = 0; i < n; i++)
      if (std::string(all[i].name) == g.name) found = &all[i];
    EXPECT_EQ(line_count(*found), 1u);
    EXPECT_STREQ(found->lines[0], g.line);
    EXPECT_EQ(found->flags, g.flags);
    EXPECT_EQ(found->depth, g.depth);
    for (size_t k = 0; k < g.stack.size(); k++) EXPECT_EQ(found->stack[k], g.stack[k]);
    if (g.output) {
      EXPECT_STREQ(found->output, g.output);
    }
  }
}

// The POST runner over a node system of the harness.
struct Runner {
  v4sys::System& s;
  std::string printed;
  static int32_t run_line(void* user, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                          uint32_t* out_length) {
    Runner* r = static_cast<Runner*>(user);
    v4sys::Answer a = r->s.line(std::string(text, length));
    for (size_t i = 0; i < a.out.size() && i < capacity; i++) out[i] = static_cast<uint8_t>(a.out[i]);
    *out_length = static_cast<uint32_t>(a.out.size());
    bool ended = a.result == v4sys::LINE_QUIT || a.result == v4sys::LINE_DONE || a.result == v4sys::LINE_ERROR;
    return ended ? a.result : POST_LINE_LOST;
  }
  static void write(void* user, const char* text, uint32_t length) {
    static_cast<Runner*>(user)->printed.append(text, length);
  }
  int32_t run(PostTotals* t) {
    PostRunner pr{this, s.hera(), run_line, write, 1};
    uint32_t n = 0;
    const PostCase* cases = v4_post_table(&n);
    return v4_post_run(&pr, cases, n, t);
  }
};

std::string capsule_dir() { return std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4"; }

std::vector<std::string> sources() {
  return v4sys::read_sources(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4/sys");
}

TEST(V4PostTable, EveryCasePassesOnTheNodeSystemAndTheConsoleIsLeftFresh) {
  v4sys::System s(v4sys::map_source(), sources());
  ASSERT_TRUE(s.ok()) << s.why();
  ASSERT_EQ(s.bring_up_to_post(capsule_dir()), "");
  v4sys::Answer order = s.line("ORDER");
  v4sys::Answer words = s.line("WORDS");
  auto blocks_before = s.blocks;
  Runner r{s, ""};
  PostTotals t{};
  int32_t ok = r.run(&t);
  uint32_t n = 0;
  v4_post_table(&n);
  EXPECT_EQ(ok, 1) << r.printed;
  EXPECT_EQ(t.tests, n);
  EXPECT_EQ(t.passed, n);
  EXPECT_EQ(r.printed, "PARITY:V4_POST tests=" + std::to_string(n) + " pass=" + std::to_string(n) + " fail=0\n");
  // What a user gets after the POST: decimal, FORTH, no key eaten, and the
  // dictionary of a fresh system but for the marker.
  node_ds_reset(s.hera());
  EXPECT_EQ(s.line("BASE @ . STATE @ .").out, "10 0 ");
  EXPECT_EQ(s.line("ORDER").out, order.out);
  EXPECT_EQ(s.line("DEPTH .").out, "0 ");
  EXPECT_EQ(s.line("LOG-LEVEL@ . SCR @ .").out, "1 0 ");
  // The blocks a user has are as they were; a block the POST wrote anew
  // holds what it read there (nothing).
  for (const auto& [lbn, bytes] : s.blocks) {
    auto it = blocks_before.find(lbn);
    std::array<uint8_t, 1024> zero{};
    EXPECT_EQ(bytes, it == blocks_before.end() ? zero : it->second) << "block " << lbn;
  }
  std::string after = s.line("WORDS").out;
  EXPECT_NE(after.find("(POST)"), std::string::npos);
}

// Sabotage: DUP broken in the system's source makes its cases fail.
TEST(V4PostTable, ABrokenWordFailsItsCases) {
  std::vector<std::string> src = sources();
  bool broken = false;
  const std::string good = ": DUP    dup ;";
  for (std::string& text : src) {
    size_t at = text.find(good);
    if (at != std::string::npos && !broken) {
      text.replace(at, good.size(), ": DUP    dup dup ;");  // one copy too many
      broken = true;
    }
  }
  ASSERT_TRUE(broken) << "no definition of DUP found to break";
  v4sys::System s(v4sys::map_source(), src);
  ASSERT_TRUE(s.ok()) << s.why();
  ASSERT_EQ(s.bring_up_to_post(capsule_dir()), "");
  Runner r{s, ""};
  PostTotals t{};
  EXPECT_EQ(r.run(&t), 0);
  EXPECT_GT(t.failed, 0u);
  EXPECT_NE(r.printed.find("POST FAIL: DUP.basic out<"), std::string::npos) << r.printed;
  EXPECT_NE(r.printed.find(" fail=" + std::to_string(t.failed) + "\n"), std::string::npos);
}

}  // namespace
