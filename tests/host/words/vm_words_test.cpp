// The stack, return-stack, arithmetic, mixed, double-cell, logical, memory
// and terminal word sets, driven through Forth sessions.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "fixtures/vm_word_rows.h"

namespace {

using vmtest::Match;
using vmtest::Result;
using vmtest::Row;
using vmtest::Session;

// Runs Forth source through a session and checks the console text, the data stack and the error
// flag it leaves. Most cases are rows handed to vmtest::run_rows, with the expected stack listed
// bottom first. The hand-written tests cover what a row cannot set up or see: full stacks,
// return-stack cells, raw VM memory and compiled bodies. They write vm->ds, vm->rs and the two
// stack indexes directly and then run a word, so that state has to be in place before the call to
// run.
constexpr Cell MIN = INT64_MIN;
constexpr Cell MAX = INT64_MAX;
constexpr Match IN = Match::Contains;

// VM addresses well above HERE and below the end of VM memory.
constexpr uint64_t SCRATCH = 4000000;
constexpr uint64_t MEM_END = VM_MEMORY_SIZE;

// Reads cell i of a word's compiled body. The data field holds a VM address rather than a host
// pointer, so the cell is fetched with vm_load_cell at body + 8 * i; cell 2 lies 16 bytes in.
UCell body_cell(VM* vm, DictEntry* e, int i) {
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(e));
  return static_cast<UCell>(vm_load_cell(vm, body + 8 * static_cast<uint64_t>(i)));
}

// Fills the data stack to its 1024 cells, the top one top.
void fill_stack(VM* vm, Cell top) {
  // Each cell gets its own value, index plus one, so a word that disturbs a lower cell shows up:
  // ds[1022] must still read 1023 afterwards.
  for (int32_t i = 0; i < VM_STACK_CELLS; i++) vm->ds[i] = i + 1;
  vm->ds[VM_STACK_CELLS - 1] = top;
  // dsp is the index of the top cell, not a count: -1 means empty and 1023 means full.
  vm->dsp = VM_STACK_CELLS - 1;
}

TEST(StackWords, Sessions) {
  // Failed depth checks leave the operands in place, but a bad PICK or ROLL index has already been
  // popped, so 1 2 3 3 PICK ends with 1 2 3. ROLL accepts 0 up to the depth left after its pop:
  // with three cells, 1 moves the bottom cell to the top, 2 moves the middle one, and both 0 and 3
  // change nothing.
  vmtest::run_rows({
      {{"2 3 + ."}, "5 ", {}, false},
      {{"1 2 3 0 PICK"}, "", {1, 2, 3, 3}, false},
      {{"1 2 3 2 PICK"}, "", {1, 2, 3, 1}, false},
      {{"1 2 3 3 PICK"}, "PICK: Invalid index 3 (stack depth: 3)", {1, 2, 3}, true, IN},
      {{"1 2 3 -1 PICK"}, "PICK: Invalid index -1 (stack depth: 3)", {1, 2, 3}, true, IN},
      {{"PICK"}, "PICK: Stack underflow", {}, true, IN},
      {{"1 2 3 0 ROLL"}, "", {1, 2, 3}, false},
      {{"1 2 3 1 ROLL"}, "", {2, 3, 1}, false},  // counted from the bottom
      {{"1 2 3 2 ROLL"}, "", {1, 3, 2}, false},
      {{"1 2 3 3 ROLL"}, "", {1, 2, 3}, false},
      {{"1 2 3 4 ROLL"}, "ROLL: Invalid index 4 (stack depth after pop: 3)", {1, 2, 3}, true, IN},
      {{"5 -1 ROLL"}, "ROLL: Invalid index -1", {5}, true, IN},
      {{"ROLL"}, "ROLL: Stack underflow", {}, true, IN},
      {{"DROP"}, "DROP: Stack underflow", {}, true, IN},
      {{"1 2 DROP"}, "", {1}, false},
      {{"DUP"}, "DUP: Stack underflow", {}, true, IN},
      {{"0 ?DUP 4 ?DUP"}, "", {0, 4, 4}, false},
      {{"?DUP"}, "?DUP: Stack underflow", {}, true, IN},
      {{"1 2 SWAP"}, "", {2, 1}, false},
      {{"1 SWAP"}, "SWAP: Insufficient stack items (need 2)", {1}, true, IN},
      {{"1 2 OVER"}, "", {1, 2, 1}, false},
      {{"1 OVER"}, "OVER: Insufficient stack items (need 2)", {1}, true, IN},
      {{"1 2 3 ROT"}, "", {2, 3, 1}, false},
      {{"1 2 3 -ROT"}, "", {3, 1, 2}, false},
      {{"1 2 ROT"}, "ROT: Insufficient stack items (need 3)", {1, 2}, true, IN},
      {{"1 2 -ROT"}, "-ROT: Insufficient stack items (need 3)", {1, 2}, true, IN},
      {{"DEPTH 7 8 DEPTH"}, "", {0, 7, 8, 3}, false},
  });
}

