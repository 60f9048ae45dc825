// The v3 self-test runner: the power-on self-test that the v3 bring-up runs
// once in Hera, against her real dictionary.
//
// The suite is a table of modules (test_modules, in suite order, ended by a
// row whose name is null). A table module runs word tests: each case is one
// line of Forth interpreted in the live VM and judged only by whether the VM's
// error flag is set afterwards, against the case's expect-error flag; the
// expected text is logged, never compared. Every line goes through the logger
// (TEST, INFO, WARN, ERROR), except the result lines of klog_test_result.
//
// Rules that hold:
// - A case never stops the suite: it is counted, logged, and the VM's stack
//   indexes, error code and compile state are put back before the next one.
// - A word test drops every definition its cases made (the dictionary goes
//   back to the entries and HERE it had before); nothing else is undone.
// - The totals decide nothing: the POST verdict comes from the parity record.
//
// A module runner calls test_run_word for each of its word tests and ends with
// test_module_summary over the counts those runs returned.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct DictEntry;

constexpr int32_t TEST_CASE_SLOTS = 20;

enum TestKind : uint32_t { TEST_KIND_NORMAL = 0, TEST_KIND_EDGE = 1, TEST_KIND_ERROR = 2 };

// Case results; test_run_case never yields TEST_ERROR, the counts keep it all the same.
enum TestResult : int32_t { TEST_PASS = 0, TEST_FAIL = 1, TEST_STUB = 2, TEST_ERROR = 3 };

struct TestCase {
  const char* name;       // null ends the word's cases
  const char* input;      // one line of Forth
  const char* expected;   // description of the expected result; only logged
  uint32_t kind;          // TestKind
  uint32_t expect_error;  // 1: the line must leave the error flag set
  uint32_t implemented;   // 0: a stub, counted and not run
  uint64_t fuzz;          // fuzz setting (low 32 bits the switch, high 32 the rounds)
};

struct WordTest {
  const char* word;  // the word's name or a group label; null ends a table
  TestCase cases[TEST_CASE_SLOTS];
  int32_t used;      // how many of the slots are run
  uint64_t group_fuzz;
};

struct TestModule {
  const char* name;  // null ends the table
  void (*runner)(VM* vm);
};

struct TestTotals {
  uint32_t run;  // passed + failed + stubs + errors
  uint32_t passed;
  uint32_t failed;
  uint32_t stubs;
  uint32_t errors;
};

// The counts of one word test (or the sum over a module's word tests).
struct TestCounts {
  int32_t passed;
  int32_t failed;
  int32_t stubs;
  int32_t errors;
};

// How a table module runs each of its word tests.
enum TestRunMode : uint32_t {
  TEST_RUN_PLAIN = 0,         // test_run_word
  TEST_RUN_FUZZED = 1,        // test_run_word_fuzzed, module default on (4 rounds)
  TEST_RUN_FUZZ_CAPABLE = 2,  // test_run_word_fuzzed, module default off
  TEST_RUN_TWICE = 3,         // test_run_word two times in a row
};

// A table module: its word tests and how its runner reports them.
struct TestTable {
  const char* name;      // the summary's name
  const char* title;     // the name in "Running %s Tests (%s)..."
  const char* module_n;  // the text in parentheses
  const char* source;    // the unit named in "▶ Testing module: %s", null for none
  const char* warn;      // a WARN line after the first line, or null
  TestRunMode mode;
  const WordTest* words;  // ended by a word test whose word is null
};

// The built-in suite, in suite order, and its table modules (ended by null).
extern const TestModule test_modules[];
extern const TestTable* const test_tables[];

// Runs the built-in suite in the VM and logs the final summary.
void test_run_all(VM* vm);
// test_run_all over another module table (the built-in one is test_modules).
void test_run_suite(VM* vm, const TestModule* modules);
// The suite's totals since the last test_run_all.
const TestTotals* test_totals();
void test_totals_reset();

// Runs one word test: logs its lines, adds its counts to the totals and
// returns them; every definition its cases made is dropped afterwards.
TestCounts test_run_word(VM* vm, const WordTest* test);
// test_run_word, with every passing case that is not an error case given to
// the A4' contract when its fuzz setting (the case's, else the word test's,
// else module_default) has bit 0 set; a violation counts as a failure.
TestCounts test_run_word_fuzzed(VM* vm, const WordTest* test, uint64_t module_default);
// A table module's runner: first line, each word test, the summary.
void test_run_table(VM* vm, const TestTable* table);
// Runs one case and returns its TestResult.
int32_t test_run_case(VM* vm, const char* word, const TestCase* c);
void test_module_summary(const char* module, int32_t passed, int32_t failed, int32_t skipped, int32_t errors);
void test_add_totals(uint32_t run, uint32_t passed, uint32_t failed, uint32_t stubs, uint32_t errors);
// The first of the three settings whose low 32 bits are not 0, else the default.
uint64_t test_fuzz_setting(uint64_t case_setting, uint64_t group_setting, uint64_t module_default);

void test_save_vm_state(VM* vm, int32_t* dsp, int32_t* rsp, uint32_t* error, uint32_t* compile_flag);
void test_restore_vm_state(VM* vm, int32_t dsp, int32_t rsp, uint32_t error, uint32_t compile_flag);

// Where the dictionary stood: LATEST, HERE and the creation count behind it.
struct TestDictMark {
  DictEntry* latest;
  uint64_t here;
  uint64_t seq;
};
void test_save_dictionary(VM* vm, TestDictMark* mark);
// Frees every entry made since the mark and puts HERE back.
void test_restore_dictionary(VM* vm, const TestDictMark* mark);

// ---- Switches and tools no start-up path uses -----------------------------------
// Fail-fast (off: nothing sets it) stops the system at the first failed case.
extern uint32_t test_fail_fast;
[[noreturn]] void test_fail_fast_report(VM* vm, const char* word, const char* name, const char* input,
                                        const char* reason);
[[noreturn]] void test_abort(VM* vm, const char* reason, const char* file, int32_t line);
void vm_test_abort_hook(VM* vm, const char* reason);
void test_set_benchmark(int32_t iterations);
void test_run_module(VM* vm, const char* name);
void test_find_tests_for_word(VM* vm, const char* word);
int32_t test_assert_depth(VM* vm, int32_t expected);
int32_t test_assert_top(VM* vm, int32_t expected);
int32_t test_assert_error(VM* vm, int32_t expect_error);
// Whole programs and stress cases, kept for running by hand.
void run_integration_suite(VM* vm);
void run_stress_suite(VM* vm);
extern const WordTest test_integration_words[];
extern const WordTest test_stress_words[];
extern const int32_t test_stress_word_count;
