// Module 14: words that make, find and remove dictionary entries. A case
// FORGETs only words it made itself.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Tests dictionary words through lines of Forth, each paired with its expected outcome, which
// test_run_table works through from the table below. Cases define their own numbered DM words, so
// a case does not lean on a name left by another. DEPTH cases such as "CREATE DM1 DM1 DEPTH ."
// print 1 only if the stack was empty at the start. In allot_after, 2 CELLS reserves 16 bytes with
// 8-byte cells, and 8 + reaches the second one. Rows built with EDGE_ERROR or ERROR_CASE must
// leave the error flag set; the others must not.
const WordTest kWords[] = {
    {"CREATE",
     {CASE("basic", "CREATE DM1 DM1 DEPTH . DROP CR", "Should print: 1"),
      CASE("data", "CREATE DM2 5 , DM2 @ . CR", "Should print: 5"),
      CASE("allot_after", "CREATE DM3 2 CELLS ALLOT 5 DM3 8 + ! DM3 8 + @ . CR", "Should print: 5"),
      EDGE_ERROR("no_name", "CREATE", "Should fail: no name follows"),
      EDGE_ERROR("long_name", "CREATE abcdefghijklmnopqrstuvwxyz", "Should reject the long name")},
     4, 0},
    {"FORGET",
     {CASE("basic", ": DM4 ; FORGET DM4", "Should forget DM4"),
      ERROR_CASE("gone", ": DM5 5 ; FORGET DM5 DM5", "Should fail: DM5 was forgotten"),
      CASE("keeps_older", ": DM6 6 ; : DM7 7 ; FORGET DM7 DM6 . CR", "Should print: 6"),
      ERROR_CASE("unknown", "FORGET NO-SUCH-WORD-Z", "Should fail: unknown word"),
      ERROR_CASE("protected", "FORGET DUP", "Should fail: below the fence")},
     5, 0},
    {"FENCE",
     {CASE("raises", "FENCE DEPTH . CR", "Should print: 0"),
      CASE("newer_forgettable", ": DMF1 ; FORGET DMF1", "Should forget a word above the fence")},
     2, 0},
    {"IMMEDIATE",
     {CASE("runs_while_compiling", ": DM8 42 ; IMMEDIATE : DM9 DM8 LITERAL ; DM9 . CR", "Should print: 42"),
      CASE("still_runs_interpreted", ": DM10 7 ; IMMEDIATE DM10 . CR", "Should print: 7"),
      CASE("keeps_stack", ": DM11 ; 5 IMMEDIATE . CR", "Should print: 5")},
     3, 0},
    {"FIND",
     {CASE("found", "FIND DUP DEPTH . DROP CR", "Should print: 1"),
      CASE("token", "FIND DUP 0= . CR", "Should print: 0"),
      CASE("missing", "FIND NO-SUCH-WORD-Y . CR", "Should print: 0"),
      ERROR_CASE("no_name", "FIND", "Should fail: no name follows")},
     4, 0},
    {"DEFINITIONS",
     {CASE("forth", "FORTH DEFINITIONS : DM12 12 ; DM12 . CR", "Should print: 12"),
      CASE("vocabulary", "VOCABULARY DMV DMV DEFINITIONS : DM13 13 ; FORTH DEFINITIONS DM13 . CR",
           "Should print: 13")},
     2, 0},
    {"SMUDGE",
     {ERROR_CASE("hides", ": DM14 SMUDGE 14 ; DM14", "Should fail: DM14 is hidden"),
      ERROR_CASE("outside", "SMUDGE", "Should fail: not compiling")},
     2, 0},
    {"LATEST",
     {CASE("pushes", "LATEST DEPTH . DROP CR", "Should print: 1"),
      CASE("moves", "LATEST : DM16 ; LATEST = . CR", "Should print: 0")},
     2, 0},
    {">BODY",
     {CASE("create", "CREATE DM17 ' DM17 >BODY DEPTH . DROP CR", "Should print: 1"),
      CASE("variable", "VARIABLE DM18 ' DM18 >BODY 0= . CR", "Should print: 0"),
      ERROR_CASE("empty_stack", ">BODY", "Should cause stack underflow")},
     3, 0},
    {"HIDDEN",
     {ERROR_CASE("hides", ": DM19 HIDDEN 19 ; DM19", "Should fail: DM19 is hidden"),
      ERROR_CASE("outside", "HIDDEN", "Should fail: not compiling")},
     2, 0},
    END_WORDS,
};

}  // namespace

// Ties the rows to the names they are reported under. It holds a pointer to kWords and no number
// of words, so the END_WORDS row with its null name has to stay last: a word added after it would
// not be reached. kWords has static storage, so the pointer stays valid for the whole program.
const TestTable dictionary_manipulation_words_table = {"Dictionary Manipulation Words",
                                                       "Dictionary Manipulation Words",
                                                       "Module 14",
                                                       "v3/src/test_runner/modules/dictionary_manipulation_words_test",
                                                       nullptr,
                                                       TEST_RUN_PLAIN,
                                                       kWords};

// Keeps no state of its own: the shared runner gets the VM and the table and does the interpreting
// and counting, so a new case needs only a new row.
void run_dictionary_manipulation_words_test(VM* vm) { test_run_table(vm, &dictionary_manipulation_words_table); }
