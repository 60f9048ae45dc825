// The dictionary-space words (HERE ALIGN ALLOT , C, 2, PAD SP! SP@ LATEST) and
// the dictionary-header words (SMUDGE HIDDEN >BODY >NAME NAME> >LINK LINK> CFA
// LFA NFA PFA TRAVERSE INTERPRET FIND '), driven through Forth sessions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/vm_word_rows.h"
#include "word_source/core/dictionary_space_words.h"

namespace {

using vmtest::Match;
using vmtest::Result;
using vmtest::Row;
using vmtest::Session;

constexpr Match IN = Match::Contains;
constexpr Cell LIMIT = static_cast<Cell>(VM_DICT_LIMIT);

Cell xt_of(Session& s, const char* name) { return static_cast<Cell>(reinterpret_cast<UCell>(s.find(name))); }

// A line that moves HERE to the VM address `at`.
std::string here_to(Cell at) { return "HERE NEGATE " + std::to_string(at) + " + ALLOT"; }

TEST(DictionarySpace, Sessions) {
  vmtest::run_rows({
      {{"HERE 10 ALLOT HERE SWAP - . CR"}, "10 \n", {}, false},
      {{"10 ALLOT HERE -4 ALLOT HERE SWAP - . CR"}, "-4 \n", {}, false},
      {{"-4 ALLOT"}, "", {}, true},  // below the fence
      {{"HERE 65 C, HERE SWAP - . CR"}, "1 \n", {}, false},
      {{"42 , HERE 8 - @ . CR"}, "42 \n", {}, false},
      {{"256 C, HERE 1 - C@ . CR"}, "0 \n", {}, false},
      {{"12345 67890 2, HERE 16 - 2@ . . CR"}, "67890 12345 \n", {}, false},
      {{"ALIGN HERE 1 C, 5 , HERE SWAP - ."}, "16 ", {}, false},  // 1 + 7 zero bytes + 8
      {{"ALIGN HERE 1 C, ALIGN HERE SWAP - ."}, "8 ", {}, false},
      {{"PAD PAD = . CR"}, "-1 \n", {}, false},
      {{"PAD HERE = . CR"}, "0 \n", {}, false},
      {{"42 43 SP@ >R 44 45 R> SP! . . CR"}, "43 42 \n", {}, false},
      {{"SP@"}, "", {-1}, false},
      {{"7 SP@"}, "", {7, 0}, false},
      {{"0 SP!"}, "", {}, true},
      {{"1 2 -1 SP!"}, "", {}, false},
      {{"1 2 2 SP!"}, "", {1, 2}, true},  // n above the top index after the pop
      {{"1 2 -2 SP!"}, "", {1, 2}, true},
      {{"LATEST LATEST = . CR"}, "-1 \n", {}, false},
      {{"LATEST HERE = ."}, "-1 ", {}, false},
      // Empty stacks fail silently; 2, pops nothing when one cell is short.
      {{"ALLOT"}, "", {}, true},
      {{","}, "", {}, true},
      {{"C,"}, "", {}, true},
      {{"5 2,"}, "", {5}, true},
      {{"SP!"}, "", {}, true},
  });
}

// The storing words refuse to end beyond the dictionary limit and change
// nothing then; ALLOT may take HERE to the limit itself but not past it, and
// down to the fence (the start of the user dictionary) but not below it.
TEST(DictionarySpace, LimitsLeaveHereUnchanged) {
  constexpr Cell FENCE = -1;  // a start of FENCE + n: n above the fence
  struct Limit {
    Cell start;        // HERE before the word
    const char* line;
    bool fails;
    Cell here_after;   // when it succeeds
  };
  const Limit cases[] = {
      {LIMIT - 8, "42 ,", false, LIMIT},
      {LIMIT - 7, "42 ,", true, 0},  // aligning first leaves no room
      {LIMIT, "42 ,", true, 0},
      {LIMIT - 1, "65 C,", false, LIMIT},
      {LIMIT, "65 C,", true, 0},
      {LIMIT - 16, "1 2 2,", false, LIMIT},
      {LIMIT - 15, "1 2 2,", true, 0},
      {LIMIT - 5, "5 ALLOT", false, LIMIT},
      {LIMIT - 5, "6 ALLOT", true, 0},
      {FENCE + 100, "-100 ALLOT", false, FENCE},
      {FENCE + 100, "-101 ALLOT", true, 0},
      {FENCE + 100, "9223372036854775807 ALLOT", true, 0},   // the sum wraps
      {FENCE + 100, "-9223372036854775808 ALLOT", true, 0},
  };
  for (const Limit& c : cases) {
    Session s;
    Cell fence = static_cast<Cell>(s.vm()->fence_here);
    auto at = [&](Cell v) { return v >= FENCE && v < FENCE + 1000 ? fence + (v - FENCE) : v; };
    Cell start = at(c.start);
    ASSERT_FALSE(s.run(here_to(start)).error) << c.line;
    ASSERT_EQ(s.vm()->here, static_cast<uint64_t>(start));
    Result r = s.run(c.line);
    EXPECT_EQ(r.error, c.fails) << c.start << " " << c.line;
    EXPECT_EQ(r.output, "") << c.line;  // these failures are silent
    EXPECT_EQ(s.vm()->here, static_cast<uint64_t>(c.fails ? start : at(c.here_after))) << c.start << " " << c.line;
    EXPECT_TRUE(r.stack.empty()) << c.line;
  }
  Session s;  // a stored cell can be read back at the very top of the dictionary
  Result r = s.run({here_to(LIMIT - 8), "77 ,", "HERE 8 - @"});
  EXPECT_EQ(r.stack, (std::vector<Cell>{77}));
}

TEST(DictionarySpace, CommaAlignsWithZeroBytes) {
  Session s;
  s.run("ALIGN");
  uint64_t at = s.vm()->here;
  std::memset(s.vm()->memory + at, 0xFF, 16);
  Result r = s.run("1 C, -1 ,");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(s.vm()->here, at + 16);
  EXPECT_EQ(s.vm()->memory[at], 1);
  for (int i = 1; i < 8; i++) EXPECT_EQ(s.vm()->memory[at + i], 0) << i;
  EXPECT_EQ(vm_load_cell(s.vm(), at + 8), -1);
}

TEST(DictionarySpace, PadIsScratchOutsideDictionaryAndBlockWindow) {
  Session s;
  uint64_t here = s.vm()->here;
  Result r = s.run("PAD 999 OVER ! HERE 42 , PAD @ 999 = . CR");
  EXPECT_EQ(r.output, "-1 \n");
  EXPECT_EQ(r.stack, (std::vector<Cell>{static_cast<Cell>(VM_PAD_ADDR), static_cast<Cell>(here)}));
  EXPECT_GE(VM_PAD_ADDR, VM_DICT_LIMIT);
  EXPECT_LE(VM_PAD_ADDR + VM_PAD_SIZE, VM_BLOCK_WINDOW);
  // The whole pad is usable memory; text placed there never reaches a block slot.
  r = s.run("PAD 4096 32 FILL PAD 4095 + C@");
  EXPECT_EQ(r.stack.back(), 32);
  for (uint64_t i = VM_BLOCK_WINDOW; i < VM_MEMORY_SIZE; i++) ASSERT_EQ(s.vm()->memory[i], 0) << i;
}

TEST(DictionaryHeaders, Sessions) {
  vmtest::run_rows({
      {{"FIND nonexistent . CR"}, "0 \n", {}, false},
      {{"FIND"}, "", {}, true},
      {{"' NONEXISTENT >BODY"}, "': word 'NONEXISTENT' not found", {}, true, IN},
      {{"'"}, "': unable to parse word", {}, true, IN},
      {{">BODY"}, ">BODY: Stack underflow", {}, true, IN},
      {{"0 >BODY"}, ">BODY: Invalid execution token (NULL)", {}, true, IN},
      {{"12345 >BODY"}, ">BODY: Unable to get data field address for entry 0x3039", {}, true, IN},
      {{"CREATE ABCDEFGH ' ABCDEFGH DUP PFA SWAP >BODY = ."}, "-1 ", {}, false},
      {{"' DUP DUP >NAME NAME> = ."}, "-1 ", {}, false},
      {{"' DUP DUP NFA NAME> = ."}, "-1 ", {}, false},
      {{"' DUP DUP >LINK = ."}, "-1 ", {}, false},
      {{"' DUP DUP LFA = ."}, "-1 ", {}, false},
      {{"' DUP DUP CFA = ."}, "-1 ", {}, false},
      {{"' DUP LINK> ' DROP = ."}, "-1 ", {}, false},  // DUP's older neighbour
      {{"' DROP LINK>"}, "", {0}, false},              // the oldest entry
      {{"' DUP >NAME DUP 1 TRAVERSE SWAP - ."}, "5 ", {}, false},  // ('D' AND 0x1F) + 1
      {{"' DUP >NAME DUP 0 TRAVERSE = ."}, "-1 ", {}, false},
      {{"' DUP >NAME DUP 4294967295 TRAVERSE = ."}, "-1 ", {}, false},  // -1 as 32 bits
      {{"' DUP >NAME DUP 4294967297 TRAVERSE SWAP - ."}, "5 ", {}, false},  // 1 as 32 bits
      // Failures of the header words other than >BODY and ' are silent.
      {{"0 >NAME"}, "", {}, true},
      {{">NAME"}, "", {}, true},
      {{"0 CFA"}, "", {}, true},
      {{"0 >LINK"}, "", {}, true},
      {{"PFA"}, "", {}, true},
      {{"0 PFA"}, "", {}, true},
      {{"12345 PFA"}, "", {}, true},
      {{"NAME>"}, "", {}, true},
      {{"' DUP NAME>"}, "", {}, true},  // an xt is no name field
      {{"0 LINK>"}, "", {}, true},
      {{"12345 LINK>"}, "", {}, true},
      {{"' DUP 8 + LINK>"}, "", {}, true},  // inside a header, but no link field
      {{"1 TRAVERSE"}, "", {1}, true},
      {{"0 1 TRAVERSE"}, "", {}, true},
      {{"12345 1 TRAVERSE"}, "", {}, true},
      {{"SMUDGE"}, "", {}, true},
      {{"HIDDEN"}, "", {}, true},
  });
}

TEST(DictionaryHeaders, FindAndTickPushTheEntry) {
  Session s;
  Result r = s.run("FIND DUP");
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.stack, (std::vector<Cell>{xt_of(s, "DUP")}));
  EXPECT_NE(r.stack[0], 0);
  s.clear_stacks();
  r = s.run("' DUP FIND DUP =");
  EXPECT_EQ(r.stack, (std::vector<Cell>{-1}));
  s.clear_stacks();
  // A name longer than the 127-character buffer is taken whole and not found;
  // no tail of it is run as a word of its own.
  r = s.run("FIND " + std::string(130, 'x') + " 5");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{0, 5}));
  s.clear_stacks();
  r = s.run("' " + std::string(130, 'x'));
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("': word 'xxxx"), std::string::npos) << r.output;
}

