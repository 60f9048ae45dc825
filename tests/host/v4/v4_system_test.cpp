// The node system: the 16 fed sources assembled with the cross-assembler,
// the system brought into Hera through the nucleus, and console lines
// answered as the host's console would see them. Each table row is one
// line and the output and result it must give; rows of a table run in
// order on one system, so later rows see what earlier ones defined.
#if __has_include("f18asm/asm.h")
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "v4_system_harness.h"

namespace {

using v4sys::LINE_DONE;
using v4sys::LINE_ERROR;

struct Row {
  const char* line;
  const char* out;  // exact output; nullptr: not checked
  int32_t result;
};

v4sys::System& boot() {
  static v4sys::System* s = nullptr;
  if (!s) {
    s = new v4sys::System(v4sys::map_source(),
                          v4sys::read_sources(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4/sys"));
    if (s->ok()) {
      EXPECT_TRUE(s->bring_up());
    }
  }
  return *s;
}

// Each row starts with an empty data stack, as the POST's cases do.
void run_table(v4sys::System& s, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    node_ds_reset(s.hera());
    v4sys::Answer a = s.line(r.line);
    EXPECT_EQ(a.result, r.result) << "line: " << r.line << "\nout: " << a.out;
    if (r.out) {
      EXPECT_EQ(a.out, r.out) << "line: " << r.line;
    }
  }
}

TEST(V4System, AssemblesAndTakesInTheNucleus) {
  v4sys::System s(v4sys::map_source(), v4sys::read_sources(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4/sys"));
  ASSERT_TRUE(s.ok()) << s.why();
  // The system lies below the dictionary area; DP starts at it.
  const f18::AsmResult& a = s.assembly();
  uint32_t highest = 0;
  for (uint32_t i = 0; i < static_cast<uint32_t>(V4_HOST_MAP.dict_w); i++)
    if (a.written[i]) highest = i;
  EXPECT_LT(highest, static_cast<uint32_t>(V4_HOST_MAP.dict_w));
  EXPECT_EQ(s.cell(static_cast<uint64_t>(V4_HOST_MAP.dp)), V4_HOST_MAP.dict_w * 4);
  // Hera runs the same RAM: the dictionary and its hash are the system node's.
  EXPECT_EQ(node_dict_hash(s.hera(), &s.map()), node_dict_hash(s.sys(), &s.map()));
}

TEST(V4System, FirstLines) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"5 DUP . . CR", "5 5 \n", LINE_DONE},
      {"DUP", "DUP: Stack underflow\n", LINE_ERROR},
      {"1 2 + .", "3 ", LINE_DONE},
      {"1 2 FOO 3", "UNKNOWN WORD: 'FOO'\n", LINE_ERROR},
      {"-7 2 / . 7 -3 MOD . -7 3 MOD . 7 3 /MOD . .", "-3 1 -1 2 1 ", LINE_DONE},
      {"+5 . -0 . HEX FF . ff . DECIMAL", "5 0 FF FF ", LINE_DONE},
      {"-1 U. 5 3 .R 12345 3 .R", "18446744073709551615   5 12345 ", LINE_DONE},
      {"- +", "-: Stack underflow\n", LINE_ERROR},
  });
  // An unknown word leaves the stack as it was, like the other system.
  node_ds_reset(s.hera());
  EXPECT_EQ(s.line("1 2 FOO 3").result, LINE_ERROR);
  EXPECT_EQ(s.stack(), (std::vector<int64_t>{1, 2}));
}

TEST(V4System, StackAndArithmetic) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"1 2 3 ROT .S", "<3> 2 3 1 \n", LINE_DONE},
      {"1 2 3 0 PICK 2 PICK .S", "<5> 1 2 3 3 2 \n", LINE_DONE},
      {"1 2 3 3 PICK", "PICK: Argument out of range\n", LINE_ERROR},
      {"1 2 3 2 ROLL .S 1 2 3 1 ROLL .S", "<3> 2 3 1 \n<6> 2 3 1 1 3 2 \n", LINE_DONE},
      {"7 ?DUP 0 ?DUP .S", "<3> 7 7 0 \n", LINE_DONE},
      {"42 >R R@ R> .S", "<2> 42 42 \n", LINE_DONE},
      {"R>", "R>: Return stack underflow\n", LINE_ERROR},
      {"42 0 /", "/: Division by zero\n", LINE_ERROR},
      {"7 3 2 */ . 2 3 4 */MOD . . -3 ABS . 5 NEGATE .", "10 1 2 3 -5 ", LINE_DONE},
      {"3 4 MIN . 3 4 MAX . -1 0 U< . -1 0 < . 5 1 10 WITHIN . 10 1 10 WITHIN .", "3 4 0 -1 -1 0 ", LINE_DONE},
      {"1 4 LSHIFT . -1 60 RSHIFT . 1 64 LSHIFT", "16 15 LSHIFT: Argument out of range\n", LINE_ERROR},
      {"3 4 M* .S D. -3 4 M* D.", "<2> 12 0 \n12 -12 ", LINE_DONE},
      {"9223372036854775807 1+ . 6 5 XOR . 6 5 OR . 6 5 AND . 0 NOT . 5 0= .",
       "-9223372036854775808 3 7 4 -1 0 ", LINE_DONE},
      {"0 1 100 UM/MOD . . 5 7 UM* . . -1 -1 UM* . .", "184467440737095516 16 0 35 -2 1 ", LINE_DONE},
      {"1 2 3 4 D+ . . 5 0 1 0 D- . . 1 0 DNEGATE . .", "6 4 0 4 -1 -1 ", LINE_DONE},
  });
}

