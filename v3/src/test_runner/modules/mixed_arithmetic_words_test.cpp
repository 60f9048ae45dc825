// Module 7: the mixed arithmetic words. M* leaves its product low cell below
// (the order of S>D); M+ and M/MOD take their double high cell below, as D.
// does, so "0 n" is the single number n for them.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

const WordTest kWords[] = {
    {"*/",
     {CASE("basic", "10 3 2 */ . CR", "Should print: 15"), CASE("scale", "100 3 4 */ . CR", "Should print: 75"),
      CASE("truncates", "10 1 3 */ . CR", "Should print: 3"), CASE("negative", "-10 3 2 */ . CR", "Should print: -15"),
      CASE("zero", "0 7 3 */ . CR", "Should print: 0"), CASE("identity", "9 5 5 */ . CR", "Should print: 9"),
      EDGE("product_wraps", "9223372036854775807 2 2 */ . CR", "Should print: -1"),
      ERROR_CASE("by_zero", "1 2 0 */", "Should fail: division by zero"),
      ERROR_CASE("two_items", "1 2 */", "Should cause stack underflow")},
     9, 0},
    {"*/MOD",
     {CASE("basic", "10 3 4 */MOD . . CR", "Should print: 7 2"), CASE("exact", "6 2 3 */MOD . . CR", "Should print: 4 0"),
      CASE("negative", "-10 3 4 */MOD . . CR", "Should print: -7 -2"),
      CASE("smaller", "1 1 5 */MOD . . CR", "Should print: 0 1"),
      CASE("one", "7 1 1 */MOD . . CR", "Should print: 7 0"),
      ERROR_CASE("by_zero", "1 2 0 */MOD", "Should fail: division by zero"),
      ERROR_CASE("two_items", "1 2 */MOD", "Should cause stack underflow")},
     7, 0},
    {"M+",
     {CASE("basic", "0 5 3 M+ D. CR", "Should print: 8"), CASE("negative", "0 5 -3 M+ D. CR", "Should print: 2"),
      CASE("zero", "0 0 0 M+ D. CR", "Should print: 0"), CASE("below_zero", "0 1 -3 M+ D. CR", "Should print: -2"),
      CASE("cells", "0 5 3 M+ . . CR", "Should print: 8 0"),
      CASE("smaller", "0 10 -3 M+ . . CR", "Should print: 7 0"),
      ERROR_CASE("two_items", "1 2 M+", "Should cause stack underflow"),
      ERROR_CASE("empty_stack", "M+", "Should cause stack underflow")},
     8, 0},
    {"M*",
     {CASE("basic", "7 3 M* SWAP D. CR", "Should print: 21"), CASE("cells", "7 3 M* . . CR", "Should print: 0 21"),
      CASE("negative", "-7 3 M* SWAP D. CR", "Should print: -21"),
      CASE("two_negatives", "-7 -3 M* SWAP D. CR", "Should print: 21"),
      CASE("large", "4294967296 4294967296 M* . . CR", "Should print: 1 0"),
      CASE("zero", "0 -5 M* . . CR", "Should print: 0 0"),
      EDGE("sign_cell", "-1 1 M* . . CR", "Should print: -1 -1"),
      ERROR_CASE("one_item", "3 M*", "Should cause stack underflow")},
     8, 0},
    {"M/MOD",
     {CASE("basic", "0 10 3 M/MOD . . CR", "Should print: 3 1"), CASE("exact", "0 12 4 M/MOD . . CR", "Should print: 3 0"),
      CASE("wide", "1 0 2 M/MOD . . CR", "Should print: -9223372036854775808 0"),
      CASE("smaller", "0 2 5 M/MOD . . CR", "Should print: 0 2"),
      ERROR_CASE("by_zero", "0 10 0 M/MOD", "Should fail: division by zero"),
      ERROR_CASE("two_items", "1 2 M/MOD", "Should cause stack underflow"),
      ERROR_CASE("empty_stack", "M/MOD", "Should cause stack underflow")},
     8, 0},
    END_WORDS,
};

}  // namespace

// Plain mode means that a case is judged from a single run of its line; an error case passes when
// that run sets vm->error.
const TestTable mixed_arithmetic_words_table = {"Mixed Arithmetic Words",
                                                "Mixed Arithmetic Words",
                                                "Module 7",
                                                "v3/src/test_runner/modules/mixed_arithmetic_words_test",
                                                nullptr,
                                                TEST_RUN_PLAIN,
                                                kWords};

// Some cases run here depend on 64-bit cells. In product_wraps, 9223372036854775807 times 2 wraps
// to -2, and half of that is -1. In large, 4294967296 squared is 2 to the 64th, so the high cell
// is 1 and the low cell 0. In wide, that same double divided by 2 is 2 to the 63rd, which a signed
// cell prints as -9223372036854775808.
void run_mixed_arithmetic_words_test(VM* vm) { test_run_table(vm, &mixed_arithmetic_words_table); }
