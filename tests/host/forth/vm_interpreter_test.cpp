// The parser, the outer and inner interpreters, compilation and the search
// order, driven through Forth sessions.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/vm_session.h"

namespace {

using vmtest::Case;
using vmtest::Result;
using vmtest::Session;

UCell body_cell(VM* vm, DictEntry* e, int i) {
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(e));
  return static_cast<UCell>(vm_load_cell(vm, body + 8 * static_cast<uint64_t>(i)));
}
UCell xt(DictEntry* e) { return reinterpret_cast<UCell>(e); }

TEST(OuterInterpreter, Sessions) {
  vmtest::run_cases({
      {{"2 3 + ."}, "5 ", {}, false},
      {{"+5 -0 -7"}, "", {5, 0, -7}, false},
      {{"1 2 FOO 3"}, "UNKNOWN WORD: 'FOO'", {1, 2}, true},
      {{"1 +- 3"}, "UNKNOWN WORD: '+-'", {1}, true},
      {{"16 BASE ! ff FF 10"}, "", {255, 255, 16}, false},
      {{"16 BASE ! G"}, "UNKNOWN WORD: 'G'", {}, true},
      {{"36 BASE ! zz"}, "", {35 * 36 + 35}, false},
      {{"1. 2"}, "UNKNOWN WORD: '1.'", {}, true},
      {{": X 1 ;", ": X 2 ;", "X"}, "", {2}, false},
      {{"5 FOO", "6"}, "", {5, 6}, false},  // the next line runs normally
  });
}

TEST(OuterInterpreter, SignsAloneAreWordsFirst) {
  Session s;
  Result r = s.run("7 3 -");
  EXPECT_EQ(r.stack, std::vector<Cell>{4});
  r = s.run("+");
  EXPECT_TRUE(r.error);  // "+" is a word: it runs and underflows, it is no number
}

TEST(OuterInterpreter, LongLinesAndWordsAreCut) {
  Session s;
  std::string line(1030, ' ');
  line.replace(1020, 10, "1234567890");  // only "1234" lies inside the first 1024
  Result r = s.run(line);
  EXPECT_EQ(r.stack, std::vector<Cell>{1234});

  // A 70-character word is taken as 63 characters, then 7.
  s.clear_stacks();
  r = s.run(std::string(63, '9') + "7777777");
  ASSERT_EQ(r.stack.size(), 2u);
  EXPECT_EQ(r.stack[1], 7777777);

  // 1024 non-blank characters: 16 pieces of 63 and one of 16, none a word.
  r = s.run(std::string(1024, 'Q'));
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("UNKNOWN WORD: '" + std::string(47, 'Q')), std::string::npos);
}

TEST(OuterInterpreter, WordsOfTheForthVocabularyCannotBeReplaced) {
  Session s;
  // CONTEXT belongs to the FORTH chain: a user's CONTEXT is found by the
  // global lookup but the interpreter keeps running the built-in one.
  Result r = s.run(": CONTEXT 99 ; CONTEXT");
  ASSERT_EQ(r.stack.size(), 1u);
  EXPECT_EQ(static_cast<uint64_t>(r.stack[0]), s.vm()->search.context_cell);
  DictEntry* mine = s.find("CONTEXT");
  EXPECT_EQ(mine->handler, execute_colon_word);
  // The same for DUP: the built-in one runs, ' answers the new entry.
  s.clear_stacks();
  r = s.run(": DUP 99 ; 5 DUP . . ' DUP");
  EXPECT_EQ(r.output, "5 5 ");
  EXPECT_EQ(r.stack, std::vector<Cell>{static_cast<Cell>(xt(s.find("DUP")))});
  EXPECT_EQ(s.find("DUP")->handler, execute_colon_word);
  // Outside the FORTH chain the newest definition wins.
  s.clear_stacks();
  r = s.run(": FENCE 77 ; FENCE");
  EXPECT_EQ(r.stack, std::vector<Cell>{77});
}

