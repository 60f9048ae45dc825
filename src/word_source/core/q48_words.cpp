// The Q48.16 word set: Q.+ Q.- Q.* Q./ Q.ABS Q.NEG Q.LOG Q.EXP Q.SQRT Q.SIN
// Q.COS Q.FROM-INT Q.TO-INT Q.1 Q.0 Q.SCALE Q.= Q.< Q.> Q.0= Q.MAX Q.MIN
// Q.PRINT.
//
// A Q48.16 value is one cell holding the number times 65536. Sums,
// differences, negation, comparisons and the conversion to an integer read
// cells as signed; multiply, divide and the functions are the kernel's
// (drevalcore/q48.h). The words do no depth test of their own: a missing
// operand is vm_pop's underflow (its line, the error flag, and 0), and the
// word still leaves the result computed with that 0.
#include "drevalcore/console/console.h"
#include "drevalcore/math/q48.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

Cell q48_pop(VM* vm) { return vm_pop(vm); }
void q48_push(VM* vm, Cell q) { vm_push(vm, q); }
UCell u(Cell q) { return static_cast<UCell>(q); }
Cell c(UCell q) { return static_cast<Cell>(q); }

// Takes q1 (deeper) and q2 (top).
struct Pair {
  Cell q1;
  Cell q2;
};
Pair pop_pair(VM* vm) {
  Cell q2 = q48_pop(vm);
  Cell q1 = q48_pop(vm);
  return {q1, q2};
}

void w_add(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, c(u(p.q1) + u(p.q2)));
}
void w_sub(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, c(u(p.q1) - u(p.q2)));
}
void w_mul(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, c(q48_mul(u(p.q1), u(p.q2))));
}
void w_div(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, p.q2 == 0 ? 0 : c(q48_div(u(p.q1), u(p.q2))));
}
void w_abs(VM* vm) {
  Cell q = q48_pop(vm);
  q48_push(vm, q < 0 ? c(0 - u(q)) : q);
}
void w_neg(VM* vm) { q48_push(vm, c(0 - u(q48_pop(vm)))); }
void w_log(VM* vm) { q48_push(vm, c(q48_ln(u(q48_pop(vm))))); }
void w_exp(VM* vm) { q48_push(vm, c(q48_exp(u(q48_pop(vm))))); }
void w_sqrt(VM* vm) { q48_push(vm, c(q48_sqrt(u(q48_pop(vm))))); }
void w_sin(VM* vm) { q48_push(vm, q48_sin(q48_pop(vm))); }
void w_cos(VM* vm) { q48_push(vm, q48_cos(q48_pop(vm))); }
void w_from_int(VM* vm) {
  Cell n = q48_pop(vm);
  q48_push(vm, n < 0 ? 0 : c(u(n) << 16));
}
void w_to_int(VM* vm) { q48_push(vm, q48_pop(vm) >> 16); }
void w_one(VM* vm) { q48_push(vm, c(Q48_ONE)); }
void w_scale(VM* vm) { q48_push(vm, c(Q48_ONE)); }
void w_zero(VM* vm) { q48_push(vm, 0); }

Cell flag(bool b) { return b ? -1 : 0; }
void w_equal(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, flag(p.q1 == p.q2));
}
void w_less(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, flag(p.q1 < p.q2));
}
void w_greater(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, flag(p.q1 > p.q2));
}
void w_zero_equal(VM* vm) { q48_push(vm, flag(q48_pop(vm) == 0)); }
void w_max(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, p.q1 > p.q2 ? p.q1 : p.q2);
}
void w_min(VM* vm) {
  Pair p = pop_pair(vm);
  q48_push(vm, p.q1 < p.q2 ? p.q1 : p.q2);
}

// Integer part from the low 32 bits (so parts of 2^32 and more wrap), five
// truncated fraction digits, a space; negative values print as the unsigned
// number their bits read as.
void w_print(VM* vm) {
  UCell q = u(q48_pop(vm));
  uint32_t whole = static_cast<uint32_t>(q & 0xFFFFFFFFu) >> 16;
  uint32_t fraction = static_cast<uint32_t>((q & 0xFFFF) * 100000 / 65536);
  char buf[32];
  rt::snprintf(buf, sizeof buf, "%lu.%05u ", whole, fraction);
  console_print(buf);
}

}  // namespace

void register_q48_words(VM* vm) {
  vm_register_word(vm, "Q.+", w_add);
  vm_register_word(vm, "Q.-", w_sub);
  vm_register_word(vm, "Q.*", w_mul);
  vm_register_word(vm, "Q./", w_div);
  vm_register_word(vm, "Q.ABS", w_abs);
  vm_register_word(vm, "Q.NEG", w_neg);
  vm_register_word(vm, "Q.LOG", w_log);
  vm_register_word(vm, "Q.EXP", w_exp);
  vm_register_word(vm, "Q.SQRT", w_sqrt);
  vm_register_word(vm, "Q.SIN", w_sin);
  vm_register_word(vm, "Q.COS", w_cos);
  vm_register_word(vm, "Q.FROM-INT", w_from_int);
  vm_register_word(vm, "Q.TO-INT", w_to_int);
  vm_register_word(vm, "Q.1", w_one);
  vm_register_word(vm, "Q.0", w_zero);
  vm_register_word(vm, "Q.SCALE", w_scale);
  vm_register_word(vm, "Q.=", w_equal);
  vm_register_word(vm, "Q.<", w_less);
  vm_register_word(vm, "Q.>", w_greater);
  vm_register_word(vm, "Q.0=", w_zero_equal);
  vm_register_word(vm, "Q.MAX", w_max);
  vm_register_word(vm, "Q.MIN", w_min);
  vm_register_word(vm, "Q.PRINT", w_print);
}
