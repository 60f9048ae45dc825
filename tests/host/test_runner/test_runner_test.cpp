// The self-test runner over a small module table: how cases are judged and
// counted, that a word test drops its definitions and a case puts the VM's
// state back, the summary lines, and the built-in module table.
#include <gtest/gtest.h>

#include <string>

#include "test_runner/test_common.h"
#include "fixtures/vm_session.h"

namespace {

// Normal, edge and error cases; a stub; one case that wrongly expects an
// error, one that fails unexpectedly; the case after an empty name and beyond
// `used` never run.
const WordTest kWords[] = {
    {"PLUS",
     {
         {"basic", "2 3 + DROP", "Should add", TEST_KIND_NORMAL, 0, 1, 0},
         {"underflow", "+", "Should underflow", TEST_KIND_ERROR, 1, 1, 0},
         {"stub", "+", "never run", TEST_KIND_NORMAL, 0, 0, 0},
         {"wrong_expect", "1 1 +", "expects an error", TEST_KIND_EDGE, 1, 1, 0},
         {"unknown", "NOSUCHWORD", "fails", TEST_KIND_NORMAL, 0, 1, 0},
         {"beyond_used", "NOSUCHWORD", "never run", TEST_KIND_NORMAL, 0, 1, 0},
     },
     5,
     0},
    {"DEFS",
     {
         {"define", ": TWICE DUP + ;", "defines", TEST_KIND_NORMAL, 0, 1, 0},
         {"use", "4 TWICE DROP", "uses the definition of the case before", TEST_KIND_NORMAL, 0, 1, 0},
         {"open_definition", ": OPEN 1", "leaves compile mode on", TEST_KIND_EDGE, 0, 1, 0},
         {"after_open", "5 DROP", "runs interpreted again", TEST_KIND_NORMAL, 0, 1, 0},
         {nullptr, "NOSUCHWORD", "after the end", TEST_KIND_NORMAL, 0, 1, 0},
     },
     5,
     0},
    {"GONE",
     {
         {"twice_gone", "4 TWICE", "TWICE was dropped", TEST_KIND_ERROR, 1, 1, 0},
     },
     1,
     0},
};

// A module runner takes only the VM and returns nothing, so the totals reach the test through this
// variable.
TestCounts sums;

// Runs each word test in table order and adds up its counts. The order matters: GONE must follow
// DEFS to show that TWICE was dropped. Resetting sums first keeps an earlier run out of the
// totals.
void run_words(VM* vm) {
  sums = TestCounts{};
  for (const WordTest& w : kWords) {
    TestCounts c = test_run_word(vm, &w);
    sums.passed += c.passed;
    sums.failed += c.failed;
    sums.stubs += c.stubs;
    sums.errors += c.errors;
  }
  test_module_summary("Sample Words", sums.passed, sums.failed, sums.stubs, sums.errors);
}

// A row without a runner is still announced, with a note that it has no tests; the row with a null
// name ends the table.
const TestModule kModules[] = {
    {"Sample Words", run_words},
    {"Empty Words", nullptr},
    {nullptr, nullptr},
};

TEST(TestRunner, SuiteJudgesCountsAndRestores) {
  vmtest::Session s;
  VM* vm = s.vm();
  // The level is raised for the suite run only, as the expected text below includes lines logged
  // at the TEST level; it goes to LOG_WARN once the output is taken.
  klog_set_level(LOG_TEST);
  vm_push(vm, 77);  // the VM's own stack is put back after every case
  // Both dictionary marks are taken before the run, since the cases compile TWICE and OPEN and the
  // marks must match again afterwards.
  DictEntry* latest = vm->latest;
  uint64_t here = vm->here;
  fake::uart_clear();
  test_run_suite(vm, kModules);
  std::string out = vmtest::normalise(fake::uart_output());
  klog_set_level(LOG_WARN);

  // PLUS gives 2 passes, 2 failures and 1 stub, DEFS 4 passes and GONE 1, hence 7, 2 and 1. An
  // expected error that occurs is a pass, so errors stays 0.
  EXPECT_EQ(sums.passed, 7);
  EXPECT_EQ(sums.failed, 2);
  EXPECT_EQ(sums.stubs, 1);
  EXPECT_EQ(sums.errors, 0);
  const TestTotals* t = test_totals();
  // The stub counts as run although its input is not executed: 7 + 2 + 1 = 10.
  EXPECT_EQ(t->run, 10u);
  EXPECT_EQ(t->passed, 7u);
  EXPECT_EQ(t->failed, 2u);
  EXPECT_EQ(t->stubs, 1u);
  EXPECT_EQ(t->errors, 0u);

  // With one value on the stack dsp is 0, the index of the top cell rather than a depth.
  EXPECT_EQ(vm->dsp, 0);
  EXPECT_EQ(vm->ds[0], 77);
  // The unknown word raises an error and the unfinished definition of OPEN turns compile mode on;
  // neither may outlast its case.
  EXPECT_EQ(vm->error, 0u);
  EXPECT_EQ(vm->compile_flag, 0u);
  EXPECT_EQ(vm->latest, latest);
  EXPECT_EQ(vm->here, here);
  EXPECT_EQ(s.find("TWICE"), nullptr);
  EXPECT_EQ(s.find("OPEN"), nullptr);

  // Each text is searched for on its own, so the order between entries is not checked; only lines
  // joined in one string must follow each other directly.
  for (const char* line : {
           "Starting comprehensive FORTH-79 modular test suite...\n",
           "\n=== Testing Module: Sample Words ===\n",
           "Testing word: PLUS\n------------------------\n  Running PLUS.basic: 2 3 + DROP\n    Test passed\n"
           "[ROZAZ][TEST ] Testing PLUS ... PASS\n    Expected: Should add\n",
           "  Running PLUS.underflow: +\n",
           "    Expected error occurred\n",
           "[ROZAZ][TEST ] Testing PLUS ... SKIP\n",
           "    Expected error but none occurred\n[ROZAZ][TEST ] Testing PLUS ... FAIL\nTest failed: PLUS.wrong_expect\n"
           "Input: 1 1 +\nExpected: expects an error\n",
           "    Unexpected VM error: 1\n[ROZAZ][TEST ] Testing PLUS ... FAIL\nTest failed: PLUS.unknown\n",
           "  PLUS: 2 passed, 2 failed, 1 stubs, 0 errors\n",
           "  DEFS: 4 passed, 0 failed, 0 stubs, 0 errors\n",
           "  GONE: 1 passed, 0 failed, 0 stubs, 0 errors\n",
           "=== Sample Words Summary: 7 passed, 2 failed, 1 skipped, 0 erro\n",  // the logger keeps 63 characters
           "\n=== Testing Module: Empty Words ===\nModule Empty Words: No tests implemented yet\n",
           "FINAL TEST SUMMARY:\n  Total tests run: 10\n  Passed:          7\n  Failed:          2\n"
           "  Stubs (not yet implemented): 1\n  Errors:          0\n2 tests FAILED or had ERRORS!\n"
           "  Contract checks (A4'/A1): all passed\n",
       })
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n---\n" << out;
  // One string is a case name and the other a case's expected text; finding either would mean that
  // the runner went past `used` or past the empty name.
  EXPECT_EQ(out.find("beyond_used"), std::string::npos);
  EXPECT_EQ(out.find("after the end"), std::string::npos);
}

TEST(TestRunner, BuiltInModuleTableHasItsTwentyThreeRowsInSuiteOrder) {
  const char* names[] = {"Stack Words", "Return Stack Words", "Memory Words", "Arithmetic Words", "Logical Words",
                         "Mixed Arithmetic Words", "Double Words", "Format Words", "String Words", "I/O Words",
                         "Block Words", "Dictionary Words", "Dictionary Manipulation Words", "Vocabulary Words",
                         "System Words", "Defining Words", "Control Words", "Quillmoth Words", "ACL Words",
                         "Vado ZUDAV Words", "Q48.16 Words", "Inference Engine Words", "Physics Freeze Words"};
  size_t n = 0;
  for (; test_modules[n].name; n++) {
    // This must stop the test before names[n] is read, or a table with extra rows would index past
    // the array. A table that is too short is caught by the count after the loop.
    ASSERT_LT(n, sizeof names / sizeof names[0]);
    EXPECT_STREQ(test_modules[n].name, names[n]);
    EXPECT_NE(test_modules[n].runner, nullptr) << names[n];
  }
  EXPECT_EQ(n, sizeof names / sizeof names[0]);
}

// The arguments are tried from left to right, and the third is the fallback. Only the low 32 bits
// decide whether a value is set, but the full 64 bits are returned: 0x500000000 is passed over in
// favour of 3, while 0x500000001 comes back whole.
TEST(TestRunner, FuzzSettingTakesTheFirstSetOne) {
  EXPECT_EQ(test_fuzz_setting(0, 0, 1), 1u);
  EXPECT_EQ(test_fuzz_setting(0x500000000ull, 3, 1), 3u);  // low half 0: unset
  EXPECT_EQ(test_fuzz_setting(0x500000001ull, 3, 1), 0x500000001ull);
  EXPECT_EQ(test_fuzz_setting(0, 0x200000001ull, 0), 0x200000001ull);
}

}  // namespace
