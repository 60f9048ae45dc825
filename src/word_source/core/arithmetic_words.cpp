// The arithmetic word set: + - * / MOD /MOD */ */MOD 1+ 1- 2+ 2- 2* 2/ ABS
// NEGATE MIN MAX.
//
// Cells are signed 64-bit numbers; sums, differences, products and shifts
// wrap modulo 2^64 without a report. Each word tests its depth before it takes
// anything and logs "<name>: Stack underflow" when the test fails. Divisions
// truncate toward zero (cell_division.h) and test the divisor after all
// operands were taken, so a division by zero consumes them. The mixed set
// registers MOD /MOD */ */MOD again later; those newer, silent entries are
// the ones names reach, these stay in the dictionary shadowed.
#include "cell_division.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

Cell wrap_add(Cell a, Cell b) { return static_cast<Cell>(static_cast<UCell>(a) + static_cast<UCell>(b)); }
Cell wrap_sub(Cell a, Cell b) { return static_cast<Cell>(static_cast<UCell>(a) - static_cast<UCell>(b)); }

// Takes n operands (deepest first into out) after the depth test.
bool take(VM* vm, const char* name, int32_t n, Cell* out) {
  if (vm->dsp + 1 < n) {
    vm_fail(vm, "%s: Stack underflow", name);
    return false;
  }
  for (int32_t i = n - 1; i >= 0; i--) out[i] = vm_pop(vm);
  return true;
}

// Takes the operands of a division and tests the divisor (the top one).
bool take_division(VM* vm, const char* name, int32_t n, Cell* out) {
  if (!take(vm, name, n, out)) return false;
  if (out[n - 1] != 0) return true;
  vm_fail(vm, "%s: Division by zero", name);
  return false;
}

void w_add(VM* vm) {
  Cell v[2];
  if (!take(vm, "+", 2, v)) return;
  Cell r = wrap_add(v[0], v[1]);
  vm_push(vm, r);
  VM_TRACE("+: %lld + %lld = %lld", v[0], v[1], r);
}

void w_sub(VM* vm) {
  Cell v[2];
  if (!take(vm, "-", 2, v)) return;
  Cell r = wrap_sub(v[0], v[1]);
  vm_push(vm, r);
  VM_TRACE("-: %lld - %lld = %lld", v[0], v[1], r);
}

void w_mul(VM* vm) {
  Cell v[2];
  if (!take(vm, "*", 2, v)) return;
  Cell r = cell_wrap_mul(v[0], v[1]);
  vm_push(vm, r);
  VM_TRACE("*: %lld * %lld = %lld", v[0], v[1], r);
}

void w_div(VM* vm) {
  Cell v[2];
  if (!take_division(vm, "/", 2, v)) return;
  Cell q = cell_divide(v[0], v[1]).quotient;
  vm_push(vm, q);
  VM_TRACE("/: %lld / %lld = %lld", v[0], v[1], q);
}

void w_mod(VM* vm) {
  Cell v[2];
  if (!take_division(vm, "MOD", 2, v)) return;
  Cell r = cell_divide(v[0], v[1]).remainder;
  vm_push(vm, r);
  VM_TRACE("MOD: %lld MOD %lld = %lld", v[0], v[1], r);
}

void w_div_mod(VM* vm) {
  Cell v[2];
  if (!take_division(vm, "/MOD", 2, v)) return;
  CellQuotient d = cell_divide(v[0], v[1]);
  vm_push(vm, d.remainder);
  vm_push(vm, d.quotient);
  VM_TRACE("/MOD: %lld /MOD %lld = %lld remainder %lld", v[0], v[1], d.quotient, d.remainder);
}

void w_star_slash(VM* vm) {
  Cell v[3];
  if (!take_division(vm, "*/", 3, v)) return;
  Cell q = cell_divide(cell_wrap_mul(v[0], v[1]), v[2]).quotient;
  vm_push(vm, q);
  VM_TRACE("*/: %lld * %lld / %lld = %lld", v[0], v[1], v[2], q);
}

void w_star_slash_mod(VM* vm) {
  Cell v[3];
  if (!take_division(vm, "*/MOD", 3, v)) return;
  CellQuotient d = cell_divide(cell_wrap_mul(v[0], v[1]), v[2]);
  vm_push(vm, d.remainder);
  vm_push(vm, d.quotient);
}

