// Module 25: the Q48.16 fixed-point words (fuzzed). Q.FROM-INT gives 0 for a
// negative integer and Q./ by zero gives 0, as the word set defines.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Checks fixed-point numbers held in one cell as the value times 65536. So 3 Q.FROM-INT is 196608,
// and 98304 stands for 1.5, which times 2 gives 3. Negative operands are made with Q.NEG or by
// subtraction, since Q.FROM-INT turns -5 into 0. Q.TO-INT rounds down and not toward zero: 98304
// gives 1 but -98304 gives -2. Rows that print a Q number directly with a dot show the raw cell,
// so one reads 65536 there and 1.00000 through Q.PRINT.
const WordTest kWords[] = {
    {"Q.+", {CASE("basic", "1 Q.FROM-INT 2 Q.FROM-INT Q.+ Q.TO-INT . CR", "Should print: 3")}, 1, 0},
    {"Q.-", {CASE("basic", "7 Q.FROM-INT 2 Q.FROM-INT Q.- Q.TO-INT . CR", "Should print: 5"),
             CASE("negative", "2 Q.FROM-INT 7 Q.FROM-INT Q.- Q.TO-INT . CR", "Should print: -5")}, 2, 0},
    {"Q.*", {CASE("basic", "2 Q.FROM-INT 3 Q.FROM-INT Q.* Q.TO-INT . CR", "Should print: 6"),
             CASE("half", "98304 2 Q.FROM-INT Q.* Q.TO-INT . CR", "Should print: 3")}, 2, 0},
    {"Q./", {CASE("basic", "10 Q.FROM-INT 2 Q.FROM-INT Q./ Q.TO-INT . CR", "Should print: 5"),
             EDGE("by_zero", "5 Q.FROM-INT 0 Q.FROM-INT Q./ Q.TO-INT . CR", "Should print: 0 (division by zero yields q=0)")},
     2, 0},
    {"Q.ABS", {CASE("negative", "3 Q.FROM-INT Q.NEG Q.ABS Q.TO-INT . CR", "Should print: 3")}, 1, 0},
    {"Q.NEG", {CASE("basic", "3 Q.FROM-INT Q.NEG Q.TO-INT . CR", "Should print: -3")}, 1, 0},
    {"Q.LOG", {CASE("one", "Q.1 Q.LOG . CR", "Should print: 0")}, 1, 0},
    {"Q.EXP", {CASE("zero", "Q.0 Q.EXP . CR", "Should print: 65536")}, 1, 0},
    {"Q.SQRT", {CASE("four", "4 Q.FROM-INT Q.SQRT Q.TO-INT . CR", "Should print: 2"),
                CASE("two", "2 Q.FROM-INT Q.SQRT Q.PRINT CR", "Should print: 1.41424")}, 2, 0},
    {"Q.SIN", {CASE("zero", "Q.0 Q.SIN . CR", "Should print: 0")}, 1, 0},
    {"Q.COS", {CASE("zero", "Q.0 Q.COS Q.TO-INT . CR", "Should print: 1")}, 1, 0},
    {"Q.FROM-INT", {CASE("basic", "3 Q.FROM-INT . CR", "Should print: 196608"),
                    EDGE("negative", "-5 Q.FROM-INT . CR", "Should print: 0")}, 2, 0},
    {"Q.TO-INT", {CASE("truncates", "98304 Q.TO-INT . CR", "Should print: 1"),
                  CASE("floors", "-98304 Q.TO-INT . CR", "Should print: -2")}, 2, 0},
    {"Q.1", {CASE("value", "Q.1 . CR", "Should print: 65536")}, 1, 0},
    {"Q.0", {CASE("value", "Q.0 . CR", "Should print: 0")}, 1, 0},
    {"Q.SCALE", {CASE("value", "Q.SCALE . CR", "Should print: 65536")}, 1, 0},
    {"Q.=", {CASE("equal", "Q.1 Q.1 Q.= . CR", "Should print: -1")}, 1, 0},
    {"Q.<", {CASE("signed", "Q.1 Q.NEG Q.0 Q.< . CR", "Should print: -1")}, 1, 0},
    {"Q.>", {CASE("greater", "Q.1 Q.0 Q.> . CR", "Should print: -1")}, 1, 0},
    {"Q.0=", {CASE("zero", "Q.0 Q.0= . CR", "Should print: -1")}, 1, 0},
    {"Q.MAX", {CASE("basic", "Q.1 Q.0 Q.MAX . CR", "Should print: 65536")}, 1, 0},
    {"Q.MIN", {CASE("signed", "Q.1 Q.NEG Q.0 Q.MIN . CR", "Should print: -65536")}, 1, 0},
    {"Q.PRINT", {CASE("one", "Q.1 Q.PRINT CR", "Should print: 1.00000"),
                 CASE("half", "98304 Q.PRINT CR", "Should print: 1.50000")}, 2, 0},
    END_WORDS,
};

}  // namespace

// Fuzzed mode makes test_run_table pass 1 as the module default. A passing case that is not of the
// error kind, and has no setting of its own or from its group, then goes through test_contract_a4
// as well. Its round count is 0, since the count sits in the upper 32 bits of the setting.
const TestTable q48_words_table = {"Q48.16 Words",
                                   "Q48.16 Words",
                                   "Module 25",
                                   "v3/src/test_runner/modules/q48_words_test",
                                   nullptr,
                                   TEST_RUN_FUZZED,
                                   kWords};

// A case whose own line passes can still be counted as failed here, when the contract check that
// follows returns false.
void run_q48_words_test(VM* vm) { test_run_table(vm, &q48_words_table); }
