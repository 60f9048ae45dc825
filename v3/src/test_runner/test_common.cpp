// The self-test runner core: the suite, word tests, cases and the totals.
#include "test_common.h"

#include "drevalcore/hal/hal.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "test_contract.h"
#include "forth/vm.h"

namespace {

// Runs lines of FORTH on a live VM and judges each by the error code it leaves. Control goes from
// test_run_suite through a module's runner to test_run_table, run_word and test_run_case. Counts
// come back up for the module summary, while run_word also adds them to these totals for the final
// one. Stack depths and flags are put back after each case that ran, the dictionary after each
// word. With test_fail_fast set, the first failed line ends in hal_panic.
constinit TestTotals totals = {};

constexpr const char* kUnit = "v3/src/test_runner/test_common";

// Lets a table row leave a text null: it logs as empty, and a null input is interpreted as an
// empty line.
const char* text_or_empty(const char* s) { return s ? s : ""; }

// The STATE cell and its mirror follow the compile flag.
void sync_state(VM* vm) {
  // -1 is the FORTH true value, with all bits set.
  Cell value = vm->compile_flag ? -1 : 0;
  vm->state_mirror = value;
  // The mirror above is set even when state_addr is out of range; only the copy into VM memory is
  // skipped.
  if (vm_range_ok(vm, vm->state_addr, 8)) rt::memcpy(vm->memory + vm->state_addr, &value, 8);
}

}  // namespace

// Points at the live totals, so the figures seen through it change as words finish and go to zero
// on a reset.
const TestTotals* test_totals() { return &totals; }

void test_totals_reset() { totals = TestTotals{}; }

void test_add_totals(uint32_t run, uint32_t passed, uint32_t failed, uint32_t stubs, uint32_t errors) {
  totals.run += run;
  totals.passed += passed;
  totals.failed += failed;
  totals.stubs += stubs;
  totals.errors += errors;
}

// The low 32 bits say whether a level has a setting at all, and the first level that has one wins.
// A low half of 2 counts as set but has bit 0 clear, so it turns fuzzing off for a case even where
// the module default is 1. A round count alone, with a zero low half, counts as unset.
uint64_t test_fuzz_setting(uint64_t case_setting, uint64_t group_setting, uint64_t module_default) {
  if (static_cast<uint32_t>(case_setting) != 0) return case_setting;
  if (static_cast<uint32_t>(group_setting) != 0) return group_setting;
  return module_default;
}

void test_module_summary(const char* module, int32_t passed, int32_t failed, int32_t skipped, int32_t errors) {
  log_message(LOG_TEST, "=== %s Summary: %d passed, %d failed, %d skipped, %d errors ===", text_or_empty(module),
              passed, failed, skipped, errors);
}

void test_save_vm_state(VM* vm, int32_t* dsp, int32_t* rsp, uint32_t* error, uint32_t* compile_flag) {
  *dsp = vm->dsp;
  *rsp = vm->rsp;
  *error = vm->error;
  *compile_flag = vm->compile_flag;
}

// Only the depths come back, not the cells: a value that a case popped and overwrote stays
// overwritten.
void test_restore_vm_state(VM* vm, int32_t dsp, int32_t rsp, uint32_t error, uint32_t compile_flag) {
  vm->dsp = dsp;
  vm->rsp = rsp;
  vm->error = error;
  vm->compile_flag = compile_flag;
  // Must follow the compile flag, since STATE and its mirror are derived from it.
  sync_state(vm);
}

void test_save_dictionary(VM* vm, TestDictMark* mark) { *mark = TestDictMark{vm->latest, vm->here, vm->entry_seq}; }

void test_restore_dictionary(VM* vm, const TestDictMark* mark) {
  // The entries made since the mark are the newest ones, at the head of the chain.
  DictEntry* oldest_new = nullptr;
  // Relies on seq falling along the links. With a mark at 40 and entries 43, 42, 41 and 40, the
  // walk stops at 40 and leaves 41 as the oldest new one.
  for (DictEntry* e = vm->latest; e && e->seq > mark->seq; e = e->link) oldest_new = e;
  if (oldest_new) vm_dictionary_free_down_to(vm, oldest_new);
  // Gives back the data space as well, even when no entry was added.
  vm->here = mark->here;
}