// The words that add a cell must check for room before they write. The last case shows that ?DUP
// needs that room just for a nonzero top.
TEST(StackWords, FullStackRefusesGrowthAndChangesNothing) {
  struct Grow {
    const char* word;
    const char* message;
  };
  for (Grow g : {Grow{"DUP", "DUP: Stack overflow"}, Grow{"OVER", "OVER: Stack overflow"},
                 Grow{"DEPTH", "DEPTH: Stack overflow"}, Grow{"?DUP", "?DUP: Stack overflow"}}) {
    // A new session per word keeps the error and the filled stack of one case out of the next.
    Session s;
    fill_stack(s.vm(), 77);
    Result r = s.run(g.word);
    EXPECT_TRUE(r.error) << g.word;
    EXPECT_NE(r.output.find(g.message), std::string::npos) << r.output;
    // This has to be an ASSERT, because the two lines below index into the vector and would read
    // outside a shorter one.
    ASSERT_EQ(r.stack.size(), 1024u) << g.word;
    EXPECT_EQ(r.stack.back(), 77);
    EXPECT_EQ(r.stack[1022], 1023);
  }
  Session s;
  fill_stack(s.vm(), 0);
  Result r = s.run("?DUP");  // a zero top is left alone, full or not
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stack.size(), 1024u);
}

TEST(ReturnStackWords, Sessions) {
  // At the prompt >R, R@ and R> work on the top return cell. Inside a colon body the saved IP is
  // on top, so they reach beneath it; with nothing but the IP there, as in V and W, they report
  // underflow instead of handing out the IP.
  vmtest::run_rows({
      {{"42 >R R@ R>"}, "", {42, 42}, false},
      {{"R>"}, "R>: RSP underflow", {}, true, IN},
      {{"R@"}, "R@: RSP underflow", {}, true, IN},
      {{">R"}, ">R: DSP underflow", {}, true, IN},
      // Inside a body the value lives under the saved IP and the word still
      // returns to its caller.
      {{": T 7 >R 1 R@ R> ;", ": U T 3 ;", "U"}, "", {1, 7, 7, 3}, false},
      {{": V R> ;", "V"}, "R>: RSP underflow", {}, true, IN},
      {{": W R@ ;", "W"}, "R@: RSP underflow", {}, true, IN},
      // A value left by >R is dropped with the body's frame on the way out.
      {{": X 5 >R ;", "X 6"}, "", {6}, false},
  });
}

