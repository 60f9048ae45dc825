// Module 2: the return-stack words (fuzzed). Each case runs inside a colon
// definition, where the return stack is the word's own.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Checks moves between the data stack and the return stack, with the work done inside a word T
// that the case defines and then calls. Order matters in the two case: 1 2 >R >R stacks 2 and then
// 1, R> R> brings back 1 and then 2, and the dots print 2 1. Each case must take back what it
// pushed before T ends, as the return stack also holds the way out of T.
const WordTest kWords[] = {
    {">R",
     {CASE("basic", ": T 5 >R R> ; T . CR", "Should print: 5"),
      CASE("two", ": T 1 2 >R >R R> R> ; T . . CR", "Should print: 2 1"),
      CASE("moves", ": T 1 2 >R DEPTH R> DROP ; T . . CR", "Should print: 1 1"),
      ERROR_CASE("empty_stack", ": T >R ; T", "Should cause stack underflow")},
     4, 0},
    {"R>",
     {CASE("basic", ": T 7 >R R> ; T . CR", "Should print: 7"),
      CASE("order", ": T 1 >R 2 >R R> R> - ; T . CR", "Should print: 1"),
      CASE("negative", ": T -9 >R R> ; T . CR", "Should print: -9"),
      ERROR_CASE("empty", ": T R> R> R> ; T", "Should cause return stack underflow")},
     4, 0},
    {"R@",
     {CASE("basic", ": T 3 >R R@ R> + ; T . CR", "Should print: 6"),
      CASE("copies", ": T 4 >R R@ R@ + R> DROP ; T . CR", "Should print: 8"),
      ERROR_CASE("empty", ": T R@ R@ R@ R@ ; R> DROP T", "Should cause return stack underflow")},
     3, 0},
    END_WORDS,
};

}  // namespace

const TestTable return_stack_words_table = {"Return Stack Words",
                                            "Return Stack Words",
                                            "Module 2",
                                            "v3/src/test_runner/modules/return_stack_words_test",
                                            nullptr,
                                            TEST_RUN_FUZZED,
                                            kWords};

// T can be defined again in case after case because the newest definition is found first, and
// run_word removes them all when the row ends.
void run_return_stack_words_test(VM* vm) { test_run_table(vm, &return_stack_words_table); }
