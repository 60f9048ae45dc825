// The heat and freezing words and the system-extras words, as typed at the
// console.
#include <gtest/gtest.h>

#include "fixtures/vm_session.h"

namespace {

using vmtest::Case;
using vmtest::Session;

// Each row gives the typed lines, the expected output, the stack left and whether an error is set.
// Heat counts executions, so one SQ reads back as 1. Names match in full: heating SQ leaves SQ2 at
// 0. Unknown names answer 0 without an error, and 5242878 + 4 ends beyond VM memory, so it is
// treated the same way.
TEST(HeatWords, ConsoleLines) {
  vmtest::run_cases({
      {{": SQ DUP * ;", "3 SQ . S\" SQ\" HEAT@ ."}, "9 1 ", {}, false},
      {{": SQ DUP * ;", "999 S\" SQ\" HEAT! S\" SQ\" HEAT@ ."}, "999 ", {}, false},
      {{": SQ DUP * ; : SQ2 ;", "999 S\" SQ\" HEAT! S\" SQ2\" HEAT@ ."}, "0 ", {}, false},
      {{": SQ DUP * ;", "S\" SQ\" FREEZE-WORD S\" SQ\" FROZEN? . S\" SQ\" UNFREEZE-WORD S\" SQ\" FROZEN? ."},
       "-1 0 ",
       {},
       false},
      {{"S\" NO-SUCH\" FROZEN? ."}, "0 ", {}, false},
      {{"S\" NO-SUCH\" HEAT@ ."}, "0 ", {}, false},
      {{"DECAY-RATE@ ."}, "1 ", {}, false},
      {{"5 FREEZE-WORD"}, "", {5}, true},  // one cell: error, the cell stays
      {{"1 2 HEAT!"}, "", {1, 2}, true},
      // A name of 32 characters is ignored; one running off the end of VM memory too.
      {{": SQ ;", "S\" SQ\" DROP 32 FREEZE-WORD S\" SQ\" FROZEN? ."}, "0 ", {}, false},
      {{"5242878 4 FROZEN? ."}, "0 ", {}, false},
      {{": SQ ;", "SQ S\" SQ\" SHOW-HEAT"}, "SQ: 1\n", {}, false},
      {{": SQ ;", "SQ SQ S\" SQ\" FREEZE-WORD S\" SQ\" SHOW-HEAT"}, "SQ: 2 (frozen)\n", {}, false},
      {{"S\" NOPE\" SHOW-HEAT"}, "Word not found: NOPE\n", {}, false},
      {{"FREEZE-CRITICAL S\" DUP\" FROZEN? S\" CR\" FROZEN? S\" OVER\" FROZEN?"}, "", {-1, -1, -1}, false},
  });
}

TEST(HeatWords, AllHeatsListsTheHottestFirst) {
  Session s;
  s.run(": AA ; : BB ;");
  s.run("5 S\" AA\" HEAT! 9 S\" BB\" HEAT!");
  DictEntry* bb = s.find("BB");
  // The flags are set directly on the entry. ALL-HEATS is expected to end the line after (frozen),
  // while SHOW-HEAT also prints (pinned).
  bb->flags |= DICT_HEAT_FROZEN | DICT_HEAT_PINNED;
  vmtest::Result r = s.run("ALL-HEATS");
  size_t b = r.output.find("BB                        9 (frozen)\n");
  size_t a = r.output.find("AA                        5\n");
  EXPECT_NE(r.output.find("=== Execution Heat (Phase 2) ==="), std::string::npos) << r.output;
  ASSERT_NE(b, std::string::npos) << r.output;
  ASSERT_NE(a, std::string::npos) << r.output;
  // Both are offsets into the output, so the smaller one was printed first.
  EXPECT_LT(b, a);
  r = s.run("S\" BB\" SHOW-HEAT");
  EXPECT_NE(r.output.find("BB: 9 (frozen) (pinned)"), std::string::npos) << r.output;
}

// For seed 1 the sum is 7806831264735756412; shifted right by 16 it is 119122791515133, whose
// remainder by 10 is 3. Seed 0 gives the same sequence as seed 1. With equal bounds the range
// holds one value, so 5 5 RANDOM has to give 5.
TEST(ExtrasWords, ConsoleLines) {
  vmtest::run_cases({
      {{"VERSION"}, "Quillmoth v3.2.0 aarch64 kernel 2026-11-20T19:25:50+00:00\n", {}, false},
      // seed 1 x 6364136223846793005 + 1442695040888963407, >> 16, mod 10
      {{"1 SEED 0 9 RANDOM . 0 9 RANDOM ."}, "3 0 ", {}, false},
      {{"0 SEED 0 9 RANDOM . 0 9 RANDOM ."}, "3 0 ", {}, false},
      {{"0 9 RANDOM ."}, "3 ", {}, false},  // unseeded: seed 1
      {{"5 5 RANDOM ."}, "5 ", {}, false},
      {{"(- meta (nested) text) 1 ."}, "1 ", {}, false},
      {{"0 TOP-WORDS"}, "TOP-WORDS: invalid count 0\n", {}, false},
      {{"0 ENTROPY@"}, "ENTROPY@: null dictionary entry", {}, true},
      {{"HERE ENTROPY@"}, "ENTROPY@: invalid dictionary entry address", {}, true},
      {{"ENTROPY@"}, "ENTROPY@: data stack underflow", {}, true},
      {{"5 RANDOM"}, "RANDOM: data stack underflow (need lo hi)", {5}, true},
      {{"WAIT"}, "WAIT: stack underflow", {}, true},
      {{": SQ DUP * ; 3 SQ DROP", "WORD-ENTROPY"}, "SQ: 1\n", {}, false},
      {{": SQ DUP * ; 3 SQ DROP", "3 TOP-WORDS"}, "Top 3 most frequently used words:\n", {}, false},
      {{"42 ' DUP ENTROPY! ' DUP ENTROPY@ ."}, "42 ", {}, false},
  });
  Session s;
  // Bounds given in the wrong order still produce a number between them, so the test checks the
  // range and not a fixed value.
  vmtest::Result r = s.run("9 1 RANDOM");
  ASSERT_EQ(r.stack.size(), 1u);
  EXPECT_GE(r.stack[0], 1);
  EXPECT_LE(r.stack[0], 9);
}

TEST(ExtrasWords, SeedIsPerVm) {
  // b exists before a is seeded and c is created after it, so equal results from the two rule out
  // a seed that leaks into running VMs or into new ones. d then shows that seed 7 repeats a's
  // value.
  Session a, b;
  a.run("7 SEED");
  vmtest::Result ra = a.run("0 999 RANDOM");
  vmtest::Result rb = b.run("0 999 RANDOM");
  Session c;
  vmtest::Result rc = c.run("0 999 RANDOM");
  EXPECT_EQ(rb.stack, rc.stack) << "SEED in one VM left the others' sequences alone";
  Session d;
  d.run("7 SEED");
  EXPECT_EQ(d.run("0 999 RANDOM").stack, ra.stack);
}

}  // namespace