TEST(ReturnStackWords, StackLimits) {
  Session s;
  VM* vm = s.vm();
  Result r = s.run("42 >R");
  // rsp is a top index like dsp. No body is running, so there is no saved IP and 42 lands in rs[0]
  // itself.
  EXPECT_EQ(vm->rsp, 0);
  EXPECT_EQ(vm->rs[0], 42u);
  r = s.run("R>");
  EXPECT_EQ(vm->rsp, -1);
  // R> left 42 on the data stack; without clearing it, the check for a stack of exactly {1} below
  // would fail.
  s.clear_stacks();

  // Setting the index alone makes the return stack full, since the overflow check depends on rsp
  // and not on what the cells hold.
  vm->rsp = VM_STACK_CELLS - 1;
  r = s.run("1 >R");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find(">R: RSP overflow"), std::string::npos);
  // A refused >R keeps its operand, unlike 2>R, which loses its pair in the same situation.
  EXPECT_EQ(r.stack, std::vector<Cell>{1});
  EXPECT_EQ(vm->rsp, VM_STACK_CELLS - 1);

  // One value waits on the return stack while the data stack is full, so the refusal can come from
  // the data side alone.
  vm->rsp = 0;
  vm->rs[0] = 9;
  fill_stack(vm, 5);
  r = s.run("R>");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("R>: DSP overflow"), std::string::npos);
  EXPECT_EQ(vm->rsp, 0);  // the value stays on the return stack
  EXPECT_EQ(r.stack.size(), 1024u);
}

TEST(ArithmeticWords, Sessions) {
  const Cell big = 1000000000000;
  const Cell wrapped = static_cast<Cell>(static_cast<UCell>(big) * static_cast<UCell>(big));
  // Division truncates toward zero and the remainder takes the dividend's sign: -7 2 /MOD leaves
  // -1 and -3, with the quotient on top. 2/ rounds down instead, so -3 2/ is -2. The most negative
  // cell has no positive counterpart, so ABS, NEGATE and division by -1 give it back unchanged. A
  // zero divisor is noticed after both operands are popped, hence the empty stacks in those rows.
  vmtest::run_rows({
      {{"7 3 /"}, "", {2}, false},
      {{"-7 3 /"}, "", {-2}, false},
      {{"7 -3 MOD"}, "", {1}, false},
      {{"-7 3 MOD"}, "", {-1}, false},
      {{"-7 2 /MOD"}, "", {-1, -3}, false},
      {{"42 0 /"}, "/: Division by zero", {}, true, IN},
      {{"42 +"}, "+: Stack underflow", {42}, true, IN},
      {{"42 -"}, "-: Stack underflow", {42}, true, IN},
      {{"NEGATE"}, "NEGATE: Stack underflow", {}, true, IN},
      {{"5 1+ 1- 2+ 2+ 2-"}, "", {7}, false},
      {{"9223372036854775807 1+"}, "", {MIN}, false},
      {{"-9223372036854775808 1-"}, "", {MAX}, false},
      {{"-9223372036854775808 ABS -9223372036854775808 NEGATE"}, "", {MIN, MIN}, false},
      {{"-4 ABS 4 NEGATE"}, "", {4, -4}, false},
      {{"-9223372036854775808 -1 /"}, "", {MIN}, false},
      {{"-9223372036854775808 -1 /MOD"}, "", {0, MIN}, false},
      {{"4294967296 4294967296 *"}, "", {0}, false},
      {{"-3 2/ 5 2* -1 2/"}, "", {-2, 10, -1}, false},
      {{"3 -5 MIN 3 -5 MAX"}, "", {-5, 3}, false},
      {{"2 3 4 */"}, "", {1}, false},
      {{"1000000000000 1000000000000 1000000 */"}, "", {wrapped / 1000000}, false},  // 64-bit product
      {{"7 5 3 */MOD"}, "", {2, 11}, false},
      {{"-7 5 3 */MOD"}, "", {-2, -11}, false},
      // Typed names reach the newer mixed-set entries: silent failures, and a
      // failed depth test takes nothing.
      {{"42 0 MOD"}, "", {}, true},
      {{"42 0 /MOD"}, "", {}, true},
      {{"1 2 0 */"}, "", {}, true},
      {{"1 2 */"}, "", {1, 2}, true},
      {{"5 */MOD"}, "", {5}, true},
  });
}

