// Module 26: the inference engine's words (fuzz-capable: run through the
// fuzzing runner with fuzzing off). The inference words are not part of the
// system yet, so their cases are stubs, counted and not run.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

const WordTest kWords[] = {
    {"Q.VARIANCE", {STUB("basic", "Q.1 Q.1 Q.1 3 Q.VARIANCE . CR", "Should print: 0")}, 1, 0},
    {"INFER-DECAY-SLOPE", {STUB("basic", "INFER-DECAY-SLOPE DEPTH . DROP CR", "Should print: 1")}, 1, 0},
    {"INFER-WINDOW-WIDTH", {STUB("basic", "INFER-WINDOW-WIDTH DEPTH . DROP CR", "Should print: 1")}, 1, 0},
    {"INFER-RUN", {STUB("basic", "INFER-RUN", "Should run one inference")}, 1, 0},
    {"INFER-WINDOW@", {STUB("basic", "INFER-WINDOW@ DEPTH . DROP CR", "Should print: 1")}, 1, 0},
    {"INFER-DECAY@", {STUB("basic", "INFER-DECAY@ DEPTH . DROP CR", "Should print: 1")}, 1, 0},
    {"INFER-VARIANCE@", {STUB("basic", "INFER-VARIANCE@ DEPTH . DROP CR", "Should print: 1")}, 1, 0},
    {"INFER-FIT@", {STUB("basic", "INFER-FIT@ DEPTH . DROP CR", "Should print: 1")}, 1, 0},
    {"INFER-EARLY-EXIT@", {STUB("basic", "INFER-EARLY-EXIT@ DEPTH . DROP CR", "Should print: 1")}, 1, 0},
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
