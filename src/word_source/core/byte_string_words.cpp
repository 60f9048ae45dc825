// The byte-string words: -TRAILING CMOVE CMOVE> COMPARE SEARCH SCAN SKIP
// BLANK (see byte_string_words.h). Negative lengths count as 0 except in
// BLANK and the CMOVEs, which refuse them. Each failure logs one ERROR line
// that starts with the word's name.
#include "byte_string_words.h"

#include "word_source/block/block_words.h"
#include "forth/vm.h"
#include "forth/vm_fleet.h"

namespace {

struct Str {
  UCell addr;
  UCell len;
};

enum class Range { Ok, Outside, CountedOutside };

// Applies the counted-string rule to (a, u) and tests the resulting range.
Range take_string(VM* vm, Cell a, Cell u, Str* out) {
  UCell at = static_cast<UCell>(a);
  UCell n = u < 0 ? 0 : static_cast<UCell>(u);
  bool counted = n <= 255 && vm_range_ok(vm, at, 1) && vm->memory[at] == n;
  if (counted) at++;
  *out = Str{at, n};
  if (vm_range_ok(vm, at, n)) return Range::Ok;
  return counted ? Range::CountedOutside : Range::Outside;
}

// take_string for the words that report "range OOB" / "counted range OOB".
bool take_checked(VM* vm, const char* word, Cell a, Cell u, Str* out) {
  switch (take_string(vm, a, u, out)) {
    case Range::Ok:
      return true;
    case Range::Outside:
      vm_fail(vm, "%s: range OOB", word);
      return false;
    case Range::CountedOutside:
      vm_fail(vm, "%s: counted range OOB", word);
      return false;
  }
  return false;
}

void push2(VM* vm, UCell a, Cell b) {
  vm_push(vm, static_cast<Cell>(a));
  vm_push(vm, b);
}

const uint8_t* bytes(VM* vm, const Str& s) { return vm->memory + s.addr; }

void cmove(VM* vm, const char* word, bool from_top) {
  if (vm->dsp < 2) return vm_fail(vm, "%s: stack underflow", word);
  Cell n = vm_pop(vm);
  Cell dst = vm_pop(vm);
  Cell src = vm_pop(vm);
  if (n < 0) return vm_fail(vm, "%s: negative count", word);
  UCell s = static_cast<UCell>(src), d = static_cast<UCell>(dst), u = static_cast<UCell>(n);
  if (!vm_range_ok(vm, s, u) || !vm_range_ok(vm, d, u))
    return vm_fail(vm, "%s: out-of-bounds (src=%lld dst=%lld n=%lld)", word, src, dst, n);
  if (block_words_cross_device(vm, s, d))
    return vm_fail(vm, "%s: refused cross-device block copy (src=%lld dst=%lld)", word, src, dst);
  // Byte by byte on purpose: an overlapping forward CMOVE propagates bytes.
  uint8_t* m = vm->memory;
  if (from_top) {
    for (UCell i = u; i-- > 0;) m[d + i] = m[s + i];
  } else {
    for (UCell i = 0; i < u; i++) m[d + i] = m[s + i];
  }
}

// SCAN and SKIP: the first byte that is (SCAN) or is not (SKIP) c.
void scan_skip(VM* vm, const char* word, bool stop_on_match) {
  if (vm->dsp < 2) return vm_fail(vm, "%s: stack underflow", word);
  uint8_t c = static_cast<uint8_t>(vm_pop(vm));
  Cell u = vm_pop(vm);
  Cell a = vm_pop(vm);
  Str s;
  if (!take_checked(vm, word, a, u, &s)) return;
  const uint8_t* p = bytes(vm, s);
  UCell i = 0;
  while (i < s.len && (p[i] == c) != stop_on_match) i++;
  push2(vm, s.addr + i, static_cast<Cell>(s.len - i));
}

// COMPARE and SEARCH take two strings and report "s1 OOB" / "s2 OOB".
bool take_pair(VM* vm, const char* word, Str* s1, Str* s2) {
  if (vm->dsp < 3) {
    vm_fail(vm, "%s: stack underflow", word);
    return false;
  }
  Cell u2 = vm_pop(vm);
  Cell a2 = vm_pop(vm);
  Cell u1 = vm_pop(vm);
  Cell a1 = vm_pop(vm);
  if (take_string(vm, a1, u1, s1) != Range::Ok) {
    vm_fail(vm, "%s: s1 OOB", word);
    return false;
  }
  if (take_string(vm, a2, u2, s2) != Range::Ok) {
    vm_fail(vm, "%s: s2 OOB", word);
    return false;
  }
  return true;
}

}  // namespace

void byte_string_dash_trailing(VM* vm) {
  if (vm->dsp < 1) return vm_fail(vm, "-TRAILING: stack underflow");
  Cell u = vm_pop(vm);
  Cell a = vm_pop(vm);
  Str s;
  if (!take_checked(vm, "-TRAILING", a, u, &s)) return;
  const uint8_t* p = bytes(vm, s);
  while (s.len > 0 && p[s.len - 1] == ' ') s.len--;
  push2(vm, s.addr, static_cast<Cell>(s.len));
}

void byte_string_cmove(VM* vm) { cmove(vm, "CMOVE", false); }
void byte_string_cmove_up(VM* vm) { cmove(vm, "CMOVE>", true); }

void byte_string_compare(VM* vm) {
  Str s1, s2;
  if (!take_pair(vm, "COMPARE", &s1, &s2)) return;
  const uint8_t* p1 = bytes(vm, s1);
  const uint8_t* p2 = bytes(vm, s2);
  UCell n = s1.len < s2.len ? s1.len : s2.len;
  for (UCell i = 0; i < n; i++)
    if (p1[i] != p2[i]) return vm_push(vm, p1[i] < p2[i] ? -1 : 1);
  vm_push(vm, s1.len < s2.len ? -1 : (s1.len > s2.len ? 1 : 0));
}

void byte_string_search(VM* vm) {
  Str s1, s2;
  if (!take_pair(vm, "SEARCH", &s1, &s2)) return;
  const uint8_t* p1 = bytes(vm, s1);
  const uint8_t* p2 = bytes(vm, s2);
  if (s2.len <= s1.len) {
    // Up to all of VM memory in both strings: the break key ends it (as a
    // failed search, with the error flag).
    for (UCell i = 0; i + s2.len <= s1.len; i++) {
      if ((i & 4095) == 4095 && vm_break_poll(vm)) break;
      UCell k = 0;
      while (k < s2.len && p1[i + k] == p2[k]) k++;
      if (k == s2.len) {
        push2(vm, s1.addr + i, static_cast<Cell>(s1.len - i));
        return vm_push(vm, -1);
      }
    }
  }
  push2(vm, s1.addr, static_cast<Cell>(s1.len));
  vm_push(vm, 0);
}

void byte_string_scan(VM* vm) { scan_skip(vm, "SCAN", true); }
void byte_string_skip(VM* vm) { scan_skip(vm, "SKIP", false); }

void byte_string_blank(VM* vm) {
  if (vm->dsp < 1) return vm_fail(vm, "BLANK: stack underflow");
  Cell u = vm_pop(vm);
  Cell a = vm_pop(vm);
  if (u < 0) return vm_fail(vm, "BLANK: negative length");
  if (u == 0) return;
  Str s;
  if (!take_checked(vm, "BLANK", a, u, &s)) return;
  uint8_t* p = vm->memory + s.addr;
  for (UCell i = 0; i < s.len; i++) p[i] = ' ';
}
