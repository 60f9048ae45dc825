// The built-in self-test tables against the real system: Hera is booted on
// the host (which runs the whole suite, as every v3 start does), then every
// reached case runs again with its output captured, and must leave the error
// flag as its row says and print what its "Should print:" text names. The
// on-target runner judges by the error flag only; this is what catches a
// wrong printed result.
//
// Also: the tables' shape (the word lists of every module, used counts, error
// rows), the perturbation generator's vectors, the A4' contract catching an
// engine field that leaks into a result, and the ACL module's assertions.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "drevalcore/vm/context/parity.h"
#include "fixtures/vm_session.h"
#include "hera/hera_boot.h"
#include "test_runner/modules/modules.h"
#include "test_runner/test_common.h"
#include "test_runner/test_contract.h"

int32_t acl_words_test_passed();
int32_t acl_words_test_failed();

namespace {

// Spaces folded and trimmed: the console's exact spacing ("5 5 " and the
// newline of CR) is the words' business, the digits and their order are the
// case's.
std::string fold(const std::string& raw) {
  // Hera's console tags every line with her name.
  static const std::regex tag("(^|\n)\\[Hera\\] ");
  std::string s = std::regex_replace(raw, tag, "$1");
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// The exact output a row names, or false when its text only describes.
bool exact_text(const char* expected, std::string* out) {
  const char* prefix = "Should print: ";
  if (!expected || strncmp(expected, prefix, strlen(prefix)) != 0) return false;
  std::string t = expected + strlen(prefix);
  size_t remark = t.find(" (");
  if (remark != std::string::npos) t = t.substr(0, remark);
  *out = fold(t);
  return true;
}

// Runs every reached case of the tables again, each word test from a
// dictionary mark, and lists the cases whose error flag or printed result
// differs from their row.
std::vector<std::string> check_tables(VM* vm, const TestTable* const* tables) {
  std::vector<std::string> wrong;
  for (const TestTable* const* tp = tables; *tp; tp++) {
    const TestTable* table = *tp;
    for (const WordTest* w = table->words; w->word; w++) {
      TestDictMark mark;
      test_save_dictionary(vm, &mark);
      for (int32_t i = 0; i < w->used && w->cases[i].name; i++) {
        const TestCase& c = w->cases[i];
        if (!c.implemented) continue;
        int32_t dsp = vm->dsp, rsp = vm->rsp;
        uint32_t compile = vm->compile_flag;
        vm->error = 0;
        fake::uart_clear();
        vm_interpret(vm, c.input);
        std::string printed = fold(vmtest::normalise(fake::uart_output()));
        bool erred = vm->error != 0;
        test_restore_vm_state(vm, dsp, rsp, 0, compile);
        vm->exit_flag = vm->abort_flag = 0;
        vm->compiling_entry = nullptr;
        std::string want;
        std::string where = std::string(table->name) + ": " + w->word + "." + c.name + " [" + c.input + "]";
        if (erred != (c.expect_error != 0))
          wrong.push_back(where + (erred ? " set the error flag" : " left no error") + "; printed \"" + printed + "\"");
        else if (!erred && exact_text(c.expected, &want) && printed != want)
          wrong.push_back(where + " printed \"" + printed + "\", not \"" + want + "\"");
      }
      test_restore_dictionary(vm, &mark);
    }
  }
  return wrong;
}

VM* boot_hera() {
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
  fake::uart_clear();
  klog_set_level(LOG_INFO);
  ParityRecord r{};
  EXPECT_EQ(vm_boot_hera(&r), 0);
  return vm_hera();
}

TEST(TestTables, TheSuitePassesInHeraAndEveryCaseAnswersAsItsRowSays) {
  VM* vm = boot_hera();
  std::string boot = vmtest::normalise(fake::uart_output());
  const TestTotals* t = test_totals();
  std::string failures;
  for (size_t at = boot.find("Test failed: "); at != std::string::npos; at = boot.find("Test failed: ", at + 1))
    failures += boot.substr(at, boot.find('\n', at) - at) + "\n";
  EXPECT_EQ(t->failed, 0u) << failures;
  EXPECT_EQ(t->errors, 0u);
  EXPECT_NE(boot.find("ALL IMPLEMENTED TESTS PASSED!\n"), std::string::npos);
  EXPECT_NE(boot.find("  Contract checks (A4'/A1): all passed\n"), std::string::npos);
  EXPECT_NE(boot.find("POST: PASSED\n"), std::string::npos);

  // What the suite must leave as it found it.
  fake::uart_clear();
  vm_interpret(vm, "BASE @ . CONTEXT @ CURRENT @ = .");
  EXPECT_EQ(fold(vmtest::normalise(fake::uart_output())), "10 -1");
  vm->error = 0;

  klog_set_level(LOG_WARN);  // only the words' own output from here on
  std::vector<std::string> wrong = check_tables(vm, test_tables);
  std::ostringstream all;
  for (const std::string& w : wrong) all << w << "\n";
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " cases:\n" << all.str();
}

// Broken on purpose: "+" one off. The printed results catch it, though no
// error flag is set; a DUP that fails makes the suite itself report it.
void w_bad_plus(VM* vm) {
  Cell b = vm_pop(vm), a = vm_pop(vm);
  vm_push(vm, static_cast<Cell>(static_cast<UCell>(a) + static_cast<UCell>(b) + 1));
}
void w_failing_dup(VM* vm) { vm->error = 1; }

TEST(TestTables, ABrokenWordIsCaughtByThePrintedResultsAndAFailingOneByTheSuite) {
  vmtest::Session s;
  VM* vm = s.vm();
  // The built-in entry itself: a namesake would not be run in its place.
  vocab_find_word(vm, "+", 1)->handler = w_bad_plus;
  const TestTable* arithmetic[] = {&arithmetic_words_table, nullptr};
  std::vector<std::string> wrong = check_tables(vm, arithmetic);
  ASSERT_FALSE(wrong.empty());
  EXPECT_NE(wrong[0].find("+.basic [2 3 + . CR] printed \"6\", not \"5\""), std::string::npos) << wrong[0];

  vmtest::Session s2;
  VM* vm2 = s2.vm();
  vocab_find_word(vm2, "DUP", 3)->handler = w_failing_dup;
  klog_set_level(LOG_INFO);
  fake::uart_clear();
  static const TestModule stack_only[] = {{"Stack Words", run_stack_words_test}, {nullptr, nullptr}};
  test_run_suite(vm2, stack_only);
  std::string out = vmtest::normalise(fake::uart_output());
  klog_set_level(LOG_WARN);
  EXPECT_GT(test_totals()->failed, 0u);
  EXPECT_NE(out.find("Test failed: DUP.basic\n"), std::string::npos) << out;
  EXPECT_NE(out.find("tests FAILED or had ERRORS!\n"), std::string::npos);
}

// The word tests of every table module, in table order.
struct ModuleWords {
  const TestTable* table;
  const char* words;  // space-separated
};

const ModuleWords kWordLists[] = {
    {&stack_words_table, "DUP DROP SWAP OVER ROT DEPTH PICK ROLL ?DUP -ROT"},
    {&return_stack_words_table, ">R R> R@"},
    {&memory_words_table, "! @ C! C@ , C, 2, HERE ALLOT PAD +! -! 2! FILL MOVE ERASE"},
    {&arithmetic_words_table, "+ - * / MOD /MOD ABS NEGATE MIN MAX 1+ 1- 2+ 2- 2* 2/"},
    {&logical_words_table, "AND OR XOR NOT = <> < > 0= 0< 0> 0<> U< U> WITHIN TRUE FALSE >= <="},
    {&mixed_arithmetic_words_table, "*/ */MOD M+ M* M/MOD"},
    {&double_words_table,
     "2DROP 2DUP 2OVER 2SWAP 2ROT D+ D- DNEGATE DABS DMIN DMAX D= D< D0= D0< S>D D2* D2/ 2>R 2R> 2R@"},
    {&format_words_table, "BASE DECIMAL HEX OCTAL <# # #S SIGN #> HOLD"},
    {&string_words_table, "COUNT -TRAILING CMOVE CMOVE> COMPARE SEARCH SCAN SKIP BLANK S\" BL SOURCE >IN"},
    {&io_words_table, ". CR SPACE SPACES EMIT KEY ?KEY TYPE COUNT EXPECT SPAN WORD BASE_OUTPUT FORMAT_COMBO"},
    {&block_words_table, "BLOCK BUFFER UPDATE SAVE-BUFFERS EMPTY-BUFFERS FLUSH LOAD LIST SCR THRU"},
    {&dictionary_words_table, "HERE ALLOT , C, 2, PAD SP@ SP! LATEST COMPILATION STACK_MGMT"},
    {&dictionary_manipulation_words_table, "CREATE FORGET FENCE IMMEDIATE FIND DEFINITIONS SMUDGE LATEST >BODY HIDDEN"},
    {&vocabulary_words_table, "VOCABULARY FORTH DEFINITIONS CONTEXT CURRENT ORDER"},
    {&system_words_table, "QUIT ABORT ABORT\" BYE COLD WARM"},
    {&defining_words_table, ": ; CONSTANT VARIABLE CREATE DOES> [ ] DEFER IS DEFER@ [']"},
    {&control_words_table, "IF ELSE THEN BEGIN UNTIL WHILE REPEAT DO ?DO LOOP +LOOP I J EXIT LEAVE UNLOOP AGAIN CASE"},
    {&quillmoth_words_table, "ENTROPY@ ENTROPY! WORD-ENTROPY RESET-ENTROPY TOP-WORDS (-"},
    {&mama_forth_words_table,
     "CAPSULE-COUNT CAPSULE@ CAPSULE-FLAGS@ CAPSULE-LEN@ CAPSULE-HASH@ MAMA-VM-ID VM-COUNT CAPSULE-BIRTH CAPSULE-RUN "
     "CAPSULE-TEST"},
    {&q48_words_table,
     "Q.+ Q.- Q.* Q./ Q.ABS Q.NEG Q.LOG Q.EXP Q.SQRT Q.SIN Q.COS Q.FROM-INT Q.TO-INT Q.1 Q.0 Q.SCALE Q.= Q.< Q.> "
     "Q.0= Q.MAX Q.MIN Q.PRINT"},
    {&inference_words_table,
     "Q.VARIANCE INFER-DECAY-SLOPE INFER-WINDOW-WIDTH INFER-RUN INFER-WINDOW@ INFER-DECAY@ INFER-VARIANCE@ INFER-FIT@ "
     "INFER-EARLY-EXIT@"},
    {&physics_freeze_words_table, "FREEZE-WORD UNFREEZE-WORD FROZEN? HEAT! HEAT@ DECAY-RATE@"},
};

TEST(TestTables, EveryModuleTestsItsWordsInOrderWithWellFormedRows) {
  size_t n = 0;
  for (const TestTable* const* tp = test_tables; *tp; tp++) n++;
  ASSERT_EQ(n, sizeof kWordLists / sizeof kWordLists[0]);
  int reached = 0, stubs = 0, errors = 0, second_pass = 0;
  for (size_t m = 0; m < n; m++) {
    const TestTable* t = test_tables[m];
    ASSERT_EQ(t, kWordLists[m].table) << "table " << m << " out of suite order";
    std::istringstream names(kWordLists[m].words);
    std::string name;
    const WordTest* w = t->words;
    for (; names >> name; w++) {
      ASSERT_NE(w->word, nullptr) << t->name << " ends before " << name;
      EXPECT_EQ(name, w->word) << t->name;
      std::set<std::string> seen;
      int32_t named = 0;
      while (named < TEST_CASE_SLOTS && w->cases[named].name) named++;
      // A table may keep one unnamed slot at the end of its used count, or
      // cases beyond it that never run; never more slots than it names.
      EXPECT_GE(w->used, 1) << t->name << " " << w->word;
      EXPECT_LE(w->used, named + 1) << t->name << " " << w->word;
      for (int32_t i = 0; i < named; i++) {
        const TestCase& c = w->cases[i];
        EXPECT_TRUE(seen.insert(c.name).second) << w->word << "." << c.name << " twice";
        EXPECT_TRUE(c.kind != TEST_KIND_ERROR || c.expect_error) << w->word << "." << c.name;
        if (i >= w->used) continue;
        int factor = t->mode == TEST_RUN_TWICE ? 2 : 1;
        reached += factor;
        if (t->mode == TEST_RUN_TWICE) second_pass++;
        if (!c.implemented) stubs += factor;
        if (c.expect_error) errors++;
      }
    }
    EXPECT_EQ(w->word, nullptr) << t->name << " has more word tests than its list";
  }
  EXPECT_GT(reached, 0);
  std::printf("tables: %d cases run per suite (%d of them Control Words' second pass), %d stubs, %d expect an error\n",
              reached, second_pass, stubs, errors);
}

TEST(TestTables, TheRowsTheSuiteIsKnownByStandAsGiven) {
  const WordTest& dup = stack_words_table.words[0];
  ASSERT_STREQ(dup.word, "DUP");
  EXPECT_EQ(dup.used, 6);
  EXPECT_STREQ(dup.cases[0].input, "5 DUP . . CR");
  EXPECT_STREQ(dup.cases[0].expected, "Should print: 5 5");
  EXPECT_STREQ(dup.cases[3].input, "2147483647 DUP . . CR");
  EXPECT_EQ(dup.cases[3].kind, TEST_KIND_EDGE);
  EXPECT_STREQ(dup.cases[5].name, "empty_stack");
  EXPECT_EQ(dup.cases[5].expect_error, 1u);
  EXPECT_EQ(dup.cases[5].kind, TEST_KIND_ERROR);

  const TestCase& by_zero = q48_words_table.words[3].cases[1];
  EXPECT_STREQ(by_zero.input, "5 Q.FROM-INT 0 Q.FROM-INT Q./ Q.TO-INT . CR");
  EXPECT_STREQ(by_zero.expected, "Should print: 0 (division by zero yields q=0)");
  EXPECT_EQ(by_zero.expect_error, 0u);

  const WordTest& create = dictionary_manipulation_words_table.words[0];
  EXPECT_EQ(create.used, 4);
  EXPECT_STREQ(create.cases[4].name, "long_name");
  EXPECT_STREQ(create.cases[4].input, "CREATE abcdefghijklmnopqrstuvwxyz");

  for (const WordTest* w = mama_forth_words_table.words; w->word; w++)
    for (int32_t i = 0; i < w->used; i++) EXPECT_EQ(w->cases[i].implemented, 0u) << w->word;
}

TEST(TestContract, GeneratorVectorsFollowTheSeedingRule) {
  test_fuzz_seed(0);
  EXPECT_EQ(test_fuzz_next(), 0x27DC5C1B2D04284Bull);
  EXPECT_EQ(test_fuzz_next(), 0xA29639727AEB52DBull);
  test_fuzz_seed(1);
  EXPECT_EQ(test_fuzz_next(), 0xFBC72BB526F765E6ull);
  // The same round always draws the same values.
  test_fuzz_seed(1);
  EXPECT_EQ(test_fuzz_next(), 0xFBC72BB526F765E6ull);
}

// A word whose result leaks an engine field: what A4' exists to catch.
void w_leak_slope(VM* vm) { vm_push(vm, static_cast<Cell>(vm->engine.decay_slope & 0xFF)); }

TEST(TestContract, AnEngineFieldInAResultIsOneViolationAndAFailedCase) {
  vmtest::Session s;
  VM* vm = s.vm();
  vm_create_word(vm, "LEAK-SLOPE", 10, w_leak_slope);
  const WordTest words[] = {
      {"LEAK-SLOPE",
       {{"leaks", "LEAK-SLOPE", "Should depend on nothing", TEST_KIND_NORMAL, 0, 1, 0},
        {"clean", "2 3 +", "Should give 5 in every round", TEST_KIND_NORMAL, 0, 1, 0}},
       2,
       0},
  };
  klog_set_level(LOG_TEST);
  test_contract_reset();
  fake::uart_clear();
  uint64_t slope = vm->engine.decay_slope;
  TestCounts c = test_run_word_fuzzed(vm, &words[0], 1);
  std::string out = vmtest::normalise(fake::uart_output());
  klog_set_level(LOG_WARN);
  EXPECT_EQ(c.failed, 1);
  EXPECT_EQ(c.passed, 1);
  EXPECT_EQ(test_contract_violations(), 1);
  // The logger keeps the first 63 characters of the line.
  EXPECT_NE(out.find("[A4' CONTRACT] VIOLATION: LEAK-SLOPE 'LEAK-SLOPE' result change\n"), std::string::npos)
      << out;
  EXPECT_EQ(vm->engine.decay_slope, slope);  // the fields are put back
  EXPECT_EQ(vm->dsp, -1);

  // With fuzzing off by default the same word test passes.
  test_contract_reset();
  c = test_run_word_fuzzed(vm, &words[0], 0);
  EXPECT_EQ(c.failed, 0);
  EXPECT_EQ(test_contract_violations(), 0);
}

TEST(TestContract, TheSuiteReportsViolationsThroughTheLoggersCut) {
  vmtest::Session s;
  VM* vm = s.vm();
  vm_create_word(vm, "LEAK-SLOPE", 10, w_leak_slope);
  static const WordTest words[] = {
      {"LEAK-SLOPE", {{"leaks", "LEAK-SLOPE", "", TEST_KIND_NORMAL, 0, 1, 0}}, 1, 0},
      {nullptr, {}, 0, 0},
  };
  static const TestTable table = {"Leaky Words", "Leaky Words", "Module 0", nullptr, nullptr, TEST_RUN_FUZZED, words};
  static const TestModule modules[] = {{"Leaky Words", [](VM* v) { test_run_table(v, &table); }}, {nullptr, nullptr}};
  klog_set_level(LOG_INFO);
  fake::uart_clear();
  test_run_suite(vm, modules);
  std::string out = vmtest::normalise(fake::uart_output());
  klog_set_level(LOG_WARN);
  EXPECT_NE(out.find("Running Leaky Words Tests (Module 0)...\n"), std::string::npos) << out;
  EXPECT_NE(out.find("1 tests FAILED or had ERRORS!\n"), std::string::npos) << out;
  // 63 characters of "  Contract violations (A4'/A1): 1  *** AXIOM WITNESSES FAILED ***".
  std::string full = "  Contract violations (A4'/A1): 1  *** AXIOM WITNESSES FAILED ***";
  EXPECT_NE(out.find(full.substr(0, 63) + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find(full), std::string::npos);
}

TEST(AclModule, ElevenChecksMakeTwentyNineAssertionsAndSkipWithoutThePolicy) {
  vmtest::Session s;
  VM* vm = s.vm();
  klog_set_level(LOG_INFO);
  fake::uart_clear();
  run_acl_words_test(vm);
  std::string out = vmtest::normalise(fake::uart_output());
  EXPECT_EQ(acl_words_test_passed(), 29) << out;
  EXPECT_EQ(acl_words_test_failed(), 0) << out;
  EXPECT_NE(out.find("  SKIP: STRICT mode test (ACL.4th not loaded)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  SKIP: ACL-TTL-COMPUTE (ACL.4th not loaded)\n"), std::string::npos);
  EXPECT_EQ(out.find("PASS:"), std::string::npos);  // PASS lines are DEBUG
  EXPECT_EQ(vm->dsp, -1);

  // A second run cannot make the five pinned names again: one failure each.
  fake::uart_clear();
  run_acl_words_test(vm);
  klog_set_level(LOG_WARN);
  EXPECT_EQ(acl_words_test_failed(), 5) << vmtest::normalise(fake::uart_output());
}

}  // namespace

namespace {

// The suites kept for running by hand must pass too: they are data like the
// tables.
TEST(TestTables, TheIntegrationAndStressSuitesPass) {
  vmtest::Session s;
  klog_set_level(LOG_INFO);
  fake::uart_clear();
  test_totals_reset();
  run_integration_suite(s.vm());
  const TestTotals integration = *test_totals();
  run_stress_suite(s.vm());
  const TestTotals stress = *test_totals();
  std::string out = vmtest::normalise(fake::uart_output());
  klog_set_level(LOG_WARN);
  EXPECT_EQ(integration.run, 8u);
  EXPECT_EQ(integration.failed, 0u) << out;
  EXPECT_EQ(stress.run, 45u);  // the stress suite counts from zero
  EXPECT_EQ(stress.failed, 0u) << out;
  EXPECT_NE(out.find("\xE2\x9C\x93 ALL STRESS TESTS PASSED!\n"), std::string::npos) << out;
}

}  // namespace