// The verdict rests on vm->error alone: an error case needs it set, the others need it zero. The
// expected text is only logged.
int32_t test_run_case(VM* vm, const char* word, const TestCase* c) {
  if (!c->implemented) {
    klog_test_result(word, KLOG_SKIP);
    return TEST_STUB;
  }
  int32_t dsp, rsp;
  uint32_t error, compile_flag;
  test_save_vm_state(vm, &dsp, &rsp, &error, &compile_flag);
  // Cleared after the save, so that an old error neither decides this case nor gets lost.
  vm->error = 0;

  log_message(LOG_TEST, "  Running %s.%s: %s", word, c->name, text_or_empty(c->input));
  vm_interpret(vm, text_or_empty(c->input));

  int32_t result;
  if (c->expect_error) {
    result = vm->error ? TEST_PASS : TEST_FAIL;
    if (result == TEST_PASS) log_message(LOG_TEST, "    Expected error occurred");
    else log_message(LOG_ERROR, "    Expected error but none occurred");
  } else {
    result = vm->error ? TEST_FAIL : TEST_PASS;
    if (result == TEST_PASS) log_message(LOG_TEST, "    Test passed");
    else log_message(LOG_ERROR, "    Unexpected VM error: %d", static_cast<int32_t>(vm->error));
  }
  klog_test_result(word, result);
  if (result == TEST_PASS) log_message(LOG_TEST, "    Expected: %s", text_or_empty(c->expected));

  // Comes after the verdict, because it overwrites the error code the verdict is read from.
  test_restore_vm_state(vm, dsp, rsp, error, compile_flag);
  vm->exit_flag = 0;
  vm->abort_flag = 0;
  // A line that stopped inside a definition may leave this set, and the next case must not go on
  // compiling into it.
  vm->compiling_entry = nullptr;
  vm->w = nullptr;

  if (result == TEST_FAIL) {
    log_message(LOG_ERROR, "Test failed: %s.%s", word, c->name);
    log_message(LOG_ERROR, "Input: %s", text_or_empty(c->input));
    log_message(LOG_ERROR, "Expected: %s", text_or_empty(c->expected));
    // Left until the VM is restored and the failure is logged, since the report ends in a panic.
    if (test_fail_fast) test_fail_fast_report(vm, word, c->name, c->input, "assertion failed");
  }
  return result;
}

namespace {

// One word test; fuzzing is on when module_default is not null.
TestCounts run_word(VM* vm, const WordTest* test, const uint64_t* module_default) {
  // A null module_default rules out the contract check; a pointer to 0 still lets a case or its
  // group ask for it.
  TestCounts n{};
  log_message(LOG_TEST, "Testing word: %s", test->word);
  log_message(LOG_TEST, "------------------------");
  TestDictMark mark;
  test_save_dictionary(vm, &mark);
  // A null name ends the row early, so a count larger than the filled slots does no harm.
  for (int32_t i = 0; i < test->used && i < TEST_CASE_SLOTS && test->cases[i].name; i++) {
    const TestCase* c = &test->cases[i];
    int32_t result = test_run_case(vm, test->word, c);
    // The check can only turn a pass into a failure; the case is still counted once.
    if (result == TEST_PASS && module_default && c->kind != TEST_KIND_ERROR) {
      uint64_t setting = test_fuzz_setting(c->fuzz, test->group_fuzz, *module_default);
      if (setting & 1) {
        // The upper half holds the rounds: 5 in the upper half and 1 in the lower means on, with 5
        // rounds.
        int32_t rounds = static_cast<int32_t>(setting >> 32);
        if (!test_contract_a4(vm, test->word, c->input, c->expect_error, c->implemented, rounds)) result = TEST_FAIL;
      }
    }
    switch (result) {
      case TEST_PASS: n.passed++; break;
      case TEST_FAIL: n.failed++; break;
      case TEST_STUB: n.stubs++; break;
      default: n.errors++; break;
    }
  }
  // Done once for the whole row, so a later case can still see words defined by an earlier one.
  test_restore_dictionary(vm, &mark);
  // Stubs are part of the run total: two passes and one stub give 3.
  uint32_t run = static_cast<uint32_t>(n.passed + n.failed + n.stubs + n.errors);
  test_add_totals(run, static_cast<uint32_t>(n.passed), static_cast<uint32_t>(n.failed),
                  static_cast<uint32_t>(n.stubs), static_cast<uint32_t>(n.errors));
  log_message(LOG_TEST, "  %s: %d passed, %d failed, %d stubs, %d errors", test->word, n.passed, n.failed, n.stubs,
              n.errors);
  return n;
}

void add_counts(TestCounts* sum, const TestCounts& c) {
  sum->passed += c.passed;
  sum->failed += c.failed;
  sum->stubs += c.stubs;
  sum->errors += c.errors;
}

}  // namespace

TestCounts test_run_word(VM* vm, const WordTest* test) { return run_word(vm, test, nullptr); }

TestCounts test_run_word_fuzzed(VM* vm, const WordTest* test, uint64_t module_default) {
  return run_word(vm, test, &module_default);
}