// 1+ 1- 2+ 2-: one operand and a constant step.
void step(VM* vm, const char* name, Cell delta, const char* trace) {
  Cell n;
  if (!take(vm, name, 1, &n)) return;
  Cell r = wrap_add(n, delta);
  vm_push(vm, r);
  VM_TRACE(trace, n, r);
}
void w_one_plus(VM* vm) { step(vm, "1+", 1, "1+: %lld + 1 = %lld"); }
void w_one_minus(VM* vm) { step(vm, "1-", -1, "1-: %lld - 1 = %lld"); }
void w_two_plus(VM* vm) { step(vm, "2+", 2, "2+: %lld + 2 = %lld"); }
void w_two_minus(VM* vm) { step(vm, "2-", -2, "2-: %lld - 2 = %lld"); }

void w_two_star(VM* vm) {
  Cell n;
  if (!take(vm, "2*", 1, &n)) return;
  Cell r = static_cast<Cell>(static_cast<UCell>(n) << 1);
  vm_push(vm, r);
  VM_TRACE("2*: %lld * 2 = %lld", n, r);
}

void w_two_slash(VM* vm) {
  Cell n;
  if (!take(vm, "2/", 1, &n)) return;
  Cell r = n >> 1;  // arithmetic: -3 gives -2
  vm_push(vm, r);
  VM_TRACE("2/: %lld / 2 = %lld", n, r);
}

void w_abs(VM* vm) {
  Cell n;
  if (!take(vm, "ABS", 1, &n)) return;
  Cell r = n < 0 ? wrap_sub(0, n) : n;  // the most negative cell stays as it is
  vm_push(vm, r);
  VM_TRACE("ABS: |%lld| = %lld", n, r);
}

void w_negate(VM* vm) {
  Cell n;
  if (!take(vm, "NEGATE", 1, &n)) return;
  Cell r = wrap_sub(0, n);
  vm_push(vm, r);
  VM_TRACE("NEGATE: -%lld = %lld", n, r);
}

void w_min(VM* vm) {
  Cell v[2];
  if (!take(vm, "MIN", 2, v)) return;
  Cell r = v[0] < v[1] ? v[0] : v[1];
  vm_push(vm, r);
  VM_TRACE("MIN: min(%lld, %lld) = %lld", v[0], v[1], r);
}

void w_max(VM* vm) {
  Cell v[2];
  if (!take(vm, "MAX", 2, v)) return;
  Cell r = v[0] > v[1] ? v[0] : v[1];
  vm_push(vm, r);
  VM_TRACE("MAX: max(%lld, %lld) = %lld", v[0], v[1], r);
}

}  // namespace

void register_arithmetic_words(VM* vm) {
  log_message(LOG_INFO, "Registering FORTH-79 arithmetic words...");
  vm_register_inline(vm, "+", w_add, INNER_ADD);
  vm_register_inline(vm, "-", w_sub, INNER_SUB);
  vm_register_inline(vm, "*", w_mul, INNER_MUL);
  vm_register_word(vm, "/", w_div);
  vm_register_word(vm, "MOD", w_mod);
  vm_register_word(vm, "/MOD", w_div_mod);
  vm_register_word(vm, "*/", w_star_slash);
  vm_register_word(vm, "*/MOD", w_star_slash_mod);
  vm_register_inline(vm, "1+", w_one_plus, INNER_ONE_PLUS);
  vm_register_inline(vm, "1-", w_one_minus, INNER_ONE_MINUS);
  vm_register_inline(vm, "2+", w_two_plus, INNER_TWO_PLUS);
  vm_register_inline(vm, "2-", w_two_minus, INNER_TWO_MINUS);
  vm_register_inline(vm, "2*", w_two_star, INNER_TWO_STAR);
  vm_register_inline(vm, "2/", w_two_slash, INNER_TWO_SLASH);
  vm_register_inline(vm, "ABS", w_abs, INNER_ABS);
  vm_register_inline(vm, "NEGATE", w_negate, INNER_NEGATE);
  vm_register_inline(vm, "MIN", w_min, INNER_MIN);
  vm_register_inline(vm, "MAX", w_max, INNER_MAX);
}
