// Parsing, laying out and reading InlineStrings (see inline_string.h).
#include "inline_string.h"

#include "drevalcore/rt/rt.h"
#include "forth/vm.h"

bool inline_string_parse(VM* vm, const char** text, uint64_t* len) {
  InputLine& in = vm->input;
  // The scan stops at VM_INPUT_MAX even when in.length says more.
  uint64_t end = in.length > VM_INPUT_MAX ? VM_INPUT_MAX : in.length;
  uint64_t start = in.pos;
  if (start >= end) return false;
  // A second space stays in the text. If the skip reaches end, the search below finds no quote and
  // returns false.
  if (in.text[start] == ' ') start++;
  uint64_t q = start;
  while (q < end && in.text[q] != '"') q++;
  if (q >= end) return false;
  *text = in.text + start;
  *len = q - start;
  // The caller gets a pointer into the input line, not a copy.
  in.pos = q + 1;
  return true;
}

bool inline_string_lay(VM* vm, const char* text, uint64_t len) {
  if (len > INLINE_STRING_MAX) len = INLINE_STRING_MAX;
  // Covers the count byte and the padding: 7 characters take 8 bytes, 8 take 16.
  uint64_t size = inline_string_size(len);
  uint8_t* p = vm_allot(vm, size);
  if (!p) {
    vm_set_error(vm);
    return false;
  }
  rt::memset(p, 0, size);
  p[0] = static_cast<uint8_t>(len);
  rt::memcpy(p + 1, text, len);
  return true;
}

const uint8_t* inline_string_at_ip(VM* vm, uint64_t* len) {
  const uint8_t* head = vm_ip_operand(vm, 1);
  if (!head) return nullptr;
  uint64_t n = head[0];
  // The length byte must be readable before it can say how many bytes to check.
  if (!vm_ip_operand(vm, inline_string_size(n))) return nullptr;
  *len = n;
  return head + 1;
}

void inline_string_skip(VM* vm, uint64_t len) {
  vm_ip_advance(vm, static_cast<int64_t>(inline_string_size(len)));
}
