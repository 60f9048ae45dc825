// The logical and comparison word set: AND OR XOR NOT INVERT LSHIFT RSHIFT
// 0= 0< 0> 0<> = <> < > >= <= U< U> WITHIN TRUE FALSE.
//
// Flags are -1 (true) and 0 (false). NOT is logical (the same as 0=); INVERT
// is bitwise. Each word tests its depth before it takes anything and logs its
// own ERROR line when the test fails. LSHIFT and RSHIFT take both operands
// before they test the count, so a count of 64 or more consumes them.
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

// True has every bit set, so the bitwise words also work as logic on flags: INVERT turns -1 into 0
// and back.
Cell flag(bool b) { return b ? -1 : 0; }
const char* flag_text(bool b) { return b ? "TRUE" : "FALSE"; }

// Takes n operands (deepest first into out) after the depth test; the
// message names the word, as its ERROR line must.
bool take(VM* vm, const char* underflow, int32_t n, Cell* out) {
  // dsp is the index of the top cell, so dsp + 1 is the depth. A failed test leaves the operands
  // in place.
  if (vm->dsp + 1 < n) {
    vm_fail(vm, "%s", underflow);
    return false;
  }
  // Pops come top first, so out is filled from its end: with 7 3 on the stack, out[0] is 7 and
  // out[1] is 3.
  for (int32_t i = n - 1; i >= 0; i--) out[i] = vm_pop(vm);
  return true;
}

// Bitwise, so two nonzero numbers can still give false: 4 AND 2 is 0. Only well-formed flags
// combine as logic.
void w_and(VM* vm) {
  Cell v[2];
  if (!take(vm, "AND: Stack underflow", 2, v)) return;
  vm_push(vm, v[0] & v[1]);
  VM_TRACE("AND: %lld AND %lld = %lld", v[0], v[1], v[0] & v[1]);
}

void w_or(VM* vm) {
  Cell v[2];
  if (!take(vm, "OR: Stack underflow", 2, v)) return;
  vm_push(vm, v[0] | v[1]);
  VM_TRACE("OR: %lld OR %lld = %lld", v[0], v[1], v[0] | v[1]);
}

void w_xor(VM* vm) {
  Cell v[2];
  if (!take(vm, "XOR: Stack underflow", 2, v)) return;
  vm_push(vm, v[0] ^ v[1]);
  VM_TRACE("XOR: %lld XOR %lld = %lld", v[0], v[1], v[0] ^ v[1]);
}

// Any nonzero cell counts as true here: 5 NOT gives 0, while 5 INVERT gives -6.
void w_not(VM* vm) {
  Cell x;
  if (!take(vm, "NOT: Stack underflow", 1, &x)) return;
  vm_push(vm, flag(x == 0));
  VM_TRACE("NOT: %lld -> %lld", x, flag(x == 0));
}

void w_invert(VM* vm) {
  Cell x;
  if (!take(vm, "INVERT: Stack underflow", 1, &x)) return;
  vm_push(vm, ~x);
}

void w_lshift(VM* vm) {
  Cell v[2];
  if (!take(vm, "LSHIFT: Stack underflow", 2, v)) return;
  UCell x = static_cast<UCell>(v[0]);
  UCell u = static_cast<UCell>(v[1]);
  // As an unsigned value a negative count is huge (-1 becomes 2^64 - 1), so this one test refuses
  // it too. The test must come before the shift, because C++ leaves a 64-bit shift by 64 or more
  // undefined.
  if (u >= 64) return vm_fail(vm, "LSHIFT: shift count %llu out of range", u);
  Cell r = static_cast<Cell>(x << u);
  vm_push(vm, r);
  VM_TRACE("LSHIFT: %llu << %llu = %lld", x, u, r);
}

void w_rshift(VM* vm) {
  Cell v[2];
  if (!take(vm, "RSHIFT: Stack underflow", 2, v)) return;
  UCell x = static_cast<UCell>(v[0]);
  UCell u = static_cast<UCell>(v[1]);
  if (u >= 64) return vm_fail(vm, "RSHIFT: shift count %llu out of range", u);
  // x is unsigned, so zeros enter from the top and the sign is not kept: -1 shifted right by 1
  // gives 2^63 - 1, not -1.
  Cell r = static_cast<Cell>(x >> u);
  vm_push(vm, r);
  VM_TRACE("RSHIFT: %llu >> %llu = %lld", x, u, r);
}

void w_zero_equal(VM* vm) {
  Cell n;
  if (!take(vm, "0=: Stack underflow", 1, &n)) return;
  vm_push(vm, flag(n == 0));
  VM_TRACE("0=: %lld = 0? %s", n, flag_text(n == 0));
}

void w_zero_less(VM* vm) {
  Cell n;
  if (!take(vm, "0<: Stack underflow", 1, &n)) return;
  vm_push(vm, flag(n < 0));
  VM_TRACE("0<: %lld < 0? %s", n, flag_text(n < 0));
}

void w_zero_greater(VM* vm) {
  Cell n;
  if (!take(vm, "0>: Stack underflow", 1, &n)) return;
  vm_push(vm, flag(n > 0));
  VM_TRACE("0>: %lld > 0? %s", n, flag_text(n > 0));
}

// Turns any nonzero cell into a proper -1 flag, which makes a plain number fit for AND and INVERT:
// 4 becomes -1.
void w_zero_not_equal(VM* vm) {
  Cell n;
  if (!take(vm, "0<>: stack underflow", 1, &n)) return;
  vm_push(vm, flag(n != 0));
}

