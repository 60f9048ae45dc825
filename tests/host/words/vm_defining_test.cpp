// The defining words, DOES>, DEFER/IS and FENCE/FORGET.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/vm_session.h"
#include "word_source/core/defining_words.h"

namespace {

using vmtest::Result;
using vmtest::Session;

TEST(DefiningWords, Sessions) {
  vmtest::run_cases({
      {{"42 CONSTANT MEANING MEANING . CR"}, "42 \n", {}, false},
      {{"VARIABLE VAR1 42 VAR1 ! VAR1 @ . CR"}, "42 \n", {}, false},
      {{"VARIABLE VAR2 VAR2 @"}, "", {0}, false},
      {{"CREATE OBJ2 42 , OBJ2 @ . CR"}, "42 \n", {}, false},
      {{"CREATE T 1 , CREATE T 2 , T @ . CR"}, "2 \n", {}, false},
      {{"7 : TEST5 [ 42 ] LITERAL ; TEST5"}, "", {7, 42}, false},
      {{": test4 43 ; IMMEDIATE IMMEDIATE test4"}, "", {43}, false},
      {{"DOES>"}, "DOES>: compile-only", {}, true},
      {{": OUTER : INNER ;"}, "Nested ':' inside a definition is not allowed", {}, true},
      {{"CONSTANT"}, "", {}, true},
      {{"5 CONSTANT"}, "", {}, true},
      {{"CREATE"}, "", {}, true},
      {{":"}, "", {}, true},
      {{"STATE @ : SS STATE @ ; IMMEDIATE : Y SS ; SS"}, "", {0, -1, 0}, false},
      {{": IMM 9 ; IMMEDIATE", ": USE-IMM IMM ;"}, "", {9}, false},
      {{": TWO-LIT [ 3 4 ] LITERAL LITERAL ; TWO-LIT"}, "", {4, 3}, false},
      {{"COMPILE DUP"}, "", {}, false},
      {{": ADD2 [COMPILE] + ; 3 4 ADD2"}, "", {7}, false},
      {{"LIT"}, "", {}, true},  // no body, no IP
  });
}

TEST(DefiningWords, DoesChildGetsACopyOfItsData) {
  Session s;
  Result r = s.run(": CONST CREATE , DOES> @ ; 42 CONST MEANING MEANING . CR");
  EXPECT_EQ(r.output, "42 \n");
  EXPECT_FALSE(r.error);
  VM* vm = s.vm();
  DictEntry* m = s.find("MEANING");
  EXPECT_EQ(m->handler, dodoes);
  uint64_t block = static_cast<uint64_t>(*vm_word_data_field(m));
  EXPECT_EQ(vm_load_cell(vm, block + 8), 42);
  // A child whose DOES> body is empty pushes the address of its data copy.
  s.clear_stacks();
  r = s.run(": ADDR CREATE , DOES> ; 7 ADDR SEVEN SEVEN");
  ASSERT_EQ(r.stack.size(), 1u);
  uint64_t seven = static_cast<uint64_t>(*vm_word_data_field(s.find("SEVEN")));
  EXPECT_EQ(static_cast<uint64_t>(r.stack[0]), seven + 8);
  EXPECT_EQ(vm_load_cell(vm, seven + 8), 7);
  EXPECT_EQ(vm->colon_depth, 0);
  EXPECT_EQ(vm->rsp, -1);
}

TEST(DefiningWords, DoesBodyWithControlFlowAndNestedCalls) {
  Session s;
  Result r = s.run(": SQ DUP * ; : COUNTER CREATE , DOES> @ SQ 1 + ; 6 COUNTER C6 C6 C6");
  EXPECT_EQ(r.stack, (std::vector<Cell>{37, 37}));
  EXPECT_EQ(s.vm()->rsp, -1);
}

TEST(Defer, Sessions) {
  vmtest::run_cases({
      {{"DEFER DF1 : DF1W 42 . CR ; ' DF1W IS DF1 DF1"}, "42 \n", {}, false},
      {{"DEFER DF2 DF2"}, "DEFER runtime: no target set for 'DF2'", {}, true},
      {{"42 IS DUP"}, "IS: 'DUP' was not created by DEFER", {}, true},
      {{"DEFER DF3 12345 IS DF3 DF3"}, "DEFER runtime: invalid target for 'DF3'", {}, true},
      {{"IS"}, "IS: stack underflow", {}, true},
      {{"5 IS"}, "IS: missing name", {}, true},
      {{"5 IS NOPE"}, "IS: word 'NOPE' not found", {}, true},
      {{"DEFER"}, "DEFER: missing name", {}, true},
      {{"DEFER@ DUP"}, "DEFER@: 'DUP' was not created by DEFER", {}, true},
      {{"DEFER DF4 DEFER@ DF4"}, "", {0}, false},
      {{"DEFER DF5 ' DUP IS DF5 5 DF5"}, "", {5, 5}, false},
  });
  Session s;
  Result r = s.run("DEFER DF6 ' DUP IS DF6 DEFER@ DF6 ' DUP =");
  EXPECT_EQ(r.stack, std::vector<Cell>{-1});
}

TEST(Defer, TargetThatWasForgottenIsRefused) {
  Session s;
  s.run("DEFER D1 : TARGET 1 ; ' TARGET IS D1");
  EXPECT_EQ(s.run("D1").stack, std::vector<Cell>{1});
  s.clear_stacks();
  s.run("FORGET TARGET");
  Result r = s.run("D1");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("DEFER runtime: invalid target for 'D1'"), std::string::npos);
}