// Runs the MOD entry found in the dictionary directly, without the text interpreter, to show that
// this entry sets the error flag and prints nothing.
TEST(ArithmeticWords, TickedModIsTheSilentMixedEntry) {
  Session s;
  VM* vm = s.vm();
  DictEntry* mod = s.find("MOD");
  ASSERT_NE(mod, nullptr);
  EXPECT_GT(mod->seq, s.find("M/MOD")->seq);  // registered after the mixed words
  // Empties the captured console first, so the final check for no output covers just this run.
  fake::uart_clear();
  vm_push(vm, 42);
  vm_push(vm, 0);
  vm->error = 0;
  // vm_run_entry returns true even though the word fails; the failure is visible in vm->error,
  // which is why that was zeroed beforehand.
  EXPECT_TRUE(vm_run_entry(vm, mod));
  EXPECT_EQ(vm->error, 1u);
  // Both operands are gone: the depth test passed, and the zero divisor was found after the pops.
  EXPECT_EQ(vm->dsp, -1);
  EXPECT_EQ(vmtest::normalise(fake::uart_output()), "");
}

TEST(MixedArithmeticWords, Sessions) {
  // (3 x 2^64 + 5) / 7, worked out in 128 bits.
  const unsigned __int128 wide = (static_cast<unsigned __int128>(3) << 64) + 5;
  // The quotient is 7905747460161236407, which still fits a signed cell, and the remainder is 4.
  // As 2^64 leaves 2 when divided by 7, the remainder can be checked by hand: 3 * 2 + 5 = 11, and
  // 11 mod 7 = 4.
  const Cell wide_q = static_cast<Cell>(static_cast<UCell>(wide / 7));
  const Cell wide_r = static_cast<Cell>(wide % 7);
  // Cell order differs between these words. M* leaves the low cell first and the high cell on top,
  // so -3 4 M* gives -12 -1. M/MOD, M+ and M- take the high cell first: 0 1234 100 M/MOD divides
  // 1234 and leaves 34 12. In the M+ and M- rows the high cell moves when the low cell overflows
  // as a signed number, so 0 5 -10 M+ leaves 0 -5.
  vmtest::run_rows({
      {{"3 4 M*"}, "", {12, 0}, false},
      {{"-3 4 M*"}, "", {-12, -1}, false},
      {{"-1 -1 M*"}, "", {1, 0}, false},
      {{"4294967296 4294967296 M*"}, "", {0, 1}, false},
      {{"-9223372036854775808 -9223372036854775808 M*"}, "", {0, 1ll << 62}, false},
      {{"-9223372036854775808 2 M*"}, "", {0, -1}, false},
      {{"0 1000 100 M/MOD"}, "", {0, 10}, false},
      {{"-1 -1000 100 M/MOD"}, "", {0, -10}, false},
      {{"0 1234 100 M/MOD"}, "", {34, 12}, false},
      {{"-1 -7 2 M/MOD"}, "", {-1, -3}, false},
      {{"0 7 -2 M/MOD"}, "", {1, -3}, false},
      {{"1 0 2 M/MOD"}, "", {0, MIN}, false},  // 2^63 cut to 64 bits
      {{"3 5 7 M/MOD"}, "", {wide_r, wide_q}, false},
      {{"0 100 0 M/MOD"}, "", {}, true},
      {{"100 7 M/MOD"}, "", {100, 7}, true},
      {{"0 5 -10 M+"}, "", {0, -5}, false},
      {{"0 -1 1 M+"}, "", {0, 0}, false},
      {{"0 9223372036854775807 1 M+"}, "", {1, MIN}, false},
      {{"0 10 3 M-"}, "", {0, 7}, false},
      {{"0 -9223372036854775808 1 M-"}, "", {-1, MAX}, false},
      {{"0 9223372036854775807 -1 M-"}, "", {1, MIN}, false},
      {{"1 2 M+"}, "", {1, 2}, true},
      {{"1 M*"}, "", {1}, true},
  });
}

