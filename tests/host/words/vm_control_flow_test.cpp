// The control-flow words: loops, conditionals, CASE, their compiled layouts,
// and the bounded compile-time tables.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/vm_session.h"

namespace {

using vmtest::Result;
using vmtest::Session;

TEST(ControlFlow, Loops) {
  vmtest::run_cases({
      {{": TEST13 5 0 DO I . LOOP ; TEST13 CR"}, "0 1 2 3 4 \n", {}, false},
      {{": TEST22 0 10 DO I . -1 +LOOP ; TEST22 CR"}, "10 9 8 7 6 5 4 3 2 1 0 \n", {}, false},
      {{": TEST21 10 0 DO I . 2 +LOOP ; TEST21 CR"}, "0 2 4 6 8 \n", {}, false},
      {{": ONCE 0 5 DO I . LOOP ; ONCE CR"}, "5 \n", {}, false},
      {{": TEST18 1 1 ?DO I . LOOP ; TEST18 99"}, "", {99}, false},
      {{": QONCE 0 5 ?DO I . LOOP ; QONCE CR"}, "5 \n", {}, false},
      {{": TEST19 3 0 ?DO 3 I ?DO J I + . LOOP LOOP ; TEST19 CR"}, "0 1 2 2 3 4 \n", {}, false},
      {{": TLV 0 5 0 DO I 3 = IF LEAVE THEN 1+ LOOP ; TLV . CR"}, "3 \n", {}, false},
      {{": TLV2 0 5 0 DO LEAVE 1+ LOOP ; TLV2 . CR"}, "0 \n", {}, false},
      {{": TUL 5 0 DO I 2 = IF UNLOOP 42 EXIT THEN LOOP 99 ; TUL . CR"}, "42 \n", {}, false},
      {{": NEST 3 1 DO 3 1 DO J I * . LOOP LOOP ; NEST CR"}, "1 2 2 4 \n", {}, false},
      {{": CNT 0 BEGIN 1+ DUP 5 = UNTIL ; CNT"}, "", {5}, false},
      {{": WH 0 BEGIN DUP 3 - WHILE 1+ REPEAT ; WH"}, "", {3}, false},
      {{": AG 0 BEGIN 1+ DUP 4 = IF EXIT THEN AGAIN ; AG"}, "", {4}, false},
      {{": LOOPLEAVE 10 0 DO I 4 = IF LEAVE THEN LOOP 7 ; LOOPLEAVE"}, "", {7}, false},
  });
}

TEST(ControlFlow, ConditionalsAndCase) {
  vmtest::run_cases({
      {{": T IF 1 ELSE 2 THEN ;", "0 T 5 T"}, "", {2, 1}, false},
      {{": T2 IF 7 THEN 8 ;", "0 T2 1 T2"}, "", {8, 7, 8}, false},
      {{": TC CASE 1 OF 10 ENDOF 2 OF 20 ENDOF 99 SWAP ENDCASE . CR ; 2 TC"}, "20 \n", {}, false},
      {{": TC CASE 1 OF 10 ENDOF 2 OF 20 ENDOF 99 SWAP ENDCASE . CR ; 5 TC"}, "99 \n", {}, false},
      {{": TC2 CASE 1 OF CASE 5 OF 55 ENDOF 66 SWAP ENDCASE ENDOF 77 SWAP ENDCASE ;", "5 1 TC2 6 1 TC2 3 TC2"},
       "",
       {55, 66, 77},
       false},
  });
}

TEST(ControlFlow, CompileTimeErrors) {
  vmtest::run_cases({
      {{": BAD IF 1 THEN THEN ;"}, "CF: underflow\nTHEN: unmatched", {}, true},
      {{": BAD IF 1 ELSE ELSE 2 THEN ;"}, "ELSE: missing IF", {}, true},
      {{"BEGIN"}, "BEGIN: compile-only", {}, true},
      {{"IF"}, "IF: compile-only", {}, true},
      {{": X UNTIL ;"}, "UNTIL: missing BEGIN", {}, true},
      {{": X LOOP ;"}, "LOOP: missing DO", {}, true},
      {{": X LEAVE ;"}, "LEAVE: needs DO", {}, true},
      {{": X 1 OF ;"}, "OF: needs CASE", {}, true},
      {{": X ENDOF ;"}, "ENDOF: missing OF", {}, true},
      {{": X ENDCASE ;"}, "ENDCASE: missing CASE", {}, true},
      {{": X BEGIN REPEAT ;"}, "REPEAT: missing WHILE", {}, true},
      {{": X WHILE ;"}, "WHILE: needs BEGIN", {}, true},
  });
  // A failure inside a definition abandons it: the VM interprets again, the
  // half-made word is gone and the next line runs (it would otherwise be
  // compiled silently and answered " ok").
  Session s;
  uint64_t here = s.vm()->here;
  s.run(": BAD IF 1 THEN THEN ;");
  EXPECT_EQ(s.vm()->compile_flag, 0u);
  EXPECT_EQ(s.find("BAD"), nullptr);
  EXPECT_EQ(s.vm()->here, here);
  EXPECT_EQ(s.run("2 3 +").stack, (std::vector<Cell>{5}));
}

TEST(ControlFlow, RunTimeWordsAtTheConsoleNeedAFrame) {
  vmtest::run_cases({
      {{"(BRANCH)"}, "BRANCH: RSP underflow", {}, true},
      {{"5 >R (BRANCH)"}, "BRANCH: no instruction pointer", {}, true},
      {{"1 >R 2 >R 3 >R (LOOP)"}, "LOOP: no instruction pointer", {}, true},
      {{"0 (0BRANCH)"}, "0BRANCH: RSP underflow", {0}, true},
      {{"I"}, "I: outside DO loop", {}, true},
      {{"1 >R 2 >R J"}, "J: needs nested DO loops", {}, true},
      {{"UNLOOP"}, "UNLOOP: outside loop (return stack underflow)", {}, true},
      {{"(LEAVE)"}, "LEAVE: outside loop", {}, true},
      {{"5 0 (DO)"}, "DO: RSP underflow", {5, 0}, true},
  });
}

TEST(ControlFlow, CompiledLayoutOfIfThen) {
  Session s;
  s.run(": T IF 7 THEN ;");
  VM* vm = s.vm();
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(s.find("T")));
  EXPECT_EQ(static_cast<UCell>(vm_load_cell(vm, body)), reinterpret_cast<UCell>(s.find("(0BRANCH)")));
  EXPECT_EQ(vm_load_cell(vm, body + 8), 24);  // from the operand to the cell after LIT 7
  EXPECT_EQ(static_cast<UCell>(vm_load_cell(vm, body + 32)), reinterpret_cast<UCell>(s.find("EXIT")));

