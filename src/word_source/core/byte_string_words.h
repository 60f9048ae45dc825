// The byte-string words of the string word set: -TRAILING CMOVE CMOVE>
// COMPARE SEARCH SCAN SKIP BLANK. register_string_words registers them in its
// order; they live apart because they share the counted-string rule.
//
// Counted-string rule: for each (address, length) pair taken by -TRAILING,
// COMPARE, SEARCH, SCAN, SKIP and BLANK, when the length is at most 255 and
// the byte at the address equals it, the address is taken as a counted
// string's count byte and the text starts one byte later. Every byte range is
// tested against VM memory before it is touched; a refused word writes and
// pushes nothing, and its operands stay taken.
#pragma once

struct VM;

void byte_string_dash_trailing(VM* vm);
void byte_string_cmove(VM* vm);
void byte_string_cmove_up(VM* vm);
void byte_string_compare(VM* vm);
void byte_string_search(VM* vm);
void byte_string_scan(VM* vm);
void byte_string_skip(VM* vm);
void byte_string_blank(VM* vm);