// The two-operand comparisons: each row its ERROR and DEBUG line.
enum Compare { EQ, NE, LT, GT, GE, LE, ULT, UGT };
struct CompareWord {
  const char* underflow;
  const char* trace;
};
// Indexed by the Compare value, so the rows must stay in the order of the enum. A new comparison
// needs its enumerator, its row here and its case in compare.
constexpr CompareWord kCompare[] = {
    {"=: Stack underflow", "=: %lld = %lld? %s"},       {"<>: Stack underflow", "<>: %lld <> %lld? %s"},
    {"<: Stack underflow", "<: %lld < %lld? %s"},       {">: Stack underflow", ">: %lld > %lld? %s"},
    {">=: Stack underflow", ">=: %lld >= %lld? %s"},    {"<=: Stack underflow", "<=: %lld <= %lld? %s"},
    {"U<: Stack underflow", "U<: %llu U< %llu? %s"},    {"U>: Stack underflow", "U>: %llu U> %llu? %s"},
};

// The shared body of the eight comparison words: c picks both the messages and the test. v[0] is
// the deeper operand and so the left side: 3 5 < tests 3 < 5.
void compare(VM* vm, Compare c) {
  Cell v[2];
  if (!take(vm, kCompare[c].underflow, 2, v)) return;
  // The same bits read as unsigned, for U< and U> only. With -1 and 1 on the stack, < gives true
  // but U< gives false, since -1 reads as 2^64 - 1.
  UCell a = static_cast<UCell>(v[0]);
  UCell b = static_cast<UCell>(v[1]);
  bool r = false;
  switch (c) {
    case EQ: r = v[0] == v[1]; break;
    case NE: r = v[0] != v[1]; break;
    case LT: r = v[0] < v[1]; break;
    case GT: r = v[0] > v[1]; break;
    case GE: r = v[0] >= v[1]; break;
    case LE: r = v[0] <= v[1]; break;
    case ULT: r = a < b; break;
    case UGT: r = a > b; break;
  }
  vm_push(vm, flag(r));
  // The two unsigned rows print with %llu, so -1 shows there as 18446744073709551615.
  VM_TRACE(kCompare[c].trace, v[0], v[1], flag_text(r));
}
void w_equal(VM* vm) { compare(vm, EQ); }
void w_not_equal(VM* vm) { compare(vm, NE); }
void w_less(VM* vm) { compare(vm, LT); }
void w_greater(VM* vm) { compare(vm, GT); }
void w_greater_equal(VM* vm) { compare(vm, GE); }
void w_less_equal(VM* vm) { compare(vm, LE); }
void w_u_less(VM* vm) { compare(vm, ULT); }
void w_u_greater(VM* vm) { compare(vm, UGT); }

void w_within(VM* vm) {
  Cell v[3];  // n lo hi
  if (!take(vm, "WITHIN: Stack underflow", 3, v)) return;
  // The low bound is included and the high bound is not: with bounds 1 and 5, 1 passes and 5
  // fails. The comparisons are signed and do not wrap, so no n passes when lo is equal to or above
  // hi.
  bool r = v[1] <= v[0] && v[0] < v[2];
  vm_push(vm, flag(r));
  VM_TRACE("WITHIN: %lld <= %lld < %lld? %s", v[1], v[0], v[2], flag_text(r));
}

void w_true(VM* vm) {
  // Nothing is taken first, so unlike the operators this push needs a free cell.
  vm_push(vm, -1);
  VM_TRACE("TRUE: Pushed -1");
}

void w_false(VM* vm) {
  vm_push(vm, 0);
  VM_TRACE("FALSE: Pushed 0");
}

}  // namespace

// Words registered inline pass an INNER_ code beside their handler. LSHIFT, RSHIFT and WITHIN have
// the handler alone.
void register_logical_words(VM* vm) {
  vm_register_inline(vm, "AND", w_and, INNER_AND);
  vm_register_inline(vm, "OR", w_or, INNER_OR);
  vm_register_inline(vm, "XOR", w_xor, INNER_XOR);
  // Shares its code with 0=, as both test for zero; the two handlers differ only in the name their
  // messages carry.
  vm_register_inline(vm, "NOT", w_not, INNER_ZERO_EQ);
  vm_register_inline(vm, "INVERT", w_invert, INNER_INVERT);
  vm_register_word(vm, "LSHIFT", w_lshift);
  vm_register_word(vm, "RSHIFT", w_rshift);
  vm_register_inline(vm, "0=", w_zero_equal, INNER_ZERO_EQ);
  vm_register_inline(vm, "0<", w_zero_less, INNER_ZERO_LT);
  vm_register_inline(vm, "0>", w_zero_greater, INNER_ZERO_GT);
  vm_register_inline(vm, "0<>", w_zero_not_equal, INNER_ZERO_NE);
  vm_register_inline(vm, "=", w_equal, INNER_EQ);
  vm_register_inline(vm, "<>", w_not_equal, INNER_NE);
  vm_register_inline(vm, "<", w_less, INNER_LT);
  vm_register_inline(vm, ">", w_greater, INNER_GT);
  vm_register_inline(vm, ">=", w_greater_equal, INNER_GE);
  vm_register_inline(vm, "<=", w_less_equal, INNER_LE);
  vm_register_inline(vm, "U<", w_u_less, INNER_ULT);
  vm_register_inline(vm, "U>", w_u_greater, INNER_UGT);
  vm_register_word(vm, "WITHIN", w_within);
  vm_register_inline(vm, "TRUE", w_true, INNER_TRUE);
  vm_register_inline(vm, "FALSE", w_false, INNER_FALSE);
}
