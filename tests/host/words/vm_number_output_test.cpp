// The number-output words: printing in every radix, field widths, doubles,
// pictured numeric output and its hold buffer, .S, ? and DUMP.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/vm_word_rows.h"

namespace {

using vmtest::Match;
using vmtest::Result;
using vmtest::Row;
using vmtest::Session;

// A row that ends with this needs its text only somewhere in the output, which suits error
// messages that may have other text around them.
constexpr Match IN = Match::Contains;

// "<# " followed by n times "65 HOLD ".
std::string holds(int n) {
  // Each piece ends in a space, so a caller can append the next word directly, as in holds(63) +
  // "#> SWAP DROP".
  std::string s = "<# ";
  for (int i = 0; i < n; i++) s += "65 HOLD ";
  return s;
}

// Rows print from the top of the stack down, so 71 comes out before 35: in base 36, 71 is 1*36 +
// 35, hence 1Z, then Z. In the HEX row, 25 is 37, one above the highest radix the digits and
// letters can serve. A field width is a minimum that excludes the trailing space: 5 in width 3
// gives two blanks, the digit and one space, while 12345 is not cut.
TEST(NumberOutput, PrintingAndRadix) {
  vmtest::run_rows({
      {{"2 3 + ."}, "5 ", {}, false},
      {{"255 HEX ."}, "FF ", {}, false},
      {{"255 DECIMAL 16 BASE ! ."}, "FF ", {}, false},
      {{"255 DECIMAL 1 BASE ! ."}, "255 ", {}, false},  // no valid radix in BASE: the cached 10
      {{"HEX 25 BASE ! FF ."}, "FF ", {}, false},  // ... or the cached 16
      {{"-1 U."}, "18446744073709551615 ", {}, false},
      {{"-9223372036854775808 ."}, "-9223372036854775808 ", {}, false},
      {{"0 . -7 ."}, "0 -7 ", {}, false},
      {{"255 2 BASE ! ."}, "11111111 ", {}, false},
      {{"35 71 36 BASE ! . ."}, "1Z Z ", {}, false},
      {{"8 OCTAL ."}, "10 ", {}, false},
      {{"HEX -1 . -1 U."}, "-1 FFFFFFFFFFFFFFFF ", {}, false},
      {{"HEX ff FF + DECIMAL ."}, "510 ", {}, false},
      {{"BASE @ HEX BASE @ DECIMAL"}, "", {10, 16}, false},
      {{"5 3 .R"}, "  5 ", {}, false},
      {{"12345 3 .R"}, "12345 ", {}, false},
      {{"-5 4 .R 5 0 .R 5 -3 .R"}, "  -5 5 5 ", {}, false},
      {{"-1 22 U.R"}, "  18446744073709551615 ", {}, false},
      {{"."}, "", {}, true},
      {{"5 .R"}, "", {5}, true},
      {{"U."}, "", {}, true},
  });
}

// The low cell is on top and the high cell below it. A double prints only when the high cell is
// the sign extension of the low one, so -1 -42 is -42, but -1 5 overflows. The overflow text has
// 15 characters: width 17 puts two blanks before it and width 10 leaves it whole.
TEST(NumberOutput, Doubles) {
  vmtest::run_rows({
      {{"0 42 D."}, "42 ", {}, false},
      {{"-1 -42 D."}, "-42 ", {}, false},
      {{"1 0 D."}, "DOUBLE-OVERFLOW ", {}, false},
      {{"42 S>D D."}, "DOUBLE-OVERFLOW ", {}, false},  // S>D leaves lo below hi
      {{"-1 5 D."}, "DOUBLE-OVERFLOW ", {}, false},
      {{"0 42 5 D.R"}, "   42 ", {}, false},
      {{"1 0 17 D.R"}, "  DOUBLE-OVERFLOW ", {}, false},
      {{"1 0 10 D.R"}, "DOUBLE-OVERFLOW ", {}, false},
      {{"5 D."}, "", {5}, true},
      {{"0 5 D.R"}, "", {0, 5}, true},
  });
}

// Text is built from right to left, so 46 HOLD 65 HOLD reads "A." and two # on 1234 give 34,
// leaving 0 12 still to convert. With 5 as the high cell the number is 5 * 2^64 + 1234. Digits
// share the buffer with HOLD, which is full at 63 characters, so # fails there with HOLD's
// message.
TEST(NumberOutput, PicturedOutput) {
  vmtest::run_rows({
      {{"0 1234 <# #S #> TYPE"}, "1234", {}, false},
      {{"1234 <# #S #> TYPE"}, "1234", {}, false},  // one cell: its magnitude
      {{"-1234 <# #S #> TYPE"}, "1234", {}, false},
      {{"0 <# #S #> TYPE"}, "0", {}, false},
      {{"4294967296 <# #S #> TYPE"}, "4294967296", {}, false},
      {{"1 0 <# #S #> TYPE"}, "18446744073709551616", {}, false},  // 2^64: high cell below
      {{"-1 -1 <# #S #> TYPE"}, "340282366920938463463374607431768211455", {}, false},
      {{"255 HEX <# #S #> TYPE"}, "FF", {}, false},
      {{"0 1234 <# # # #> TYPE"}, "34", {}, false},
      {{"-1234 <# # # #> TYPE"}, "34", {}, false},  // # with one cell as well
      {{"5 1234 <# #S #> TYPE"}, "92233720368547759314", {}, false},  // two cells: 5 is the high one
      {{"0 1234 <# # #"}, "", {0, 12}, false},
      {{"-5 DUP ABS 0 SWAP <# #S ROT SIGN #> TYPE"}, "-5", {}, false},
      {{"<# 46 HOLD 65 HOLD #> TYPE"}, "A.", {}, false},
      {{"<# 5 SIGN -5 SIGN #> TYPE"}, "-", {}, false},
      {{"#"}, "", {}, true},
      {{"#S"}, "", {}, true},
      {{"SIGN"}, "", {}, true},
      {{"HOLD"}, "HOLD: data stack underflow", {}, true, IN},
      {{"<# 256 HOLD"}, "HOLD: byte out of range (256)", {}, true, IN},
      {{"<# -1 HOLD"}, "HOLD: byte out of range (-1)", {}, true, IN},
      {{holds(63) + "#> SWAP DROP"}, "", {63}, false},
      {{holds(64)}, "HOLD: conversion buffer full (pos=63 cap=64)", {}, true, IN},
      {{holds(63) + "0 5 #"}, "HOLD: conversion buffer full (pos=63 cap=64)", {}, true, IN},  // double consumed
  });
}

TEST(NumberOutput, HoldBufferAndCount) {
  // One session serves the whole test, because the held text has to last from one run to the next.
  Session s;
  VM* vm = s.vm();
  Result r = s.run("<# 7 #>");  // one cell: none removed
  ASSERT_EQ(r.stack.size(), 3u);
  EXPECT_EQ(r.stack[0], 7);
  EXPECT_EQ(static_cast<uint64_t>(r.stack[1]), vm->hold_addr);
  EXPECT_EQ(r.stack[2], 0);
  s.clear_stacks();
  // The held text stays after #> until the next <#, which clears the buffer.
  r = s.run("<# 66 HOLD 65 HOLD #> 2DROP #> TYPE");
  EXPECT_EQ(r.output, "AB");
  // The run before left AB in the buffer, so the loop below shows that <# zeroes the bytes as well
  // as the count.
  r = s.run("<#");
  EXPECT_EQ(vm->hold_count, 0u);
  for (uint64_t i = 0; i < VM_HOLD_SIZE; i++) EXPECT_EQ(vm->memory[vm->hold_addr + i], 0);
}

// The address 4000003 is refused because it is no multiple of 8. 5242880 is a multiple of 8, so
// its error cannot come from alignment.
TEST(NumberOutput, StackAndCellDisplay) {
  vmtest::run_rows({
      {{"1 2 3 .S"}, "<3> 1 2 3 \n", {1, 2, 3}, false},
      {{".S"}, "<0> \n", {}, false},
      {{"-1 HEX .S"}, "<1> -1 \n", {-1}, false},
      {{"7 4000000 ! 4000000 ?"}, "7 ", {}, false},
      {{"4000003 ?"}, "vm_load_cell: bad/misaligned address 4000003", {}, true, IN},
      {{"5242880 ?"}, "", {}, true},
      {{"?"}, "", {}, true},
  });
  // The row above looks only for the message; this run checks how the output ends.
  Session s;
  Result r = s.run("4000003 ?");
  EXPECT_EQ(r.output.substr(r.output.size() - 2), "0 ");  // the load's message, then 0
}

TEST(NumberOutput, Dump) {
  Session s;
  VM* vm = s.vm();
  const char* text = "ABCDEFGHIJKLMNOPQRS";
  // Copies the 19 letters without their NUL; the next line sets the twentieth byte.
  std::memcpy(vm->memory + 4000000, text, 19);
  vm->memory[4000000 + 19] = 127;  // not printable
  Result r = s.run("4000000 20 DUMP");
  EXPECT_FALSE(r.error);
  // The second line holds 4 of 16 bytes. The 12 absent ones take three columns each, two digits
  // and a space, which keeps the text column aligned.
  std::string pad(12 * 3, ' ');
  EXPECT_EQ(r.output,
            "00000000003D0900: 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F 50  |ABCDEFGHIJKLMNOP|\n"
            "00000000003D0910: 51 52 53 7F " + pad + " |QRS.|\n");

  // A zero count is a valid request that prints nothing, while a negative one is an error. 5242879
  // 2 fails because of its second byte, and nothing is printed for the first.
  vmtest::run_rows({
      {{"4000000 0 DUMP"}, "", {}, false},
      {{"4000000 -1 DUMP"}, "", {}, true},
      {{"5242879 2 DUMP"}, "", {}, true},
      {{"4000000 DUMP"}, "", {4000000}, true},
  });
}

}  // namespace