TEST(OuterInterpreter, AclDenialEmptiesBothStacks) {
  Session s;
  s.run(": GUARDED 1 ;");
  DictEntry* g = s.find("GUARDED");
  g->acl_allow = 0;
  g->acl_ttl = 5;  // non-zero TTL: denied without asking any policy
  s.vm()->rsp = 3;
  Result r = s.run("1 2 GUARDED");
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.stack.empty());
  EXPECT_EQ(s.vm()->rsp, -1);
  EXPECT_NE(r.output.find("ACL: denied 'GUARDED'"), std::string::npos);

  // Without a policy word a word whose TTL ran out is allowed for good.
  g->acl_allow = 1;
  g->acl_ttl = 0;
  r = s.run("GUARDED");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(g->acl_ttl, 0xFFFFFFFFu);
}

TEST(OuterInterpreter, PolicyWordDecidesWhenTtlRunsOut) {
  Session s;
  // The policy denies whatever it is asked about by failing.
  s.run(": ACL-RECHECK DROP DROP ;");
  s.run(": ASKED 5 ;");
  DictEntry* asked = s.find("ASKED");
  Result r = s.run("ASKED");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(asked->acl_allow, 0);
  EXPECT_EQ(asked->acl_ttl, 0u);
  EXPECT_NE(r.output.find("ACL: denied 'ASKED'"), std::string::npos);
}

TEST(OuterInterpreter, BootstrapGuardRefusesAndPanics) {
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
  std::unique_ptr<VM> vm(new VM);
  ASSERT_EQ(vm_init(vm.get(), vmtest::test_host()), 0);
  int before = vmtest::host_log().panics;
  fake::uart_clear();
  vm_interpret(vm.get(), "1 2");
  EXPECT_EQ(vmtest::host_log().panics, before + 1);
  EXPECT_EQ(vmtest::host_log().last_panic, "interpreter invoked before bootstrap completion");
  EXPECT_EQ(vm->dsp, -1);
  EXPECT_NE(vmtest::normalise(fake::uart_output()).find("[vm] interpreter disabled (caller=vm_interpret)"),
            std::string::npos);
  vm_destroy(vm.get());
}

TEST(InnerInterpreter, BodiesHoldTokensAndLiterals) {
  Session s;
  Result r = s.run(": SQ DUP * ; 7 SQ");
  EXPECT_EQ(r.stack, std::vector<Cell>{49});
  VM* vm = s.vm();
  DictEntry* sq = s.find("SQ");
  EXPECT_EQ(body_cell(vm, sq, 0), xt(s.find("DUP")));
  EXPECT_EQ(body_cell(vm, sq, 1), xt(s.find("*")));
  EXPECT_EQ(body_cell(vm, sq, 2), xt(s.find("EXIT")));
  EXPECT_TRUE(sq->flags & DICT_COLON);
  EXPECT_FALSE(sq->flags & DICT_SMUDGED);

  s.run(": FIVE 5 ;");
  DictEntry* five = s.find("FIVE");
  EXPECT_EQ(body_cell(vm, five, 0), xt(s.find("LIT")));
  EXPECT_EQ(body_cell(vm, five, 1), 5u);
  EXPECT_EQ(body_cell(vm, five, 2), xt(s.find("EXIT")));
  EXPECT_EQ(five->mass_bytes, dict_entry_size(4) + 24);
}

TEST(InnerInterpreter, ExitReturnsToTheCaller) {
  vmtest::run_cases({
      {{": A 1 EXIT 2 ;", ": B A 3 ;", "B"}, "", {1, 3}, false},
      {{"EXIT"}, "EXIT: interpret-time use is invalid", {}, true},
      {{"5 >R EXIT"}, "EXIT: interpret-time use is invalid", {}, true},
  });
}

TEST(InnerInterpreter, NullCellStopsTheWord) {
  Session s;
  s.run(": BROKEN 1 2 3 ;");
  VM* vm = s.vm();
  uint64_t body = static_cast<uint64_t>(*vm_word_data_field(s.find("BROKEN")));
  vm_store_cell(vm, body + 16, 0);  // the second LIT
  Result r = s.run("BROKEN");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack, std::vector<Cell>{1});
  EXPECT_NE(r.output.find("execute_colon_word: NULL cell in 'BROKEN' after 'LIT' at"), std::string::npos);
  EXPECT_NE(r.output.find("(BAD)"), std::string::npos);
  EXPECT_EQ(vm->colon_depth, 0);
}