TEST(DoubleWords, Sessions) {
  // Doubles here are low cell first, high cell on top, the reverse of what M/MOD takes. Carries
  // cross between the cells unsigned: -1 0 1 0 D+ adds 1 to 2^64 - 1 and gives 0 1. Halving 0 1,
  // which is 2^64, gives 2^63, seen as the most negative low cell with a zero high cell.
  vmtest::run_rows({
      {{"5 S>D -5 S>D"}, "", {5, 0, -5, -1}, false},
      {{"-1 0 1 0 D+"}, "", {0, 1}, false},
      {{"0 0 1 0 D-"}, "", {-1, -1}, false},
      {{"0 0 DNEGATE 1 0 DNEGATE"}, "", {0, 0, -1, -1}, false},
      {{"-1 -1 DABS 5 0 DABS"}, "", {1, 0, 5, 0}, false},
      {{"100 200 300 400 D<"}, "", {-1}, false},
      {{"-1 -1 0 0 D<"}, "", {-1}, false},  // high cells decide, signed
      {{"0 0 -1 0 D<"}, "", {-1}, false},   // low cells unsigned
      {{"1 2 1 2 D= 1 2 1 3 D="}, "", {-1, 0}, false},
      {{"1 5 2 5 DMAX"}, "", {2, 5}, false},
      {{"1 5 2 5 DMIN"}, "", {1, 5}, false},
      {{"0 -1 5 0 DMAX"}, "", {5, 0}, false},
      {{"3 0 D2/"}, "", {1, 0}, false},
      {{"-1 -1 D2/"}, "", {-1, -1}, false},
      {{"0 1 D2/"}, "", {MIN, 0}, false},
      {{"-9223372036854775808 0 D2*"}, "", {0, 1}, false},
      {{"0 0 D0= 1 0 D0= 0 -1 D0< 0 1 D0<"}, "", {-1, 0, -1, 0}, false},
      {{"1 2 3 D+"}, "", {1, 2, 3}, true},
      {{"1 DNEGATE"}, "", {1}, true},
      {{"1 2 2DUP"}, "", {1, 2, 1, 2}, false},
      {{"1 2 3 2DROP"}, "", {1}, false},
      {{"1 2 3 4 2SWAP"}, "", {3, 4, 1, 2}, false},
      {{"1 2 3 4 2OVER"}, "", {1, 2, 3, 4, 1, 2}, false},
      {{"1 2 3 4 5 6 2ROT"}, "", {3, 4, 5, 6, 1, 2}, false},
      {{"1 2 3 4 5 2ROT"}, "", {1, 2, 3, 4, 5}, true},
      {{"7 8 2>R 2R@ 2R>"}, "", {7, 8, 7, 8}, false},
      {{": P 7 8 2>R 2R@ 2R> ;", "P 9"}, "", {7, 8, 7, 8, 9}, false},
      {{"2R>"}, "", {}, true},
      {{"1 >R 2R@"}, "", {}, true},
      {{": Q 5 >R 2R> ;", "Q"}, "", {}, true},  // only 5 and the IP
  });
}

TEST(DoubleWords, ReturnStackPairsAndLimits) {
  Session s;
  VM* vm = s.vm();
  s.run("7 8 2>R");
  ASSERT_EQ(vm->rsp, 1);
  // The pair keeps its order on the return stack: the former top, 8, is on top there too.
  EXPECT_EQ(vm->rs[0], 7u);
  EXPECT_EQ(vm->rs[1], 8u);
  s.run("2R> 2DROP");
  EXPECT_EQ(vm->rsp, -1);

  // No room for two more return cells: the pair is taken and lost.
  vm->rsp = VM_STACK_CELLS - 2;
  // The index 1022 leaves one free return cell, so a check for room for a single cell would
  // wrongly pass.
  Result r = s.run("1 2 2>R");
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.stack.empty());
  EXPECT_EQ(vm->rsp, VM_STACK_CELLS - 2);

  // A full data stack: 2R> refuses before it removes the pair.
  vm->rsp = 1;
  vm->rs[0] = 3;
  vm->rs[1] = 4;
  fill_stack(vm, 1);
  r = s.run("2R>");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("Stack overflow"), std::string::npos);
  EXPECT_EQ(vm->rsp, 1);
  EXPECT_EQ(r.stack.size(), 1024u);
}

