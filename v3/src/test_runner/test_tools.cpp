// The runner's tools that no start-up path calls: one module by name (with a
// benchmark mode), the word search, the assertion checks, and the two suites
// of whole programs and stress cases kept for running by hand.
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "test_runner/modules/case_rows.h"
#include "test_common.h"

namespace {

// Only test_set_benchmark writes this, and it only sets it to 1, so once switched on the benchmark
// mode holds for every later test_run_module call.
constinit uint32_t benchmark_on = 0;
constinit int32_t benchmark_iterations = 1000;

}  // namespace

// Runs nothing itself; it changes how test_run_module treats the next module it is given. A second
// call replaces the iteration count.
void test_set_benchmark(int32_t iterations) {
  benchmark_on = 1;
  benchmark_iterations = iterations;
  log_message(LOG_INFO, "Benchmark mode enabled: %d iterations per module", iterations);
}

// Finds the module by its exact name and runs it once, or in benchmark mode runs it repeatedly
// under the clock. The results of the cases are left to the module's runner; nothing is returned
// here.
void test_run_module(VM* vm, const char* name) {
  const TestModule* m = test_modules;
  while (m->name && rt::strcmp(m->name, name ? name : "") != 0) m++;
  // The walk stops on a match or on the end row, whose name is null, so a null name here means not
  // found. With test_modules holding only its end row, every name ends here.
  if (!m->name) {
    log_message(LOG_ERROR, "Unknown test module: %s", name ? name : "");
    return;
  }
  if (!benchmark_on) {
    log_message(LOG_INFO, "Running tests for module: %s", m->name);
    // A row may have a name but no runner; it is reported with a warning here and skipped after
    // the heading in benchmark mode.
    if (m->runner)
      m->runner(vm);
    else
      log_message(LOG_WARN, "No tests implemented for module: %s", m->name);
    return;
  }
  log_message(LOG_INFO, "Benchmarking module: %s", m->name);
  if (!m->runner) return;
  // This run stays outside the timed span, so costs that only a first run pays do not weigh on the
  // average.
  m->runner(vm);  // warm-up
  uint64_t start = rt::time_monotonic_ns();
  // Everything the runner does falls inside the measured time, its logging included, so the
  // figures describe the whole module run and not just the Forth code.
  for (int32_t i = 0; i < benchmark_iterations; i++) m->runner(vm);
  uint64_t elapsed = rt::time_monotonic_ns() - start;
  if (elapsed == 0) elapsed = 1;  // a clock too coarse for the run still gives a figure
  // Multiplying by 1e9 turns runs per nanosecond into runs per second. With 1000 iterations in
  // 2000000000 ns this gives 500 runs/sec, and the next line gives 2000000 ns per run, or 2000
  // microseconds.
  double runs = static_cast<double>(benchmark_iterations) * 1e9 / static_cast<double>(elapsed);
  double us = static_cast<double>(elapsed) / benchmark_iterations / 1000.0;
  // The two hex escapes are the UTF-8 bytes of the micro sign's letter. A hex escape takes in
  // every hex digit that follows, so the text after it must not begin with 0-9 or a-f; the s here
  // ends it.
  log_message(LOG_INFO, "  %.0f runs/sec | %.1f \xCE\xBCs/run", runs, us);
}

void test_find_tests_for_word(VM*, const char* word) {
  log_message(LOG_INFO, "Searching for tests for word: %s", word ? word : "");
  // The tables are not indexed by word: the walk finds nothing.
  for (const TestModule* m = test_modules; m->name; m++) (void)m;
  log_message(LOG_WARN, "No tests found for word: %s", word ? word : "");
}

// Returns 1 on a match, else logs and returns 0. The VM's error flag and the suite's totals are
// not touched, so the caller has to act on the result.
int32_t test_assert_depth(VM* vm, int32_t expected) {
  // dsp is the index of the top cell, so an empty stack (-1) has depth 0 and a dsp of 2 has depth
  // 3.
  int32_t depth = vm->dsp + 1;
  if (depth == expected) return 1;
  log_message(LOG_ERROR, "Stack depth mismatch: expected %d, got %d", expected, depth);
  return 0;
}

int32_t test_assert_top(VM* vm, int32_t expected) {
  // This check must come before the read below, because an empty stack would index ds at -1.
  if (vm->dsp < 0) {
    log_message(LOG_ERROR, "Stack underflow when checking top value");
    return 0;
  }
  Cell top = vm->ds[vm->dsp];
  // The expected value is widened with its sign, so -1 matches a cell that holds -1. The
  // comparison uses the whole cell, while the log line below prints it narrowed to 32 bits.
  if (top == static_cast<Cell>(expected)) return 1;
  log_message(LOG_ERROR, "Stack top mismatch: expected %d, got %d", expected, static_cast<int32_t>(top));
  return 0;
}

