// Name parsing for the words that look up another word (see parse_name.h).
#include "parse_name.h"

#include "forth/vm.h"

namespace {
// The outer interpreter's delimiters.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
}  // namespace

uint64_t parse_name(VM* vm, char* buf) {
  uint64_t n = vm_parse_word(vm, buf, PARSE_NAME_BUFFER);
  InputLine& in = vm->input;
  while (in.pos < in.length && !is_blank(in.text[in.pos])) in.pos++;
  return n;
}