TEST(LogicalWords, Sessions) {
  // NOT is logical and INVERT bitwise: 5 gives 0 and -6. Shift counts run from 0 to 63 and are
  // read as unsigned, so -1 is reported as 18446744073709551615. RSHIFT fills with zeros, making
  // -1 60 RSHIFT 15. WITHIN includes the lower bound and excludes the upper one.
  vmtest::run_rows({
      {{"0 NOT 0 0= 5 NOT 5 INVERT"}, "", {-1, -1, 0, -6}, false},
      {{"6 3 AND 6 3 OR 6 3 XOR"}, "", {2, 7, 5}, false},
      {{"1 63 LSHIFT"}, "", {MIN}, false},
      {{"1 64 LSHIFT"}, "LSHIFT: shift count 64 out of range", {}, true, IN},
      {{"-1 60 RSHIFT"}, "", {15}, false},
      {{"1 -1 RSHIFT"}, "RSHIFT: shift count 18446744073709551615 out of range", {}, true, IN},
      {{"-1 0 U< -1 0 < -1 0 U>"}, "", {0, -1, -1}, false},
      {{"5 1 10 WITHIN 10 1 10 WITHIN 5 10 1 WITHIN 1 1 10 WITHIN"}, "", {-1, 0, 0, -1}, false},
      {{"-3 -5 0 WITHIN"}, "", {-1}, false},
      {{"3 3 = 3 4 <> 2 3 >= 3 3 <= 2 3 < 2 3 >"}, "", {-1, -1, 0, -1, -1, 0}, false},
      {{"-2 0< -2 0> 0 0<> 7 0<>"}, "", {-1, 0, 0, -1}, false},
      {{"TRUE FALSE"}, "", {-1, 0}, false},
      {{"1 AND"}, "AND: Stack underflow", {1}, true, IN},
      {{"1 2 WITHIN"}, "WITHIN: Stack underflow", {1, 2}, true, IN},
      {{"0<>"}, "0<>: stack underflow", {}, true, IN},
      {{"1 U<"}, "U<: Stack underflow", {1}, true, IN},
      {{"NOT"}, "NOT: Stack underflow", {}, true, IN},
  });
}

TEST(MemoryWords, Sessions) {
  // VM memory ends at 5242880, so 5242872 is the last whole cell and 5242879 the last byte. A
  // misaligned @ prints a message and still pushes 0, while an address outside the memory fails
  // silently and pushes nothing. 2! puts the deeper value at the lower address. C! keeps the low
  // byte, so 321 is stored as 65.
  vmtest::run_rows({
      {{"7 4000000 ! 4000000 @"}, "", {7}, false},
      {{"4000003 @"}, "vm_load_cell: bad/misaligned address 4000003", {0}, true, IN},
      {{"1 4000003 !"}, "vm_store_cell: bad/misaligned address 4000003", {}, true, IN},
      {{"5242880 @"}, "", {}, true},  // the first address past VM memory: silent
      {{"-8 @"}, "", {}, true},
      {{"9 5242872 ! 5242872 @"}, "", {9}, false},
      {{"1 5242880 !"}, "", {}, true},
      {{"7 8 4000000 2! 4000000 @ 4000008 @ 4000000 2@"}, "", {7, 8, 7, 8}, false},
      {{"5242872 2@"}, "", {}, true},
      {{"1 2 5242872 2!"}, "", {}, true},
      {{"321 4000000 C! 4000000 C@"}, "", {65}, false},
      {{"5242879 C@ 5242880 C@"}, "", {0}, true},
      {{"5 4000000 ! 3 4000000 +! 4000000 @ 10 4000000 -! 4000000 @"}, "", {8, -2}, false},
      {{"-1 4000000 ! 1 4000000 +! 4000000 @"}, "", {0}, false},
      {{"3 4000004 +!"}, "vm_load_cell: bad/misaligned address 4000004", {}, true, IN},
      {{"4000000 4 65 FILL 4000000 C@ 4000003 C@ 4000004 C@"}, "", {65, 65, 0}, false},
      {{"4000000 0 65 FILL"}, "", {}, false},
      {{"4000000 -1 65 FILL"}, "", {}, true},
      {{"4000000 4 65 FILL 4000001 2 ERASE 4000000 C@ 4000001 C@ 4000002 C@ 4000003 C@"}, "", {65, 0, 0, 65},
       false},
      {{"5242870 11 ERASE"}, "", {}, true},
      {{"3 CELLS -1 CELLS"}, "", {24, -8}, false},
      {{"CELLS"}, "CELLS: stack underflow", {}, true, IN},
      {{"1 2 MOVE"}, "", {1, 2}, true},
      {{"4000000 5242880 1 MOVE"}, "", {}, true},
  });
}

