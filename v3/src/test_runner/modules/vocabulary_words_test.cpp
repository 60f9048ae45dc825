// Module 15: vocabularies and the search order. Every case that changes the
// search order or the compilation vocabulary ends with FORTH DEFINITIONS.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Checks that vocabularies can be made and selected and that DEFINITIONS copies the selected one
// into CURRENT. The comparing cases fetch CONTEXT and CURRENT and print -1 for the expected
// answer; context_changes prints before it returns to FORTH, or the two values would be compared
// too late. In define_inside, VW3 is compiled while VC3 is current and must still be found after
// FORTH DEFINITIONS. ORDER DROP is expected to fail because ORDER leaves nothing on the stack.
const WordTest kWords[] = {
    {"VOCABULARY",
     {CASE("create", "VOCABULARY VC1 FORTH DEFINITIONS", "Should make VC1"),
      CASE("select", "VOCABULARY VC2 VC2 FORTH DEFINITIONS", "Should select VC2, then FORTH"),
      CASE("define_inside", "VOCABULARY VC3 VC3 DEFINITIONS : VW3 3 ; FORTH DEFINITIONS VW3 . CR", "Should print: 3"),
      CASE("two", "VOCABULARY VC4 VOCABULARY VC5 VC4 VC5 FORTH DEFINITIONS", "Should make both"),
      CASE("context_changes", "CONTEXT @ VOCABULARY VC6 VC6 CONTEXT @ <> . FORTH DEFINITIONS CR", "Should print: -1"),
      EDGE_ERROR("no_name", "VOCABULARY", "Should fail: no name follows")},
     6, 0},
    {"FORTH",
     {CASE("select", "FORTH", "Should select FORTH"),
      CASE("restores", "CONTEXT @ VOCABULARY VC7 VC7 FORTH CONTEXT @ = . CR", "Should print: -1"),
      CASE("finds_core", "FORTH 2 3 + . CR", "Should print: 5"),
      CASE("twice", "FORTH FORTH 1 . CR", "Should print: 1")},
     4, 0},
    {"DEFINITIONS",
     {CASE("forth", "FORTH DEFINITIONS CONTEXT @ CURRENT @ = . CR", "Should print: -1"),
      CASE("vocabulary", "VOCABULARY VC8 VC8 DEFINITIONS CURRENT @ CONTEXT @ = . FORTH DEFINITIONS CR",
           "Should print: -1"),
      CASE("back", "VOCABULARY VC9 VC9 DEFINITIONS FORTH DEFINITIONS CURRENT @ CONTEXT @ = . CR", "Should print: -1")},
     3, 0},
    {"CONTEXT",
     {CASE("address", "CONTEXT DEPTH . DROP CR", "Should print: 1"),
      CASE("readable", "CONTEXT @ DEPTH . DROP CR", "Should print: 1"),
      CASE("stable", "CONTEXT @ CONTEXT @ = . CR", "Should print: -1")},
     3, 0},
    {"CURRENT",
     {CASE("address", "CURRENT DEPTH . DROP CR", "Should print: 1"),
      CASE("forth", "FORTH DEFINITIONS CURRENT @ CONTEXT @ = . CR", "Should print: -1"),
      CASE("stable", "CURRENT @ CURRENT @ = . CR", "Should print: -1")},
     3, 0},
    {"ORDER",
     {CASE("prints", "ORDER", "Should print the search order"),
      CASE("keeps_stack", "5 ORDER . CR", "Should list, then print 5"),
      EDGE_ERROR("takes_nothing", "ORDER DROP", "Should leave nothing to drop")},
     3, 0},
    END_WORDS,
};

}  // namespace

// Each case that makes vocabularies uses VC names found in no other case, so it cannot select one
// made earlier by mistake.
const TestTable vocabulary_words_table = {"Vocabulary Words",
                                          "Vocabulary Words",
                                          "Module 15",
                                          "v3/src/test_runner/modules/vocabulary_words_test",
                                          nullptr,
                                          TEST_RUN_PLAIN,
                                          kWords};

// test_restore_vm_state puts back stack depths and flags but neither CONTEXT nor CURRENT, while
// the vocabularies made by a row are cut from the dictionary when the row ends. A new case must
// therefore select FORTH again itself, or the search could go on through an entry that is gone.
void run_vocabulary_words_test(VM* vm) { test_run_table(vm, &vocabulary_words_table); }
