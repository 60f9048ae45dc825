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

// The built-in suite, in suite order.
extern const TestModule test_modules[];

// Runs the built-in suite in the VM and logs the final summary.
void test_run_all(VM* vm);
// test_run_all over another module table (the built-in one is test_modules).
void test_run_suite(VM* vm, const TestModule* modules);
// The suite's totals since the last test_run_all.
const TestTotals* test_totals();

// Runs one word test: logs its lines, adds its counts to the totals and
// returns them; every definition its cases made is dropped afterwards.
TestCounts test_run_word(VM* vm, const WordTest* test);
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