int32_t test_assert_error(VM* vm, int32_t expect_error) {
  // Both sides are reduced to yes or no before they are compared. Any nonzero error code therefore
  // satisfies an expected error, and the check does not tell one code from another.
  bool erred = vm->error != 0;
  if (erred == (expect_error != 0)) return 1;
  if (expect_error)
    log_message(LOG_ERROR, "Expected VM error but none occurred");
  else
    log_message(LOG_ERROR, "Unexpected VM error: %d", static_cast<int32_t>(vm->error));
  return 0;
}

// ---- Whole programs ------------------------------------------------------------
const WordTest test_integration_words[] = {
    {"COMPLETE_PROGRAMS",
     {
         CASE("prime", ": PRIME? DUP 2 < IF DROP 0 EXIT THEN DUP 2 ?DO DUP I MOD 0= IF DROP 0 UNLOOP EXIT THEN LOOP DROP -1 ; 97 PRIME? . CR",
              "Should print: -1"),
         CASE("fizzbuzz", ": FB 16 1 DO I 15 MOD 0= IF .\" FizzBuzz \" ELSE I 3 MOD 0= IF .\" Fizz \" ELSE I 5 MOD 0= IF .\" Buzz \" ELSE I . THEN THEN THEN LOOP ; FB CR",
              "Should print: 1 2 Fizz 4 Buzz Fizz 7 8 Fizz Buzz 11 Fizz 13 14 FizzBuzz"),
         CASE("factorial", ": FACT 1 SWAP 1+ 1 ?DO I * LOOP ; 10 FACT . CR", "Should print: 3628800"),
         CASE("fibonacci", ": FIB 0 1 ROT 0 ?DO OVER + SWAP LOOP DROP ; 20 FIB . CR", "Should print: 6765"),
     },
     4,
     0},
    {"DATA_STRUCTURES",
     {
         CASE("linked_list", "VARIABLE HEAD 0 HEAD ! : NODE HERE SWAP , HEAD @ , HEAD ! ; 1 NODE 2 NODE 3 NODE : SUM 0 HEAD @ BEGIN DUP WHILE DUP @ ROT + SWAP 8 + @ REPEAT DROP ; SUM . CR",
              "Should print: 6"),
         CASE("array", "CREATE ARR 10 CELLS ALLOT : FILL-ARR 10 0 DO I I * ARR I CELLS + ! LOOP ; FILL-ARR ARR 9 CELLS + @ . CR",
              "Should print: 81"),
     },
     2,
     0},
    {"ALGORITHMS",
     {
         CASE("gcd", ": GCD BEGIN DUP WHILE SWAP OVER MOD REPEAT DROP ; 48 18 GCD . CR", "Should print: 6"),
         CASE("power", ": POW 1 SWAP 0 ?DO OVER * LOOP SWAP DROP ; 2 10 POW . CR", "Should print: 1024"),
     },
     2,
     0},
    {nullptr, {}, 0, 0},
};

// Runs the groups in table order and logs only a heading and an end line. The totals are not
// zeroed first, so these cases add to whatever was counted before.
void run_integration_suite(VM* vm) {
  if (!vm) return;
  log_message(LOG_INFO, "==============================================");
  log_message(LOG_INFO, "   Quillmoth Integration Test Suite");
  log_message(LOG_INFO, "   Complete Forth Programs");
  log_message(LOG_INFO, "==============================================\n");
  // The null word in the last row ends this loop, so a new group has to go above that row. The
  // returned counts are dropped because test_run_word has already added them to the totals.
  // Definitions are dropped after each group, so a later group cannot use words from an earlier
  // one.
  for (const WordTest* w = test_integration_words; w->word; w++) test_run_word(vm, w);
  log_message(LOG_INFO, "\n==============================================");
  log_message(LOG_INFO, "   Integration Tests Complete");
  log_message(LOG_INFO, "==============================================\n");
}