TEST(V4System, NumberOutput) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"255 HEX . DECIMAL 255 16 BASE ! . DECIMAL 1 BASE ! 255 . DECIMAL", "FF FF 255 ", LINE_DONE},
      {"-9223372036854775807 1- .", "-9223372036854775808 ", LINE_DONE},
      {"1234 0 <# #S #> TYPE SPACE 1234 <# #S #> TYPE", "1234 1234", LINE_DONE},
      {"<# 46 HOLD 65 HOLD #> TYPE 0 <# #S #> TYPE", "A.0", LINE_DONE},
      {"-1234 <# #S #> TYPE", "1234", LINE_DONE},
      {"1 2 3 .S 2DROP DROP", "<3> 1 2 3 \n", LINE_DONE},
      {"5 3 .R 12345 3 .R -5 4 .R 7 3 U.R", "  5 12345   -5   7 ", LINE_DONE},
      {"HEX -1 U. DECIMAL", "FFFFFFFFFFFFFFFF ", LINE_DONE},
      {"VARIABLE QV 99 QV ! QV ?", "99 ", LINE_DONE},
  });
}

TEST(V4System, CompilerAndControlFlow) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {": SQ DUP * ; 7 SQ .", "49 ", LINE_DONE},
      {": TEST8 BEGIN DUP 1- DUP 0= UNTIL ; 5 TEST8 . .S 2DROP 2DROP DROP", "0 <5> 5 4 3 2 1 \n", LINE_DONE},
      {": T1 IF 2 ELSE 3 THEN ; 1 T1 . 0 T1 .", "2 3 ", LINE_DONE},
      {": T2 IF 2 THEN ; 5 T2 . 0 T2 .S", "2 <0> \n", LINE_DONE},
      {": L1 5 0 DO I . LOOP ; L1", "0 1 2 3 4 ", LINE_DONE},
      {": L2 3 0 DO 2 0 DO I J 10 * + . LOOP LOOP ; L2", "0 1 10 11 20 21 ", LINE_DONE},
      {": L3 10 0 DO I DUP . 3 = IF LEAVE THEN LOOP 99 . ; L3", "0 1 2 3 99 ", LINE_DONE},
      {": L4 0 0 ?DO I . LOOP 9 . ; L4", "9 ", LINE_DONE},
      {": L5 10 0 DO I . 3 +LOOP ; L5 : L6 0 10 DO I . -3 +LOOP ; L6", "0 3 6 9 10 7 4 1 ", LINE_DONE},
      {": W1 5 BEGIN DUP WHILE DUP . 1- REPEAT DROP ; W1", "5 4 3 2 1 ", LINE_DONE},
      {": A1 0 BEGIN 1+ DUP 3 = IF EXIT THEN AGAIN ; A1 .", "3 ", LINE_DONE},
      {": C1 CASE 1 OF 11 ENDOF 2 OF 22 ENDOF 99 SWAP ENDCASE ; 1 C1 . 2 C1 . 3 C1 .", "11 22 99 ", LINE_DONE},
      {": FACT DUP 1 > IF DUP 1- RECURSE * THEN ; 20 FACT .", "2432902008176640000 ", LINE_DONE},
      {": DEEP DUP IF 1- RECURSE THEN ; 150 DEEP .", "0 ", LINE_DONE},
      {": HI .\" hi\" ; HI .\" there\"", "hithere", LINE_DONE},
      {": T5 [ 42 ] LITERAL ; T5 . : T6 ['] T5 EXECUTE ; T6 .", "42 42 ", LINE_DONE},
      {"IF", "IF: Compile only\n", LINE_ERROR},
      {": BAD IF ;", ";: Conditionals not paired\n", LINE_ERROR},
      {"BAD", "UNKNOWN WORD: 'BAD'\n", LINE_ERROR},
      {": R1 7 >R 1 R> + ; R1 .", "8 ", LINE_DONE},
  });
}