TEST(MemoryWords, RefusedWritesChangeNothingAndMoveHandlesOverlap) {
  Session s;
  VM* vm = s.vm();
  // A host pointer to the VM bytes at SCRATCH, so the test can prepare and inspect memory without
  // relying on the words under test.
  uint8_t* m = vm->memory + SCRATCH;
  std::memset(m, 0, 16);
  Result r = s.run("4000000 -1 65 FILL");
  EXPECT_TRUE(r.error);
  r = s.run("4000000 1 2 3 5242872 2!");
  EXPECT_TRUE(r.error);
  // The first of the two cells would have fitted at 5242872. It must still be 0, which shows that
  // 2! checks both addresses before it stores either.
  EXPECT_EQ(vm_load_cell(vm, MEM_END - 8), 0);
  for (int i = 0; i < 16; i++) EXPECT_EQ(m[i], 0) << i;

  // Up: the source bytes as they were, not as the copy rewrote them.
  for (int i = 0; i < 8; i++) m[i] = static_cast<uint8_t>(i + 1);
  // Source and destination share four bytes. A plain ascending byte copy would reread what it had
  // just written and give 1 2 1 2 1 2 1 2.
  r = s.run("4000000 4000002 6 MOVE");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m), 8), std::string("\x01\x02\x01\x02\x03\x04\x05\x06", 8));
  // Down.
  for (int i = 0; i < 8; i++) m[i] = static_cast<uint8_t>(i + 1);
  // In this direction a descending copy would be the one to spoil the source. The last two bytes,
  // 7 and 8, lie outside the destination and stay.
  r = s.run("4000002 4000000 6 MOVE");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m), 8), std::string("\x03\x04\x05\x06\x07\x08\x07\x08", 8));
  // A refused move (destination runs past the memory) copies nothing.
  std::memset(vm->memory + MEM_END - 4, 0, 4);
  // The range 5242876 + 5 ends one byte past the memory. The first four bytes would fit, so they
  // are the ones checked for a partial copy.
  r = s.run("4000000 5242876 5 MOVE");
  EXPECT_TRUE(r.error);
  for (uint64_t i = MEM_END - 4; i < MEM_END; i++) EXPECT_EQ(vm->memory[i], 0);
}

TEST(TerminalWords, Sessions) {
  std::string long_text(300, 'x');
  // EMIT keeps the low byte, so 321 prints as A. In LONG the string is cut to 255 characters, and
  // the 5 after it shows that execution resumes at the right cell behind the string.
  vmtest::run_rows({
      {{"65 EMIT 321 EMIT"}, "AA", {}, false},
      {{"EMIT"}, "", {}, true},
      {{"0 SPACES -5 SPACES"}, "", {}, false},
      {{"3 SPACES SPACE 1 . CR"}, "    1 \n", {}, false},
      {{"SPACES"}, "", {}, true},
      {{"72 4000000 C! 105 4000001 C! 4000000 2 TYPE"}, "Hi", {}, false},
      {{"4000000 0 TYPE"}, "", {}, false},
      {{"4000000 -1 TYPE"}, "TYPE: Invalid range [addr=4000000, count=-1)", {}, true, IN},
      {{"5242879 2 TYPE"}, "TYPE: Invalid range [addr=5242879, count=2)", {}, true, IN},
      {{"1 TYPE"}, "TYPE: Data stack underflow", {1}, true, IN},
      {{".\" hello\" 1"}, "hello", {1}, false},
      {{".\"  hello\""}, " hello", {}, false},  // only one blank is skipped
      {{".\" \""}, "", {}, false},
      {{".\" hello"}, "", {}, true},
      {{": HI .\" hi\" 5 ;", "HI HI"}, "hihi", {5, 5}, false},
      {{": LONG .\" " + long_text + "\" 5 ;", "LONG"}, std::string(255, 'x'), {5}, false},
      {{"?TERMINAL"}, "", {0}, false},
  });
}