TEST(DictionaryHeaders, BodyAndNameAreHostAddressesOfTheEntry) {
  Session s;
  Result r = s.run("CREATE test9 ' test9 >BODY ' test9 >NAME");
  ASSERT_FALSE(r.error) << r.output;
  DictEntry* e = s.find("test9");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(r.stack, (std::vector<Cell>{static_cast<Cell>(reinterpret_cast<UCell>(vm_word_data_field(e))),
                                        static_cast<Cell>(reinterpret_cast<UCell>(dict_entry_name(e)))}));
  // Host addresses are no VM addresses: @ refuses them.
  s.clear_stacks();
  r = s.run("' test9 >BODY @");
  EXPECT_TRUE(r.error);
}

TEST(DictionaryHeaders, HiddenAndSmudgeInCompileState) {
  // HIDDEN is not immediate: compiled into a body it runs later, outside
  // compile state, and fails there; run while compiling it hides the word.
  vmtest::run_rows({
      {{": test10 HIDDEN 47 ;"}, "", {}, false},
      {{": test10 HIDDEN 47 ;", "test10"}, "", {}, true},
      {{": HIDE HIDDEN ; IMMEDIATE", ": test10 HIDE 47 ;", "FIND test10 ."}, "0 ", {}, false},
      {{": HIDE HIDDEN ; IMMEDIATE", ": test10 HIDE 47 ;", "test10"}, "UNKNOWN WORD: 'test10'", {}, true, IN},
      {{": SM SMUDGE ; IMMEDIATE", ": T3 SM 5 ;", "T3"}, "", {5}, false},
  });
}

TEST(DictionaryHeaders, InterpretClearsOnlyTheCompileFlag) {
  Session s;
  Result r = s.run(std::vector<std::string>{": GOI INTERPRET ; IMMEDIATE", ": FOO 1 GOI 2 3"});
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{2, 3}));  // 2 and 3 ran instead of being compiled
  EXPECT_EQ(s.vm()->compile_flag, 0u);
  EXPECT_EQ(vm_load_cell(s.vm(), s.vm()->state_addr), -1);  // STATE keeps its value
}

}  // namespace