TEST(V4System, DefiningWords) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"42 CONSTANT MEANING MEANING . CR", "42 \n", LINE_DONE},
      {"VARIABLE VAR1 42 VAR1 ! VAR1 @ . 3 VAR1 +! VAR1 @ .", "42 45 ", LINE_DONE},
      {"CREATE OBJ2 42 , 43 , OBJ2 @ . OBJ2 CELL+ @ .", "42 43 ", LINE_DONE},
      {": CONST CREATE , DOES> @ ; 42 CONST M2 M2 .", "42 ", LINE_DONE},
      {"CREATE T 1 , CREATE T 2 , T @ .", "2 ", LINE_DONE},
      {"DEFER DF1 : DF1W 42 . ; ' DF1W IS DF1 DF1", "42 ", LINE_DONE},
      {"DEFER DF2 DF2", "DF2: Deferred word not set\n", LINE_ERROR},
      {"42 IS DUP", "DUP: Not a deferred word\n", LINE_ERROR},
      {"1 2 2CONSTANT TWO TWO . . 2VARIABLE DV 5 6 DV 2! DV 2@ . .", "2 1 6 5 ", LINE_DONE},
      {"HERE 10 ALLOT HERE SWAP - . HERE 65 C, HERE SWAP - .", "10 1 ", LINE_DONE},
      {": IMM1 7 ; IMMEDIATE : USE1 IMM1 LITERAL ; USE1 .", "7 ", LINE_DONE},
      {"S\" xyz\" TYPE : SQ S\" abc\" TYPE ; SQ", "xyzabc", LINE_DONE},
      {"-1 ABORT\" stop\" 1 2", "stop\n", LINE_DONE},
      {"DEPTH . 0 ABORT\" no\" 7 .", "0 7 ", LINE_DONE},
  });
}

TEST(V4System, VocabulariesAndForget) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {": A1 1 ; : A2 2 ; A2 . FORGET A2 A1 .", "2 1 ", LINE_DONE},
      {"A2", "UNKNOWN WORD: 'A2'\n", LINE_ERROR},
      {"FORGET FORGET", "FORGET: Protected\n", LINE_ERROR},
      {"CREATE fnc1 FENCE CREATE fnc2 FORGET fnc2", "", LINE_DONE},
      {"CREATE fnc3 CREATE fnc4 FENCE FORGET fnc3", "fnc3: Protected\n", LINE_ERROR},
      {"VOCABULARY V1 V1 DEFINITIONS : V1WORD 11 ; FORTH V1WORD . CR", "11 \n", LINE_DONE},
      {"ORDER V1 ORDER FORTH DEFINITIONS ORDER",
       "Search order: FORTH\nCurrent: V1\nSearch order: V1 FORTH\nCurrent: V1\n"
       "Search order: FORTH\nCurrent: FORTH\n", LINE_DONE},
      {"VOCABULARY DUP", "DUP: Already defined\n", LINE_ERROR},
      {": X1 1 ; : X1 2 ; X1 .", "2 ", LINE_DONE},
      {"COLD", "FORTH-79 Cold Start\nSystem initialized.\n", LINE_DONE},
      {"A1", "UNKNOWN WORD: 'A1'\n", LINE_ERROR},
      {"V1WORD", "UNKNOWN WORD: 'V1WORD'\n", LINE_ERROR},
      {": Z1 5 ; Z1 .", "5 ", LINE_DONE},
  });
}

TEST(V4System, Blocks) {
  v4sys::System& s = boot();
  ASSERT_TRUE(s.ok()) << s.why();
  run_table(s, {
      {"0 BLOCK", "BLOCK: Block out of range\n", LINE_ERROR},
      {"65 1 BLOCK C! UPDATE FLUSH EMPTY-BUFFERS 1 BLOCK C@ .", "65 ", LINE_DONE},
      {"1 BLOCK 1024 BLANK  S\" 2 3 + . : BK 77 ; \" 1 BLOCK SWAP CMOVE UPDATE FLUSH 1 LOAD BK .", "5 77 ", LINE_DONE},
      {"2 BLOCK 1024 BLANK S\" 40 2 + . 1 FOO\" 2 BLOCK SWAP CMOVE UPDATE 2 LOAD",
       "42 UNKNOWN WORD: 'FOO' in block 2\n", LINE_ERROR},
  });
  // What was flushed reached the kernel's block.
  ASSERT_TRUE(s.blocks.count(1));
  EXPECT_EQ(s.blocks[1][0], '2');
}

}  // namespace
#else
#include <gtest/gtest.h>
// The cross-assembler (tools/f18asm) is not in this tree yet: the node
// system's tests build once it is.
TEST(V4System, NeedsTheCrossAssembler) { GTEST_SKIP() << "tools/f18asm is not in this tree"; }
#endif