// ---- Stress cases (run by count: the array has no end entry) --------------------
const WordTest test_stress_words[] = {
    {"STACK_DEPTH",
     {CASE("deep_push", ": PUSHES 500 0 DO I LOOP ; PUSHES DEPTH . CR", "Should print: 500"),
      CASE("deep_drop", ": PUSHES 500 0 DO I LOOP ; PUSHES : DROPS 500 0 DO DROP LOOP ; DROPS DEPTH . CR",
           "Should print: 0"),
      ERROR_CASE("past_the_end", ": PUSHES 2000 0 DO I LOOP ; PUSHES", "Should cause stack overflow"),
      CASE("after_overflow", "DEPTH 0< . CR", "Should print: 0")},
     4, 0},
    {"STACK_BOUNDARY",
     {ERROR_CASE("drop_empty", "DROP", "Should cause stack underflow"),
      ERROR_CASE("swap_one", "1 SWAP", "Should cause stack underflow"),
      CASE("refill", "1 DROP 2 DUP + . CR", "Should print: 4")},
     3, 0},
    {"RETURN_STACK",
     {CASE("balanced", ": RT 1 >R 2 >R R> R> + ; RT . CR", "Should print: 3"),
      ERROR_CASE("r_from_empty", ": RT R> ; RT", "Should cause return stack underflow"),
      CASE("nested_loops", ": NL 3 0 DO 3 0 DO I J * DROP LOOP LOOP ; NL", "Should run")},
     3, 0},
    {"DEEP_NESTING",
     {CASE("ten_levels", ": A1 1 ; : A2 A1 1+ ; : A3 A2 1+ ; : A4 A3 1+ ; : A5 A4 1+ ; : A6 A5 1+ ; : A7 A6 1+ ; : A8 A7 1+ ; : A9 A8 1+ ; : A10 A9 1+ ; A10 . CR",
           "Should print: 10"),
      CASE("deferred_recursion", "DEFER DOWN : D1 DUP IF 1- DOWN THEN ; ' D1 IS DOWN 50 DOWN . CR", "Should print: 0"),
      ERROR_CASE("runaway", "DEFER RUN : R1 RUN ; ' R1 IS RUN RUN", "Should cause return stack overflow")},
     3, 0},
    {"CONTROL_EDGE",
     {CASE("empty_do", ": E 0 0 ?DO 1 LOOP ; E DEPTH . CR", "Should print: 0"),
      CASE("leave_early", ": L 100 0 DO I 5 = IF I LEAVE THEN LOOP ; L . CR", "Should print: 5"),
      CASE("negative_step", ": N 0 10 DO I -2 +LOOP ; N DEPTH . CR", "Should print: 6"),
      CASE("nested_leave", ": NL 3 0 DO 10 0 DO I 2 = IF LEAVE THEN LOOP LOOP ; NL DEPTH . CR", "Should print: 0")},
     4, 0},
    {"NUMERIC_BOUNDARY",
     {CASE("max_plus_one", "9223372036854775807 1 + 0< . CR", "Should print: -1"),
      CASE("min_negate", "-9223372036854775808 NEGATE 0< . CR", "Should print: -1"),
      ERROR_CASE("mod_zero", "5 0 MOD", "Should cause division by zero")},
     3, 0},
    {"EXEC_CHAINS",
     {CASE("execute", ": SQ DUP * ; 7 ' SQ EXECUTE . CR", "Should print: 49"),
      CASE("defer", "DEFER OP ' + IS OP 3 4 OP . CR", "Should print: 7"),
      CASE("table", ": ONE 1 ; : TWO 2 ; CREATE T ' ONE , ' TWO , T 8 + @ EXECUTE . CR", "Should print: 2")},
     3, 0},
    {"LARGE_DEF",
     {CASE("long_body", ": LONG 1 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ 1+ ; LONG . CR",
           "Should print: 21"),
      CASE("many_literals", ": LITS 1 2 3 4 5 6 7 8 9 10 + + + + + + + + + ; LITS . CR", "Should print: 55"),
      CASE("nested_if", ": NI 1 IF 2 IF 3 IF 4 THEN THEN THEN ; NI . CR", "Should print: 4")},
     3, 0},
    {"DICT_PRESSURE",
     {CASE("many_words", ": W1 ; : W2 ; : W3 ; : W4 ; : W5 ; : W6 ; : W7 ; : W8 ; W8", "Should run"),
      CASE("redefine", ": R1 1 ; : R1 2 ; R1 . CR", "Should print: 2"),
      CASE("variables", "VARIABLE V1 VARIABLE V2 5 V1 ! 6 V2 ! V1 @ V2 @ + . CR", "Should print: 11")},
     3, 0},
    {"MEMORY_STRESS",
     {CASE("fill_pad", "PAD 64 65 FILL PAD 63 + C@ . CR", "Should print: 65"),
      CASE("move_pad", "PAD 8 66 FILL PAD PAD 32 + 8 MOVE PAD 39 + C@ . CR", "Should print: 66"),
      CASE("allot_back", "HERE 64 ALLOT -64 ALLOT HERE = . CR", "Should print: -1")},
     3, 0},
    {"ERROR_RECOVERY",
     {ERROR_CASE("unknown", "NO-SUCH-WORD-XYZ", "Should fail with an unknown word"),
      CASE("after_error", "2 3 + . CR", "Should print: 5"),
      ERROR_CASE("div_zero", "1 0 /", "Should cause division by zero"),
      EDGE("open_definition", ": HALF 1", "Should leave the definition open; the runner closes it")},
     4, 0},
    {"DOUBLE_STRESS",
     {CASE("d_plus", "1 0 2 0 D+ D. CR", "Should print: 3"),
      CASE("d_negate", "5 0 DNEGATE D. CR", "Should print: -5"),
      CASE("m_star", "100000 100000 M* D. CR", "Should print: 10000000000")},
     3, 0},
    {"MIXED_COMPLEX",
     {CASE("scale", "10 3 4 */ . CR", "Should print: 7"),
      CASE("slash_mod", "17 5 /MOD . . CR", "Should print: 3 2"),
      CASE("abs_min", "-7 ABS 3 MIN . CR", "Should print: 3")},
     3, 0},
    {"STRING_EDGE",
     {CASE("type_empty", "PAD 0 TYPE", "Should print nothing"),
      CASE("length", ": S S\" abc\" ; S . DROP CR", "Should print: 3"),
      CASE("trailing", "PAD 4 BLANK PAD 4 -TRAILING . DROP CR", "Should print: 0")},
     3, 0},
};
// Must stay in this file, below the array: the header declares the array without a size, so sizeof
// works only where the initialiser is seen. A new group is counted by itself, but a new case runs
// only if its group's used field is raised too. The table now has 14 groups whose used fields add
// up to 45.
const int32_t test_stress_word_count = sizeof test_stress_words / sizeof test_stress_words[0];

