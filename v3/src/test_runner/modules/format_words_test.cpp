// Module 10: number formatting. # and #S take a double high cell below (0 n
// is the single number n); every case that changes BASE puts it back.
#include "test_runner/modules/case_rows.h"
#include "test_runner/modules/modules.h"

namespace {

// Checks the words that print numbers in a chosen base or build their text digit by digit;
// run_format_words_test hands the table to test_run_table, which runs each case's line. The text
// between <# and #> grows from right to left, so what runs first ends up last: 45 HOLD ahead of #S
// prints 5-, and 43 HOLD after it prints +5. In the SIGN rows #S leaves a zero double over the
// signed number, and ROT lifts that number to the top for SIGN. BASE is fetched before DECIMAL but
// printed after it, as 16 printed in hex reads 10.
const WordTest kWords[] = {
    {"BASE",
     {CASE("decimal", "BASE @ . CR", "Should print: 10"), CASE("set_hex", "255 16 BASE ! . DECIMAL CR", "Should print: FF"),
      CASE("set_binary", "5 2 BASE ! . DECIMAL CR", "Should print: 101")},
     3, 0},
    {"DECIMAL",
     {CASE("from_hex", "HEX DECIMAL BASE @ . CR", "Should print: 10"), CASE("prints", "HEX DECIMAL 255 . CR", "Should print: 255"),
      CASE("input", "HEX DECIMAL 10 . CR", "Should print: 10")},
     3, 0},
    {"HEX",
     {CASE("prints", "255 HEX . DECIMAL CR", "Should print: FF"), CASE("base", "HEX BASE @ DECIMAL . CR", "Should print: 16"),
      CASE("input", "HEX FF DECIMAL . CR", "Should print: 255"),
      ERROR_CASE("not_a_digit", "HEX 1G DECIMAL", "Should fail: G is no hex digit")},
     4, 0},
    {"OCTAL",
     {CASE("input", "OCTAL 17 DECIMAL . CR", "Should print: 15"), CASE("base", "OCTAL BASE @ DECIMAL . CR", "Should print: 8"),
      CASE("output", "8 OCTAL . DECIMAL CR", "Should print: 10")},
     3, 0},
    {"<#",
     {CASE("empty", "0 0 <# #> TYPE CR", "Should print nothing"), CASE("one_digit", "0 7 <# #S #> TYPE CR", "Should print: 7"),
      CASE("length", "0 123 <# #S #> . DROP CR", "Should print: 3")},
     3, 0},
    {"#",
     {CASE("one_digit", "0 5 <# # #> TYPE CR", "Should print: 5"), CASE("leading_zero", "0 5 <# # # #> TYPE CR", "Should print: 05"),
      CASE("hex", "HEX 0 FF <# # # #> TYPE DECIMAL CR", "Should print: FF")},
     3, 0},
    {"#S",
     {CASE("basic", "0 123 <# #S #> TYPE CR", "Should print: 123"), CASE("zero", "0 0 <# #S #> TYPE CR", "Should print: 0"),
      CASE("single_cell", "456 <# #S #> TYPE CR", "Should print: 456"),
      CASE("large", "0 9223372036854775807 <# #S #> TYPE CR", "Should print: 9223372036854775807")},
     4, 0},
    {"SIGN",
     {CASE("negative", "-5 0 5 <# #S ROT SIGN #> TYPE CR", "Should print: -5"),
      CASE("positive", "5 0 5 <# #S ROT SIGN #> TYPE CR", "Should print: 5"),
      CASE("zero", "0 0 5 <# #S ROT SIGN #> TYPE CR", "Should print: 5")},
     3, 0},
    {"#>",
     {CASE("address_length", "0 42 <# #S #> DEPTH . 2DROP CR", "Should print: 2"),
      CASE("after_hold", "0 1 <# #S 36 HOLD #> TYPE CR", "Should print: $1")},
     2, 0},
    {"HOLD",
     {CASE("suffix", "0 5 <# 45 HOLD #S #> TYPE CR", "Should print: 5-"),
      CASE("prefix", "0 5 <# #S 43 HOLD #> TYPE CR", "Should print: +5"),
      CASE("only", "0 0 <# 65 HOLD #> TYPE CR", "Should print: A")},
     3, 0},
    END_WORDS,
};

}  // namespace

// Plain mode falls to the default branch of test_run_table, so each case runs once and is not put
// through the contract check.
const TestTable format_words_table = {"Format Words",
                                      "Format Words",
                                      "Module 10",
                                      "v3/src/test_runner/modules/format_words_test",
                                      nullptr,
                                      TEST_RUN_PLAIN,
                                      kWords};

// A printing case passes when its line leaves vm->error at zero. The Should print text goes to the
// log and is not compared with the output, so a wrong digit has to be spotted there.
void run_format_words_test(VM* vm) { test_run_table(vm, &format_words_table); }
