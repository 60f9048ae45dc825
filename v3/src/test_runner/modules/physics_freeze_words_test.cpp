// Module 27: freezing words and setting their heat by name.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Checks freezing and heat through words looked up by name; the cases that need a word compile
// their own empty one, PF1 to PF4, so no earlier state shows through. The name is passed as S"
// leaves it, and HEAT! takes the new heat from below it, as in the 777 case. FROZEN? and HEAT@
// answer 0 for a name that is not found, so a 0 does not prove that the word exists.
const WordTest kWords[] = {
    {"FREEZE-WORD", {CASE("basic", ": PF1 ; S\" PF1\" FREEZE-WORD S\" PF1\" FROZEN? . CR", "Should print: -1")}, 1, 0},
    {"UNFREEZE-WORD",
     {CASE("basic", ": PF2 ; S\" PF2\" FREEZE-WORD S\" PF2\" UNFREEZE-WORD S\" PF2\" FROZEN? . CR", "Should print: 0")},
     1, 0},
    {"FROZEN?", {CASE("fresh", ": PF3 ; S\" PF3\" FROZEN? . CR", "Should print: 0"),
                 CASE("missing", "S\" NO-SUCH-WORD-U\" FROZEN? . CR", "Should print: 0")}, 2, 0},
    {"HEAT!", {CASE("basic", ": PF4 ; 777 S\" PF4\" HEAT! S\" PF4\" HEAT@ . CR", "Should print: 777")}, 1, 0},
    {"HEAT@", {CASE("missing", "S\" NO-SUCH-WORD-U\" HEAT@ . CR", "Should print: 0")}, 1, 0},
    {"DECAY-RATE@", {CASE("value", "DECAY-RATE@ . CR", "Should print: 1")}, 1, 0},
    END_WORDS,
};

}  // namespace

const TestTable physics_freeze_words_table = {"Physics Freeze Words",
                                              "Physics Freeze Words",
                                              "Module 27",
                                              "v3/src/test_runner/modules/physics_freeze_words_test",
                                              nullptr,
                                              TEST_RUN_PLAIN,
                                              kWords};

// The PF words last only until their table row ends, when run_word cuts the dictionary back.
void run_physics_freeze_words_test(VM* vm) { test_run_table(vm, &physics_freeze_words_table); }