TEST(Forget, FenceProtectsAndForgetFrees) {
  vmtest::run_cases({
      {{"FORGET FORGET"}, "", {}, true},
      {{"CREATE fnc3 CREATE fnc4 FENCE FORGET fnc3"}, "", {}, true},
      {{"CREATE fnc3 CREATE fnc4 FENCE FORGET fnc4"}, "", {}, true},
      {{"CREATE fnc1 FENCE CREATE fnc2 FORGET fnc2 fnc1 DROP"}, "", {}, false},
      {{"CREATE fnc5 FENCE CREATE fnc6 CREATE fnc7 FORGET fnc7 fnc6 DROP"}, "", {}, false},
      {{"CREATE fnc8 FORGET fnc8 fnc8"}, "UNKNOWN WORD: 'fnc8'", {}, true},
      {{"FORGET"}, "", {}, true},
      {{"FORGET NOSUCH"}, "", {}, true},
  });
}

TEST(Forget, HereReturnsToTheForgottenWordsSpace) {
  Session s;
  VM* vm = s.vm();
  uint64_t start = vm->here;
  s.run("VARIABLE V1 10 CONSTANT TEN : BODY 1 2 3 ; CREATE BUF 100 , 200 ,");
  EXPECT_GT(vm->here, start);
  uint64_t after_v1 = static_cast<uint64_t>(*vm_word_data_field(s.find("V1")));
  s.run("FORGET TEN");  // a CONSTANT whose value is a small number: HERE must not follow it
  EXPECT_EQ(vm->here, after_v1 + 8);
  EXPECT_EQ(s.find("BODY"), nullptr);
  s.run("FORGET V1");  // the cell allotted before the header goes too
  EXPECT_EQ(vm->here, after_v1);
  EXPECT_GE(vm->here, vm->fence_here);
  // The next definition reuses the space and works.
  Result r = s.run(": AGAIN2 5 ; AGAIN2");
  EXPECT_EQ(r.stack, std::vector<Cell>{5});
}

TEST(Forget, NeverBelowTheFenceOrIntoTheInputBuffers) {
  Session s;
  VM* vm = s.vm();
  s.run("5 CONSTANT LOW");
  DictEntry* low = s.find("LOW");
  low->here_at_create = 0;  // as if made when HERE was at the bottom
  s.run("FORGET LOW");
  EXPECT_EQ(vm->here, vm->fence_here);
  EXPECT_LT(vm->tib.span_addr + 8, vm->here + 1);
  EXPECT_LT(vm->word_buffer_addr, vm->here);
}

TEST(Forget, SearchOrderAndIndexesLeaveForgottenEntries) {
  Session s;
  VM* vm = s.vm();
  s.run("VOCABULARY VX VX DEFINITIONS : IN-VX 3 ;");
  EXPECT_EQ(vm->search.context, s.find("VX"));
  s.run("FORGET VX");
  EXPECT_EQ(vm->search.context, vm->search.forth);
  EXPECT_EQ(vm->search.current, vm->search.forth);
  EXPECT_EQ(static_cast<UCell>(vm_load_cell(vm, vm->search.context_cell)),
            reinterpret_cast<UCell>(vm->search.forth));
  Result r = s.run("ORDER IN-VX");
  EXPECT_NE(r.output.find("Search order: (FIND)\nCurrent: (FIND)\n"), std::string::npos);
  EXPECT_NE(r.output.find("UNKNOWN WORD: 'IN-VX'"), std::string::npos);
  // New words reuse freed headers; lookups still find exactly the live ones.
  for (int i = 0; i < 50; i++) {
    std::string def = ": NEW" + std::to_string(i) + " " + std::to_string(i) + " ;";
    s.run(def);
  }
  s.clear_stacks();
  EXPECT_EQ(s.run("NEW7 NEW42").stack, (std::vector<Cell>{7, 42}));
}

TEST(Forget, WordThatForgetsItselfWhileRunning) {
  Session s;
  s.run(": SUICIDE FORGET 1 ;");
  Result r = s.run("SUICIDE SUICIDE 2");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 2}));
  EXPECT_EQ(s.find("SUICIDE"), nullptr);
}

TEST(Forget, CompilingEntryForgottenInsideItsDefinition) {
  Session s;
  Result r = s.run(": DOOMED [ FORGET DOOMED ] ;");
  EXPECT_TRUE(r.error);  // ';' finds no compiling entry
  EXPECT_EQ(s.find("DOOMED"), nullptr);
  s.run("[");
  s.clear_stacks();
  EXPECT_EQ(s.run(": FINE 4 ; FINE").stack, std::vector<Cell>{4});
}

}  // namespace
