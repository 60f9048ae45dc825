// Module 26: the inference engine's words (fuzz-capable: run through the
// fuzzing runner with fuzzing off). The statistics read arrays of cells made
// here; the run and the fetches answer from Hera's live window, so their cases
// check the stack effect and the range of what they push.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

const WordTest kWords[] = {
    {"Q.VARIANCE", {CASE("basic", "CREATE IV1 0 , 2 , IV1 2 Q.VARIANCE . CR", "Should print: 65536")}, 1, 0},
    {"INFER-DECAY-SLOPE",
     {CASE("doubling", "CREATE IV2 65536 , 131072 , IV2 2 INFER-DECAY-SLOPE . CR", "Should print: 45426")}, 1, 0},
    {"INFER-WINDOW-WIDTH", {CASE("short", "0 300 INFER-WINDOW-WIDTH . CR", "Should print: 300")}, 1, 0},
    {"INFER-RUN",
     {CASE("stack", "DEPTH INFER-RUN DEPTH SWAP - . CR", "Should print: 1 (the first DEPTH's cell only)")}, 1, 0},
    {"INFER-WINDOW@", {CASE("range", "INFER-RUN INFER-WINDOW@ 4097 U< . CR", "Should print: -1")}, 1, 0},
    {"INFER-DECAY@", {CASE("stack", "INFER-DECAY@ DEPTH . DROP CR", "Should print: 1")}, 1, 0},
    {"INFER-VARIANCE@", {CASE("stack", "INFER-VARIANCE@ DEPTH . DROP CR", "Should print: 1")}, 1, 0},
    {"INFER-FIT@",
     {CASE("range", "INFER-RUN INFER-FIT@ DUP 0= SWAP 52429 = OR . CR", "Should print: -1")}, 1, 0},
    {"INFER-EARLY-EXIT@", {CASE("flag", "INFER-RUN INFER-EARLY-EXIT@ 2 U< . CR", "Should print: -1")}, 1, 0},
    END_WORDS,
};

}  // namespace

const TestTable inference_words_table = {"Inference Engine Words",
                                         "Inference Engine Words",
                                         "Module 26",
                                         "v3/src/test_runner/modules/inference_words_test",
                                         nullptr,
                                         TEST_RUN_FUZZ_CAPABLE,
                                         kWords};

void run_inference_words_test(VM* vm) { test_run_table(vm, &inference_words_table); }
