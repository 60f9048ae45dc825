// The capsule-system words (birth, run and inspection of capsules). Every
// case is a stub: the suite runs before any capsule has run, and a birth from
// inside the start-up would change the fleet the start-up is building.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Lists the capsule words with the lines that would exercise them, and runs none of those lines.
// test_run_case finds a stub not implemented, reports it as skipped and returns before it touches
// the VM, so a line such as 0 CAPSULE-BIRTH has no effect here. The cases still count: each word
// has two, which adds 2 to the run total and 2 to the stubs but nothing to the passes or failures.
const WordTest kWords[] = {
    {"CAPSULE-COUNT", {STUB("basic", "CAPSULE-COUNT . CR", "Should print the capsule count"),
                       STUB("positive", "CAPSULE-COUNT 0> . CR", "Should print: -1")}, 2, 0},
    {"CAPSULE@", {STUB("first", "0 CAPSULE@ . CR", "Should print the first capsule's descriptor"),
                  STUB_ERROR("out_of_range", "9999 CAPSULE@ . CR", "Should fail: no such capsule")}, 2, 0},
    {"CAPSULE-FLAGS@", {STUB("first", "0 CAPSULE-FLAGS@ . CR", "Should print the first capsule's flags"),
                        STUB_ERROR("out_of_range", "9999 CAPSULE-FLAGS@", "Should fail: no such capsule")}, 2, 0},
    {"CAPSULE-LEN@", {STUB("first", "0 CAPSULE-LEN@ . CR", "Should print the first capsule's length"),
                      STUB_ERROR("out_of_range", "9999 CAPSULE-LEN@", "Should fail: no such capsule")}, 2, 0},
    {"CAPSULE-HASH@", {STUB("first", "0 CAPSULE-HASH@ . CR", "Should print the first capsule's hash"),
                       STUB_ERROR("out_of_range", "9999 CAPSULE-HASH@", "Should fail: no such capsule")}, 2, 0},
    {"MAMA-VM-ID", {STUB("basic", "MAMA-VM-ID . CR", "Should print Mama's VM id"),
                    STUB("stable", "MAMA-VM-ID MAMA-VM-ID = . CR", "Should print: -1")}, 2, 0},
    {"VM-COUNT", {STUB("basic", "VM-COUNT . CR", "Should print the VM count"),
                  STUB("positive", "VM-COUNT 0> . CR", "Should print: -1")}, 2, 0},
    {"CAPSULE-BIRTH", {STUB("first", "0 CAPSULE-BIRTH . CR", "Should birth a VM"),
                       STUB_ERROR("out_of_range", "9999 CAPSULE-BIRTH", "Should fail: no such capsule")}, 2, 0},
    {"CAPSULE-RUN", {STUB("first", "0 CAPSULE-RUN", "Should run the first capsule"),
                     STUB_ERROR("out_of_range", "9999 CAPSULE-RUN", "Should fail: no such capsule")}, 2, 0},
    {"CAPSULE-TEST", {STUB("basic", "CAPSULE-TEST", "Should test the capsule image"),
                      STUB("keeps_stack", "5 CAPSULE-TEST . CR", "Should print: 5")}, 2, 0},
    END_WORDS,
};

}  // namespace

// The null source keeps test_run_table from logging its Testing module line for each word, and the
// null after it means that no warning comes first.
const TestTable mama_forth_words_table = {"Vado ZUDAV Words", "Vado ZUDAV Words", "Capsule System M7.1", nullptr,
                                          nullptr,            TEST_RUN_PLAIN,     kWords};

// With ten words of two stubs each, the module summary shows 20 skipped. Turning a stub into a
// live case makes its line run on the very VM that is passed in here.
void run_mama_forth_words_test(VM* vm) { test_run_table(vm, &mama_forth_words_table); }
