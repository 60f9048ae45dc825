// Forth values that must never become host pointers, and malformed input
// that must end in the error flag and a clear log line, never a crash. After
// each case the VM must go on working.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/vm_session.h"

namespace {

using vmtest::Result;
using vmtest::Session;

// The VM still interprets and its stacks and nesting are back at rest.
void expect_recovered(Session& s) {
  VM* vm = s.vm();
  s.clear_stacks();
  Result r = s.run(": OK? 2 3 + ; OK?");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_EQ(r.stack, std::vector<Cell>{5});
  EXPECT_EQ(vm->colon_depth, 0);
  EXPECT_EQ(vm->call_depth, 0);
  EXPECT_EQ(vm->interpret_depth, 0);
  EXPECT_EQ(vm->exit_flag, 0u);
}

std::string host_addr(VM* vm, uint64_t vaddr) {
  return std::to_string(reinterpret_cast<UCell>(vm->memory) + vaddr);
}

TEST(Safety, ForgedReturnAddressIsRefused) {
  Session s;
  // At the top the word has no caller's IP to take: R> itself fails.
  Result r = s.run(": X R> DROP 12345 >R ; X");
  EXPECT_TRUE(r.error);
  expect_recovered(s);
  // Called from a colon word it replaces the caller's IP with 12345.
  s.run(": Y X 99 ;");
  s.clear_stacks();
  r = s.run("Y");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("execute_colon_word: bad IP"), std::string::npos);
  EXPECT_EQ(r.stack, std::vector<Cell>{});
  EXPECT_EQ(s.vm()->rsp, -1);
  expect_recovered(s);
}

TEST(Safety, ReturnAddressInsideVmMemoryStillNeedsLiveTokens) {
  Session s;
  VM* vm = s.vm();
  s.run("CREATE FAKE 12345 , 999 ,");
  uint64_t fake = static_cast<uint64_t>(*vm_word_data_field(s.find("FAKE")));
  // An aligned IP at cells of numbers: the cells are no tokens of this VM.
  s.run(": X2 R> DROP " + host_addr(vm, fake) + " >R ; : Y2 X2 ;");
  Result r = s.run("Y2");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("execute_colon_word: invalid xt 0x3039"), std::string::npos);
  expect_recovered(s);
  // A misaligned IP is refused before anything is read through it.
  s.run(": X3 R> DROP " + host_addr(vm, fake + 1) + " >R ; : Y3 X3 ;");
  r = s.run("Y3");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("bad IP"), std::string::npos);
  expect_recovered(s);
  // An IP just past the end of VM memory.
  s.run(": X4 R> DROP " + host_addr(vm, VM_MEMORY_SIZE) + " >R ; : Y4 X4 ;");
  EXPECT_TRUE(s.run("Y4").error);
  expect_recovered(s);
}

TEST(Safety, OverwrittenBodyCellIsNoToken) {
  Session s;
  VM* vm = s.vm();
  s.run(": VICTIM 1 2 3 ;");
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(s.find("VICTIM")));
  // Forth code may write any number over a body cell with !
  Result r = s.run("4242 " + std::to_string(body + 16) + " ! VICTIM");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack, std::vector<Cell>{1});
  EXPECT_NE(r.output.find("execute_colon_word: invalid xt"), std::string::npos);
  // A token of another VM is no token of this one.
  Session other;
  DictEntry* foreign = other.find("DUP");
  vm_store_cell(vm, body + 16, static_cast<Cell>(reinterpret_cast<UCell>(foreign)));
  s.clear_stacks();
  EXPECT_TRUE(s.run("VICTIM").error);
  expect_recovered(s);
}

TEST(Safety, RecursionIsBoundedByTheReturnStack) {
  Session s;
  Result r = s.run("DEFER R : REC R ; ' REC IS R REC");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(s.vm()->rsp, -1);
  expect_recovered(s);
  // Data-stack growth in recursion.
  r = s.run("DEFER P : PP 1 P ; ' PP IS P P");
  EXPECT_TRUE(r.error);
  expect_recovered(s);
}

TEST(Safety, DeferCycleIsBoundedByTheCallDepth) {
  Session s;
  Result r = s.run("DEFER A DEFER B ' B IS A ' A IS B A");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("nesting too deep"), std::string::npos);
  expect_recovered(s);
}

TEST(Safety, NestedInterpretationIsBounded) {
  Session s;
  vm_register_word(s.vm(), "SELF-INTERPRET", [](VM* vm) { vm_interpret(vm, "1 SELF-INTERPRET"); });
  Result r = s.run("SELF-INTERPRET");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("vm_interpret: nesting too deep (64)"), std::string::npos);
  EXPECT_EQ(r.stack.size(), 63u);
  // The outer line was restored after the nested ones.
  EXPECT_EQ(s.vm()->input.length, std::string("SELF-INTERPRET").size());
  expect_recovered(s);
}

TEST(Safety, DoesChildWithDamagedBlock) {
  Session s;
  VM* vm = s.vm();
  s.run(": CONST CREATE , DOES> @ ; 5 CONST FIVE");
  uint64_t block = static_cast<uint64_t>(*vm_word_data_field(s.find("FIVE")));
  vm_store_cell(vm, block, 0x7FFFFFFF);  // the body address cell
  Result r = s.run("FIVE");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("DODOES: invalid body_vaddr"), std::string::npos);
  // A body that points at numbers.
  s.run("CREATE JUNK 777 , 888 ,");
  vm_store_cell(vm, block, *vm_word_data_field(s.find("JUNK")));
  s.clear_stacks();
  EXPECT_TRUE(s.run("FIVE").error);
  EXPECT_EQ(vm->rsp, -1);
  expect_recovered(s);
}

TEST(Safety, MalformedLines) {
  vmtest::run_cases({
      {{std::string(1024, ':')}, "", {}, true},
      {{": A IF BEGIN DO ?DO CASE OF ; 1 A"}, "DO: DSP underflow", {}, true},
      {{std::string(2000, ' ') + "1 2"}, "", {}, false},  // cut at 1024: only blanks remain
      {{"\x01\x02\x7f\xff"}, "UNKNOWN WORD", {}, true},
  });
  Session s;
  std::string many;
  for (int i = 0; i < 300; i++) many += ": W" + std::to_string(i) + " ";  // nested ':' refused at once
  EXPECT_TRUE(s.run(many).error);
  s.run("[");
  expect_recovered(s);
}

}  // namespace
