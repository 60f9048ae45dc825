// The Q48.16 words: arithmetic, conversions, comparisons, the kernel's
// functions reached from Forth, Q.PRINT's format and the missing-operand rule.
#include <gtest/gtest.h>

#include <string>

#include "drevalcore/math/q48.h"
#include "fixtures/vm_word_rows.h"

namespace {

using vmtest::Result;
using vmtest::Session;

// 1.0 in raw form, with 16 fraction bits. Plain numbers in the rows are raw values, so 98304 is
// 1.5.
constexpr Cell ONE = 65536;

// Expected stacks hold raw values unless Q.TO-INT ends the row. Q.FROM-INT turns a negative into
// 0, so negative operands are made with Q.NEG. Q.PRINT cuts off after five decimals and does not
// round: 65535/65536 is 0.99998474 and prints as 0.99998.
TEST(Q48Words, Sessions) {
  vmtest::run_rows({
      {{"1 Q.FROM-INT 2 Q.FROM-INT Q.+ Q.TO-INT"}, "", {3}, false},
      {{"1 Q.FROM-INT 3 Q.FROM-INT Q.- Q.TO-INT"}, "", {-2}, false},
      {{"10 Q.FROM-INT 2 Q.FROM-INT Q./ Q.TO-INT"}, "", {5}, false},
      {{"5 Q.FROM-INT 0 Q./"}, "", {0}, false},
      {{"3 Q.FROM-INT 4 Q.FROM-INT Q.*"}, "", {12 * ONE}, false},
      {{"98304 98304 Q.*"}, "", {147456}, false},  // 1.5 x 1.5 = 2.25
      {{"Q.1 2 Q.FROM-INT Q./"}, "", {ONE / 2}, false},
      {{"3 Q.FROM-INT Q.NEG Q.ABS Q.TO-INT"}, "", {3}, false},
      {{"3 Q.FROM-INT Q.NEG Q.TO-INT"}, "", {-3}, false},
      {{"-5 Q.FROM-INT"}, "", {0}, false},
      {{"-1 Q.TO-INT"}, "", {-1}, false},  // arithmetic shift
      {{"Q.1 Q.SCALE Q.0"}, "", {ONE, ONE, 0}, false},
      {{"Q.0 Q.1 Q.< Q.1 Q.NEG Q.0 Q.<"}, "", {-1, -1}, false},
      {{"Q.1 Q.0 Q.> Q.1 Q.1 Q.= Q.1 Q.0 Q.="}, "", {-1, -1, 0}, false},
      {{"Q.0 Q.0= Q.1 Q.0="}, "", {-1, 0}, false},
      {{"Q.1 Q.NEG Q.0 Q.MAX Q.1 Q.NEG Q.0 Q.MIN"}, "", {0, -ONE}, false},
      {{"Q.1 Q.PRINT"}, "1.00000 ", {}, false},
      {{"98304 Q.PRINT"}, "1.50000 ", {}, false},
      {{"1 Q.PRINT"}, "0.00001 ", {}, false},
      {{"65535 Q.PRINT"}, "0.99998 ", {}, false},
      {{"Q.0 Q.PRINT"}, "0.00000 ", {}, false},
      {{"65535 Q.FROM-INT 32768 + Q.PRINT"}, "65535.50000 ", {}, false},
      {{"65536 Q.FROM-INT Q.PRINT"}, "0.00000 ", {}, false},      // integer parts wrap at 2^32
      {{"Q.1 Q.NEG Q.PRINT"}, "65535.00000 ", {}, false},         // read as unsigned
  });
}

// Q.+ on an empty stack reports an underflow for each of its two operands, yet still pushes a
// result.
TEST(Q48Words, MissingOperandsAreZero) {
  Session s;
  Result r = s.run("Q.+");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack, std::vector<Cell>{0});
  EXPECT_EQ(vmtest::occurrences(r.output, "Stack underflow (dsp=-1)"), 2) << r.output;
  // Without this the 0 left by Q.+ would serve as the left operand of Q.-, and no underflow would
  // occur.
  s.clear_stacks();
  r = s.run("5 Q.-");  // 0 - 5 with the missing operand as 0
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack, std::vector<Cell>{-5});
}

// Arguments and results are raw values, compared exactly with a direct call of the C function
// behind each word.
TEST(Q48Words, FunctionsAreTheKernels) {
  struct Fn {
    const char* word;
    Cell arg;
    Cell expected;
  };
  const Cell two = 2 * ONE;
  const Cell half_pi = Q48_PI / 2;
  for (Fn f : {Fn{"Q.SQRT", 4 * ONE, static_cast<Cell>(q48_sqrt(4 * ONE))},
               Fn{"Q.SQRT", two, static_cast<Cell>(q48_sqrt(two))},
               Fn{"Q.EXP", ONE, static_cast<Cell>(q48_exp(ONE))},
               Fn{"Q.LOG", two, static_cast<Cell>(q48_ln(two))},
               Fn{"Q.SIN", half_pi, q48_sin(half_pi)},
               Fn{"Q.SIN", -half_pi, q48_sin(-half_pi)},
               Fn{"Q.COS", 0, q48_cos(0)}}) {
    // A fresh session for each case, so the stack holds that one result and nothing else.
    Session s;
    Result r = s.run(std::to_string(f.arg) + " " + f.word);
    EXPECT_FALSE(r.error) << f.word;
    EXPECT_EQ(r.stack, std::vector<Cell>{f.expected}) << f.word << " " << f.arg;
  }
  // And the values are the functions', not the identity: sqrt 4 is near 2,
  // e is near 2.71828, sin(-pi/2) near -1.
  Session s;
  // 102943 is pi/2 in raw form, 1.5707963 * 65536 cut to a whole number. The three results stay on
  // the stack in the order they were computed, the square root at index 0.
  Result r = s.run("4 Q.FROM-INT Q.SQRT Q.1 Q.EXP 102943 Q.NEG Q.SIN");
  ASSERT_EQ(r.stack.size(), 3u);
  // Dividing by ONE turns a raw value into a real number; a tolerance of 0.001 is about 65 raw
  // units.
  EXPECT_NEAR(static_cast<double>(r.stack[0]) / ONE, 2.0, 0.001);
  EXPECT_NEAR(static_cast<double>(r.stack[1]) / ONE, 2.71828, 0.001);
  EXPECT_NEAR(static_cast<double>(r.stack[2]) / ONE, -1.0, 0.01);
}

}  // namespace