TEST(InnerInterpreter, SuperuserSessionGivesFullTtl) {
  Session s;
  s.run(": PLAIN ;");
  EXPECT_EQ(s.find("PLAIN")->acl_ttl, 0u);
  EXPECT_EQ(s.find("PLAIN")->acl_allow, 1);
  s.vm()->superuser_session = 1;
  s.run(": BLESSED ;");
  EXPECT_EQ(s.find("BLESSED")->acl_ttl, 0xFFFFFFFFu);
}

TEST(InnerInterpreter, SemicolonOutsideADefinition) {
  Session s;
  Result r = s.run(";");
  EXPECT_TRUE(r.error);
  fake::uart_clear();
  vm_exit_compile_mode(s.vm());
  EXPECT_NE(vmtest::normalise(fake::uart_output()).find("vm_exit_compile_mode: no compiling word"),
            std::string::npos);
}

TEST(InnerInterpreter, DefinitionIsHiddenWhileCompiled) {
  vmtest::run_cases({
      // Inside its own body the name finds the older X.
      {{": X 10 ;", ": X X 1 + ;", "X"}, "", {11}, false},
      {{": Y Y ;"}, "UNKNOWN WORD: 'Y'", {}, true},
  });
}

TEST(SearchOrder, OrderAfterStartUp) {
  Session s;
  Result r = s.run("ORDER");
  EXPECT_NE(r.output.find("Search order: (FIND)\nCurrent: (FIND)\n"), std::string::npos);
  r = s.run("CONTEXT @");
  ASSERT_EQ(r.stack.size(), 1u);
  EXPECT_EQ(static_cast<UCell>(r.stack[0]), xt(s.find("(FIND)")));
  // Storing into the CONTEXT cell changes nothing.
  s.clear_stacks();
  r = s.run("12345 CONTEXT ! ORDER");
  EXPECT_NE(r.output.find("Search order: (FIND)\n"), std::string::npos);
}

TEST(SearchOrder, VocabularySessions) {
  vmtest::run_cases({
      {{"VOCABULARY V1 V1 DEFINITIONS : V1WORD 11 ; FORTH V1WORD . CR"}, "11 \n", {}, false},
      {{"VOCABULARY V1 V1 DEFINITIONS ORDER"}, "Search order: V1 (FIND)\nCurrent: V1\n", {}, false},
      {{"VOCABULARY DUP"}, "VOCABULARY: duplicate 'DUP'", {}, true},
      {{"VOCABULARY"}, "VOCABULARY: missing name", {}, true},
  });
}

TEST(SearchOrder, FindSeesOnlyTheSearchOrder) {
  Session s;
  VM* vm = s.vm();
  auto counted = [&](const char* name) {
    uint64_t at = 0x300000;
    uint64_t n = std::strlen(name);
    vm_store_u8(vm, at, static_cast<uint8_t>(n));
    for (uint64_t i = 0; i < n; i++) vm_store_u8(vm, at + 1 + i, static_cast<uint8_t>(name[i]));
    return std::to_string(at);
  };
  Result r = s.run(counted("VOCABULARY") + " (FIND)");
  EXPECT_EQ(r.stack, (std::vector<Cell>{static_cast<Cell>(xt(s.find("VOCABULARY"))), -1}));
  // IF is newer than FORTH's first entry, "(FIND)": not in the search order
  // until a later vocabulary is selected.
  s.clear_stacks();
  r = s.run(counted("IF") + " (FIND)");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0x300000, 0}));
  s.clear_stacks();
  r = s.run("VOCABULARY V V " + counted("IF") + " (FIND) FORTH");
  EXPECT_EQ(r.stack, (std::vector<Cell>{static_cast<Cell>(xt(s.find("IF"))), 1}));
  s.run(": NEWWORD ;");
  s.clear_stacks();
  r = s.run(counted("NEWWORD") + " (FIND)");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0x300000, 0}));
  s.clear_stacks();
  r = s.run("99999999 (FIND)");
  EXPECT_EQ(r.stack, (std::vector<Cell>{99999999, 0}));
  s.clear_stacks();
  r = s.run("(FIND)");
  EXPECT_TRUE(r.error);
}

TEST(SearchOrder, UserVocabularySeesOlderWordsFirst) {
  Session s;
  // With V selected its chain (V and everything older) is searched first, so
  // the older W1 runs; with FORTH selected the global lookup's newest wins.
  Result r = s.run(": W1 1 ; VOCABULARY V : W1 2 ; V W1 FORTH W1");
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 2}));
}

}  // namespace