  s.run(": L 3 0 DO LOOP ;");
  body = static_cast<uint64_t>(*vm_word_data_field(s.find("L")));
  // LIT 3 LIT 0 (DO) (LOOP) back EXIT: back lands on the (LOOP) cell itself.
  EXPECT_EQ(static_cast<UCell>(vm_load_cell(vm, body + 40)), reinterpret_cast<UCell>(s.find("(LOOP)")));
  EXPECT_EQ(vm_load_cell(vm, body + 48), -8);
}

TEST(ControlFlow, LeaveInACalledWordKeepsTheCallersReturnStack) {
  Session s;
  Result r = s.run(": INNER 5 0 DO I 2 = IF LEAVE THEN LOOP 9 ; : OUTER 1 INNER 2 ; OUTER");
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 9, 2}));
  EXPECT_EQ(s.vm()->rsp, -1);
  EXPECT_EQ(s.vm()->colon_depth, 0);
}

TEST(ControlFlow, ExitInsideALoopReturnsCleanly) {
  Session s;
  // EXIT without UNLOOP: the loop frame must not become the caller's IP.
  Result r = s.run(": FIND3 10 0 DO I 3 = IF I EXIT THEN LOOP -1 ; : CALLER 100 FIND3 200 ; CALLER CALLER");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{100, 3, 200, 100, 3, 200}));
  EXPECT_EQ(s.vm()->rsp, -1);
  // Nested loops left by EXIT from three levels down.
  s.clear_stacks();
  r = s.run(": DEEP 3 0 DO 3 0 DO I J + 3 = IF 77 EXIT THEN LOOP LOOP ; : TOP DEEP DEEP ; TOP");
  EXPECT_EQ(r.stack, (std::vector<Cell>{77, 77}));
  EXPECT_EQ(s.vm()->rsp, -1);
}

TEST(ControlFlow, UnbalancedDefinitionDoesNotPoisonTheNext) {
  Session s;
  VM* vm = s.vm();
  s.run(": OPEN 1 IF 2 ;");  // ended with an IF open, without complaint
  EXPECT_EQ(vm->compile_flag, 0u);
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(s.find("OPEN")));
  Cell operand = vm_load_cell(vm, body + 24);
  // A THEN or ELSE in the next definition must not patch OPEN's branch.
  Result r = s.run(": NEXTONE ELSE 3 THEN ;");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("ELSE: missing IF"), std::string::npos);
  EXPECT_EQ(vm_load_cell(vm, body + 24), operand);
  s.run("[");
  s.clear_stacks();
  EXPECT_EQ(s.run(": GOOD 1 IF 2 THEN ; GOOD").stack, std::vector<Cell>{2});
  // Loops left open do not leave LEAVE sites behind for the next loop.
  s.run(": HALF 5 0 DO LEAVE ;");
  s.clear_stacks();
  EXPECT_EQ(s.run(": WHOLE 3 0 DO I LOOP ; WHOLE").stack, (std::vector<Cell>{0, 1, 2}));
}

TEST(ControlFlow, TablesAreBounded) {
  Session s;
  std::string nest = ": DEEP";
  for (int i = 0; i < 65; i++) nest += " BEGIN";
  Result r = s.run(nest);
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("CF: overflow"), std::string::npos);
  s.run("[");

  std::string leaves = ": MANY 10 0 DO";
  for (int i = 0; i < 65; i++) leaves += " LEAVE";
  r = s.run(leaves);
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("LEAVE: too many sites"), std::string::npos);
  s.run("[");

  // Each open DO holds a control-flow entry and a leave mark; the 65th nested
  // DO of one definition is refused instead of writing past either table.
  s.clear_stacks();
  std::string marks = ": MARKS";
  for (int i = 0; i < 70; i++) marks += " 0 0 DO";
  r = s.run(std::vector<std::string>{marks});
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.output.find("DO: loop nesting overflow") != std::string::npos ||
              r.output.find("CF: overflow") != std::string::npos)
      << r.output;
  EXPECT_LE(s.vm()->cf.leave_mark_sp, VM_CF_DEPTH - 1);
  EXPECT_LE(s.vm()->cf.cf_top, VM_CF_DEPTH - 1);
  EXPECT_EQ(s.vm()->compile_flag, 0u);
  s.clear_stacks();
  EXPECT_EQ(s.run(": AFTER 2 0 DO I LOOP ; AFTER").stack, (std::vector<Cell>{0, 1}));
}

}  // namespace