// The table ends at the first row with a null word, so it must have one.
void test_run_table(VM* vm, const TestTable* t) {
  log_message(LOG_INFO, "Running %s Tests (%s)...", t->title, t->module_n);
  if (t->warn) log_message(LOG_WARN, "%s", t->warn);
  TestCounts sum{};
  for (const WordTest* w = t->words; w->word; w++) {
    if (t->source) log_message(LOG_TEST, "\xE2\x96\xB6 Testing module: %s", t->source);
    switch (t->mode) {
      case TEST_RUN_FUZZED: add_counts(&sum, test_run_word_fuzzed(vm, w, 1)); break;
      case TEST_RUN_FUZZ_CAPABLE: add_counts(&sum, test_run_word_fuzzed(vm, w, 0)); break;
      // Both runs are counted, so a word with 3 cases adds 6 to the sums. Definitions from the
      // first run are removed before the second starts.
      case TEST_RUN_TWICE:
        add_counts(&sum, test_run_word(vm, w));
        add_counts(&sum, test_run_word(vm, w));
        break;
      default: add_counts(&sum, test_run_word(vm, w)); break;
    }
  }
  test_module_summary(t->name, sum.passed, sum.failed, sum.stubs, sum.errors);
}

// Resets the totals and the contract record first, so the summary covers this run alone. A null
// list gives a summary of zeros, and a module without a runner gets a warning but changes no
// count.
void test_run_suite(VM* vm, const TestModule* modules) {
  log_message(LOG_INFO, "Starting comprehensive FORTH-79 modular test suite...");
  log_message(LOG_INFO, "==============================================");
  test_totals_reset();
  test_contract_reset();
  for (const TestModule* m = modules; m && m->name; m++) {
    log_message(LOG_INFO, "\n=== Testing Module: %s ===", m->name);
    if (m->runner)
      m->runner(vm);
    else
      log_message(LOG_WARN, "Module %s: No tests implemented yet", m->name);
  }
  log_message(LOG_INFO, "FINAL TEST SUMMARY:");
  log_message(LOG_INFO, "  Total tests run: %d", static_cast<int32_t>(totals.run));
  log_message(LOG_INFO, "  Passed:          %d", static_cast<int32_t>(totals.passed));
  log_message(LOG_INFO, "  Failed:          %d", static_cast<int32_t>(totals.failed));
  log_message(LOG_INFO, "  Stubs (not yet implemented): %d", static_cast<int32_t>(totals.stubs));
  log_message(LOG_INFO, "  Errors:          %d", static_cast<int32_t>(totals.errors));
  // Stubs do not spoil the result; only failures and errors do.
  if (totals.failed != 0 || totals.errors != 0)
    log_message(LOG_ERROR, "%d tests FAILED or had ERRORS!", static_cast<int32_t>(totals.failed + totals.errors));
  else
    log_message(LOG_INFO, "ALL IMPLEMENTED TESTS PASSED!");
  // Reported apart from the totals, as this count is kept by the contract code and not by
  // run_word.
  int32_t violations = test_contract_violations();
  if (violations < 1)
    log_message(LOG_INFO, "  Contract checks (A4'/A1): all passed");
  else
    log_message(LOG_ERROR, "  Contract violations (A4'/A1): %d  *** AXIOM WITNESSES FAILED ***", violations);
  log_message(LOG_INFO, "==============================================");
}

void test_run_all(VM* vm) { test_run_suite(vm, test_modules); }

// ---- Fail-fast -------------------------------------------------------------------
uint32_t test_fail_fast = 0;

void vm_test_abort_hook(VM*, const char*) {}

// The hook runs after the log line and before the panic, and it gets a text even when the reason
// is null.
void test_abort(VM* vm, const char* reason, const char* file, int32_t line) {
  log_message(LOG_ERROR, "[TEST-RUNNER] abort @ %s:%d (%s)", text_or_empty(file), line, reason ? reason : "no-reason");
  vm_test_abort_hook(vm, reason ? reason : "test-failure");
  hal_panic("test failure - fail fast");
}

// Each part is logged only if it is neither null nor empty, so a caller may know the word but not
// the case. The call to test_abort comes in any event.
void test_fail_fast_report(VM* vm, const char* word, const char* name, const char* input, const char* reason) {
  if (word && *word && name && *name)
    log_message(LOG_ERROR, "[TEST-RUNNER] FAIL in %s.%s", word, name);
  else if (word && *word)
    log_message(LOG_ERROR, "[TEST-RUNNER] FAIL in %s", word);
  if (input && *input) log_message(LOG_ERROR, "[TEST-RUNNER] Input: %s", input);
  if (reason && *reason) log_message(LOG_ERROR, "[TEST-RUNNER] Reason: %s", reason);
  // The place logged is this line, not that of the failed case; the word and input above identify
  // the case.
  test_abort(vm, reason ? reason : "assertion failed", kUnit, __LINE__);
}
