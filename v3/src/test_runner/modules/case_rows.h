// Shorthands for the rows of the test tables: a case's kind, whether it must
// leave the error flag set, and whether it runs at all.
//
// Expected texts of the form "Should print: X" are exact: the host test runs
// every case and compares what the line printed with X (up to a " (" remark),
// spaces folded.
#pragma once

#include "test_runner/test_common.h"

#define CASE(name, input, expected) {name, input, expected, TEST_KIND_NORMAL, 0, 1, 0}
#define EDGE(name, input, expected) {name, input, expected, TEST_KIND_EDGE, 0, 1, 0}
#define EDGE_ERROR(name, input, expected) {name, input, expected, TEST_KIND_EDGE, 1, 1, 0}
#define ERROR_CASE(name, input, expected) {name, input, expected, TEST_KIND_ERROR, 1, 1, 0}
#define STUB(name, input, expected) {name, input, expected, TEST_KIND_NORMAL, 0, 0, 0}
#define STUB_ERROR(name, input, expected) {name, input, expected, TEST_KIND_ERROR, 1, 0, 0}
#define END_WORDS {nullptr, {}, 0, 0}
