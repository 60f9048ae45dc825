// InlineString: a counted string laid into a colon body right after the cell
// of its runtime word's execution token.
//
//   offset 0      1 byte   L, the length, 0..255
//   offset 1      L bytes  the characters, no terminator
//   offset L + 1           zero bytes up to P
//
// P, the bytes the string takes, is the smallest multiple of 8 above L, so
// the next body cell stays aligned. A compiling word lays the string with
// inline_string_lay after compiling its runtime word; the runtime reads it at
// the running body's IP with inline_string_at_ip and steps over it with
// inline_string_skip. The runtime never reads a string that is not wholly
// inside VM memory, and refuses when no body runs (colon depth 0), because
// the top return cell is then no IP.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

constexpr uint64_t INLINE_STRING_MAX = 255;

inline uint64_t inline_string_size(uint64_t len) { return (len + 8) & ~7ull; }

// Parses the text of a quoting word on the VM's input line: one space at the
// parse position is skipped, the text runs to the next double quote and the
// position moves past that quote. false (position unchanged) when the line
// holds no closing quote. The text is not cut here.
bool inline_string_parse(VM* vm, const char** text, uint64_t* len);

// Allots P bytes at HERE and fills them as an InlineString of the first
// min(len, 255) bytes of text. false when the allot failed (the error flag is
// set then).
bool inline_string_lay(VM* vm, const char* text, uint64_t len);

// The string at the running body's IP: its characters and length, or null
// when no body runs or the string does not lie wholly inside VM memory.
const uint8_t* inline_string_at_ip(VM* vm, uint64_t* len);

// Steps the running body's IP over a string of length len.
void inline_string_skip(VM* vm, uint64_t len);
