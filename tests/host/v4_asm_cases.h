// Texts in the node source notation with the first error each must give,
// for the cross-assembler and the host ROM alike: every error code, and the
// line it is reported on (1-based, in the source named).
#pragma once

#include <string>
#include <vector>

namespace v4rom {

// Builds a table of small programs that must fail, each paired with the code and place of its
// error. error_cases() makes the whole table afresh on every call, with repeat() and numbered()
// generating the texts too long to write out. Nothing here assembles anything: a caller passes on
// a row's sources and compares the outcome with code, source and line. Rows share no state, so
// their order carries no meaning.
struct ErrorCase {
  const char* name;
  std::vector<std::string> sources;
  // Rows are filled in by position, so code, source and line must keep this order: swapped, the
  // small literals would still compile and name the wrong place.
  int code;
  size_t source;  // the source the line is in
  int line;       // 1-based in that source
};

// Adds no separator, so s must bring its own space when the copies are to be separate words, as in
// "for ". Zero or a negative n gives an empty string.
inline std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; i++) r += s;
  return r;
}

// Counts from 0, so "l", 33 and ": " give l0: to l32:, all different; equal labels would run into
// code 10 before the limit under test.
inline std::string numbered(const char* prefix, int n, const char* suffix) {
  std::string r;
  for (int i = 0; i < n; i++) r += std::string(prefix) + std::to_string(i) + suffix;
  return r;
}

inline std::vector<ErrorCase> error_cases() {
  return {
      {"name_too_long", {": w abcdefghijklmnopqrstuvwxyz01234567 ;"}, 1, 0, 1},
      {"string_too_long", {": w ;\n,\" " + repeat("x", 256) + "\""}, 1, 0, 2},
      {"comment_open", {": w ;\n( open\n comment"}, 2, 0, 2},
      {"comment_open_in_first_source", {"( open", ": w ;"}, 2, 0, 1},
      {"number_as_name", {"constant 12 3"}, 3, 0, 1},
      {"mnemonic_as_name", {": dup ;"}, 3, 0, 1},
      {"colon_name", {": foo: ;"}, 3, 0, 1},
      {"label_named_like_a_number", {": w 5: ;"}, 3, 0, 1},
      {"tilde_outside_a_macro", {": w ~ ;"}, 3, 0, 1},
      {"already_defined", {": w ;\n: w ;"}, 4, 0, 2},
      {"constant_over_word", {": w ;\nconstant w 3"}, 4, 0, 2},
      {"too_many_names", {"macro m " + repeat("x ", 4500) + "endmacro"}, 5, 0, 1},
      {"memory_full", {"org 16384\n: w dup ;"}, 6, 0, 2},
      {"branch_out_of_reach", {"code far $10000000\n: w jump far ;"}, 6, 0, 2},
      {"opcode_outside_a_word", {"dup"}, 7, 0, 1},
      {"literal_after_data", {": w ;\n, 1\n5"}, 7, 0, 3},
      {"start_in_a_macro", {": w ;\nmacro m start w endmacro\nm"}, 8, 0, 3},
      {"string_in_a_macro", {"macro m ,\" x\" endmacro\n: w m ;"}, 8, 0, 2},
      {"endmacro_alone", {"endmacro"}, 9, 0, 1},
      {"macro_open_at_source_end", {": w ;\nmacro m dup", ": v ;"}, 9, 0, 2},
      {"label_twice", {": w x: x: ;"}, 10, 0, 1},
      {"too_many_labels", {": w " + numbered("l", 33, ": ") + ";"}, 11, 0, 1},
      {"next_without_for", {": w next ;"}, 12, 0, 1},
      {"for_without_next", {": w\n for dup\n: v ;"}, 12, 0, 2},
      {"for_too_deep", {": w " + repeat("for ", 9)}, 12, 0, 1},
      {"unext_with_literal", {": w for 5 unext ;"}, 13, 0, 1},
      {"unext_word_full", {": w for dup dup dup dup dup dup unext ;"}, 13, 0, 1},
      {"branch_to_number", {": w jump 5 ;"}, 14, 0, 1},
      {"branch_to_constant", {"constant k 3\n: w jump k ;"}, 14, 0, 2},
      {"waiting_name_made_constant", {": w later ;\nconstant later 3"}, 14, 0, 2},
      {"never_defined", {": w\n never ;\nstart w"}, 15, 0, 2},
      {"value_never_defined", {"constant c zz"}, 15, 0, 1},
      {"number_too_big", {": w 18446744073709551616 ;"}, 16, 0, 1},
      {"hex_too_big", {"constant c $10000000000000000"}, 16, 0, 1},
      {"amp_of_undefined", {": w & v ;"}, 17, 0, 1},
      {"amp_of_constant", {"constant k 1\n: w & k ;"}, 17, 0, 2},
      {"at_p", {": w @p ;"}, 18, 0, 1},
      {"value_missing", {"constant c"}, 19, 0, 2},
      {"string_not_closed", {": w ;\n,\" open\n: v ;"}, 19, 0, 2},
      {"bracket_underflow", {"constant c [ + ]"}, 19, 0, 1},
      {"macro_recursion", {"macro m m endmacro\n: w m ;"}, 20, 0, 2},
      {"too_many_references", {": w " + numbered("f", 513, " ")}, 21, 0, 1},
      {"not_a_value", {"constant c dup"}, 22, 0, 1},
      {"bracket_two_left", {"constant c [ 1 2 ]"}, 22, 0, 1},
      {"no_start", {": w ;"}, 23, 0, 2},
      {"start_of_constant", {"constant c 5\nstart c"}, 24, 0, 2},
      {"org_negative", {"org -1"}, 25, 0, 1},
      {"store_into_tables", {"store 16384 5"}, 25, 0, 1},
      {"store_into_failed", {"store 29593 1"}, 25, 0, 1},
      {"text_after_start", {": w ;\nstart w\ndup"}, 26, 0, 3},
      {"error_in_third_source", {"constant a1 1\nconstant a2 2", ": w ;\n\n\n", ": v ;\n\\ fine\n: v ;"}, 4, 2, 3},
  };
}

}  // namespace v4rom
