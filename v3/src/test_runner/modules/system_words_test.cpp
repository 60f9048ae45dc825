// Module 18: the words that end a line or restart the system. Those that
// would stop the start-up (QUIT at the top, BYE, COLD, WARM) are stubs.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Checks the words that end a line early, and lists as stubs those that would stop the start-up.
// The ABORT cases pass only if vm->error is still zero afterwards, so ending a line is not itself
// an error. After each case that ran, test_run_case clears the abort and exit flags, or one ABORT
// would reach into the next case.
const WordTest kWords[] = {
    {"QUIT",
     {STUB("basic", "QUIT", "Should return to the outer interpreter"),
      ERROR_CASE("in_definition", ": BAD-WORD QUIT ;", "Should fail: QUIT cannot be compiled")},
     2, 0},
    {"ABORT",
     {CASE("basic", "ABORT", "Should abort: stacks cleared (no error)"),
      CASE("clears_stack", "1 2 3 ABORT", "Should abort with the stack cleared"),
      CASE("in_definition", ": AB0 ABORT 5 ; AB0", "Should abort before 5 is pushed")},
     3, 0},
    {"ABORT\"",
     {CASE("condition_true", ": AB1 -1 ABORT\" failed\" ; AB1", "Should abort with message (no error; stacks cleared to QUIT)"),
      CASE("condition_false", ": AB2 0 ABORT\" never\" 5 ; AB2 . CR", "Should print: 5"),
      ERROR_CASE("interpreted", "ABORT\" x\"", "Should fail: compile-only")},
     3, 0},
    {"BYE", {STUB("basic", "BYE", "Should leave the system")}, 1, 0},
    {"COLD", {STUB("basic", "COLD", "Should restart the system")}, 1, 0},
    {"WARM", {STUB("basic", "WARM", "Should restart the interpreter")}, 1, 0},
    END_WORDS,
};

}  // namespace

// The text before the mode is a warning, logged once before the first word.
const TestTable system_words_table = {"System Words",
                                      "System Words",
                                      "Module 18",
                                      "v3/src/test_runner/modules/system_words_test",
                                      "Some system tests marked as unimplemented due to system-level effects",
                                      TEST_RUN_PLAIN,
                                      kWords};

// The BAD-WORD case can stop with its definition still open; test_run_case then restores the
// compile flag and drops the entry being compiled.
void run_system_words_test(VM* vm) { test_run_table(vm, &system_words_table); }
