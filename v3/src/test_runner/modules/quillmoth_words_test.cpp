// Module 17: the system's own words over execution entropy.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Checks the count of runs kept for a word, called entropy here, and the (- -) comment. ENTROPY@
// takes an execution token, and ENTROPY! takes the new count from below the token. Compiling or
// ticking a word is not a run: QW2, run three times and then ticked, reads 3, and QW5, set to 10
// and run once, reads 11. The cases that expect an exact count define their own QW word, so runs
// made elsewhere cannot shift it. In the comment rows a DEPTH of 0 shows that the text inside was
// neither run nor pushed.
const WordTest kWords[] = {
    {"ENTROPY@",
     {CASE("pushes", "' DUP ENTROPY@ DEPTH . DROP CR", "Should print: 1"),
      CASE("non_negative", "' DUP ENTROPY@ 0< . CR", "Should print: 0"),
      CASE("user_word", ": QW1 1 1 + DROP ; QW1 ' QW1 ENTROPY@ . CR", "Should print: 1"),
      CASE("grows", ": QW2 ; QW2 QW2 QW2 ' QW2 ENTROPY@ . CR", "Should print: 3"),
      ERROR_CASE("empty_stack", "ENTROPY@", "Should cause stack underflow"),
      ERROR_CASE("bad_xt", "12345 ENTROPY@", "Should fail: not an execution token")},
     6, 0},
    {"ENTROPY!",
     {CASE("store", ": QW3 ; 50 ' QW3 ENTROPY! ' QW3 ENTROPY@ . CR", "Should print: 50"),
      CASE("zero", ": QW4 ; QW4 0 ' QW4 ENTROPY! ' QW4 ENTROPY@ . CR", "Should print: 0"),
      CASE("then_run", ": QW5 ; 10 ' QW5 ENTROPY! QW5 ' QW5 ENTROPY@ . CR", "Should print: 11"),
      ERROR_CASE("one_item", "5 ENTROPY!", "Should cause stack underflow"),
      ERROR_CASE("bad_xt", "5 12345 ENTROPY!", "Should fail: not an execution token")},
     5, 0},
    {"WORD-ENTROPY",
     {CASE("prints", "WORD-ENTROPY", "Should list every executed word's count"),
      CASE("keeps_stack", "7 WORD-ENTROPY . CR", "Should list, then print 7")},
     2, 0},
    {"RESET-ENTROPY",
     {CASE("clears", ": QW7 ; QW7 QW7 RESET-ENTROPY ' QW7 ENTROPY@ . CR", "Should print: 0"),
      CASE("then_counts", ": QW8 ; RESET-ENTROPY QW8 ' QW8 ENTROPY@ . CR", "Should print: 1"),
      CASE("keeps_stack", "3 RESET-ENTROPY . CR", "Should print: 3")},
     3, 0},
    {"TOP-WORDS",
     {CASE("prints", "3 TOP-WORDS", "Should list three words"),
      CASE("one", "1 TOP-WORDS", "Should list one word"),
      CASE("zero", "0 TOP-WORDS", "Should list nothing"),
      CASE("keeps_stack", "9 2 TOP-WORDS . CR", "Should list, then print 9"),
      ERROR_CASE("empty_stack", "TOP-WORDS", "Should cause stack underflow")},
     5, 0},
    {"(-",
     {CASE("comment", "1 (- a comment -) 2 + . CR", "Should print: 3"),
      CASE("two_comments", "(- a -) (- b -) 6 . CR", "Should print: 6"),
      CASE("empty", "(- -) 5 . CR", "Should print: 5"),
      CASE("words_inside", "(- DUP DROP SWAP -) DEPTH . CR", "Should print: 0"),
      CASE("numbers_inside", "(- 1 2 3 -) DEPTH . CR", "Should print: 0"),
      EDGE("unterminated", "(- no end", "Should report the missing -)")},
     6, 0},
    END_WORDS,
};

}  // namespace

// test_run_table prints the module label in brackets after the title, so this longer one appears
// whole in the opening log line.
const TestTable quillmoth_words_table = {"Quillmoth Words",
                                         "Quillmoth Words",
                                         "Module 17: Quillmoth Extensions",
                                         "v3/src/test_runner/modules/quillmoth_words_test",
                                         nullptr,
                                         TEST_RUN_PLAIN,
                                         kWords};

// test_restore_vm_state does not put run counts back. A RESET-ENTROPY done by a case therefore
// stays in effect for whatever runs later on this VM.
void run_quillmoth_words_test(VM* vm) { test_run_table(vm, &quillmoth_words_table); }