// Runs every stress group and reports from the shared totals, which it zeroes first. The figures
// of an earlier suite run are lost, so read them before calling this.
void run_stress_suite(VM* vm) {
  // Tested before the reset, so a call with a null VM leaves the totals as they were.
  if (!vm) return;
  test_totals_reset();
  log_message(LOG_INFO, "==============================================");
  log_message(LOG_INFO, "   Quillmoth Comprehensive Stress Test Suite");
  log_message(LOG_INFO, "   FORTH-79 Standard Compliance");
  log_message(LOG_INFO, "==============================================\n");
  // Goes by count because the table has no row with a null word; a loop that looked for one would
  // read past the end of the array.
  for (int32_t i = 0; i < test_stress_word_count; i++) {
    log_message(LOG_TEST, "\xE2\x96\xB6 Testing category: %s", test_stress_words[i].word);
    test_run_word(vm, &test_stress_words[i]);
  }
  // Read after the loop, when each group has added its counts. Since the totals started at zero,
  // they cover this suite alone.
  const TestTotals* t = test_totals();
  log_message(LOG_INFO, "==============================================");
  log_message(LOG_INFO, "   COMPREHENSIVE STRESS TEST RESULTS");
  log_message(LOG_INFO, "==============================================");
  log_message(LOG_INFO, "  Total tests: %d", static_cast<int32_t>(t->run));
  log_message(LOG_INFO, "  Passed:      %d", static_cast<int32_t>(t->passed));
  log_message(LOG_INFO, "  Failed:      %d", static_cast<int32_t>(t->failed));
  log_message(LOG_INFO, "  Skipped:     %d", static_cast<int32_t>(t->stubs));
  log_message(LOG_INFO, "  Errors:      %d", static_cast<int32_t>(t->errors));
  // Stubs do not affect the verdict: 43 passed and 2 skipped still takes the passing branch, while
  // a single failure or error takes this one.
  if (t->failed || t->errors) {
    log_message(LOG_INFO, "\n  \xE2\x9C\x97 SOME TESTS FAILED");
    log_message(LOG_INFO, "  Review output above for details");
  } else {
    log_message(LOG_INFO, "\n  \xE2\x9C\x93 ALL STRESS TESTS PASSED!");
    log_message(LOG_INFO, "  Quillmoth demonstrates excellent stability");
    log_message(LOG_INFO, "  under extreme FORTH-79 workload conditions.");
  }
  log_message(LOG_INFO, "==============================================\n");
}