// Checks the compiled form of a string: a cell for (do-string), a count byte, the text, zero bytes
// up to the next cell boundary, then the following code.
TEST(TerminalWords, DotQuoteLaysAnInlineString) {
  Session s;
  VM* vm = s.vm();
  // A body cell holds the address of a dictionary entry, so the expected cells are entry pointers
  // converted to integers.
  UCell do_string = reinterpret_cast<UCell>(s.find("(do-string)"));
  UCell exit = reinterpret_cast<UCell>(s.find("EXIT"));
  ASSERT_NE(do_string, 0u);
  ASSERT_TRUE(s.find(".\"")->flags & DICT_IMMEDIATE);

  struct Layout {
    std::string text;
    int exit_cell;  // the body cell after the string
  };
  // Count byte and text are rounded up to whole cells. Seven characters plus the count fill
  // exactly one cell, so EXIT is at cell 2; eight need nine bytes, hence two cells and EXIT at
  // cell 3. An empty string still takes a cell for its count.
  for (const Layout& l : {Layout{"hi", 2}, Layout{"sevenXX", 2}, Layout{"eight888", 3}, Layout{"", 2}}) {
    Result r = s.run(": S .\" " + l.text + "\" ;");
    ASSERT_FALSE(r.error) << r.output;
    DictEntry* e = s.find("S");
    uint64_t body = static_cast<uint64_t>(*vm_word_data_field(e));
    EXPECT_EQ(body_cell(vm, e, 0), do_string);
    EXPECT_EQ(vm->memory[body + 8], l.text.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(vm->memory + body + 9), l.text.size()), l.text);
    for (uint64_t p = body + 9 + l.text.size(); p < body + 8 * l.exit_cell; p++) EXPECT_EQ(vm->memory[p], 0);
    EXPECT_EQ(body_cell(vm, e, l.exit_cell), exit) << l.text;
    r = s.run("S");
    EXPECT_EQ(r.output, l.text);
  }

  // The 300-character text is cut to 255 and the definition goes on after it.
  s.run(": L .\" " + std::string(300, 'y') + "\" 7 ;");
  DictEntry* e = s.find("L");
  EXPECT_EQ(vm->memory[static_cast<uint64_t>(*vm_word_data_field(e)) + 8], 255);
  // The count byte and 255 characters make 256 bytes, or 32 cells, so the code for 7 starts at
  // cell 33.
  EXPECT_EQ(body_cell(vm, e, 1 + 32), reinterpret_cast<UCell>(s.find("LIT")));

  // With no closing quote nothing is compiled.
  s.run(": N");
  // Taken after the header of N is laid down and while its definition is still open, so any change
  // comes from the failed string.
  uint64_t here = vm->here;
  Result r = s.run(".\" open");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(vm->here, here);
}

TEST(TerminalWords, DoStringRefusesWithoutABody) {
  Session s;
  // At the prompt the top return cell is no IP: empty, or a value of >R.
  Result r = s.run("(do-string)");
  EXPECT_TRUE(r.error);
  s.vm()->rsp = -1;
  // 4000000 is a valid address in VM memory, so a range check on the return cell would not be
  // enough to refuse it.
  r = s.run("4000000 >R (do-string)");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.output, "");
}

// Both words must push a result, so a full stack has to make them fail. The unchanged top value 3
// shows that KEY did not overwrite the last cell.
TEST(TerminalWords, KeyWithAFullStackReadsNothing) {
  Session s;
  fill_stack(s.vm(), 3);
  Result r = s.run("KEY");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack.size(), 1024u);
  EXPECT_EQ(r.stack.back(), 3);
  r = s.run("?TERMINAL");
  EXPECT_TRUE(r.error);
}

}  // namespace
