// The double-cell word set: S>D D+ D- DNEGATE DABS DMAX DMIN D< D= 2DROP 2DUP
// 2SWAP 2OVER 2ROT 2>R 2R> 2R@ D0= D0< D2* D2/.
//
// A double is two cells, the low cell below and the high cell on top
// ( lo hi ): the value hi x 2^64 + lo, hi signed and lo unsigned. Failures set
// the error flag only. The depth test comes before anything is taken and
// results that need more room than the operands left are refused before
// anything changes (with vm_push's "Stack overflow" line); 2>R is the one
// word that takes its operands before it finds no room. The return-stack pair
// words keep a running body's saved IP on top and work below it.
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

struct Double {
  UCell lo;
  Cell hi;
};

bool has(VM* vm, int32_t n) {
  if (vm->dsp + 1 >= n) return true;
  vm_set_error(vm);
  return false;
}

// Room for n more data cells; reported as vm_push reports a full stack.
bool room(VM* vm, int32_t n) {
  if (vm->dsp + n <= VM_STACK_CELLS - 1) return true;
  vm_fail(vm, "Stack overflow");
  return false;
}

// The double whose high cell is at index top (its low cell just below).
Double at(const VM* vm, int32_t top) { return {static_cast<UCell>(vm->ds[top - 1]), vm->ds[top]}; }

// Leaves a result through vm_push, low cell first.
void push_double(VM* vm, Double d) {
  vm_push(vm, static_cast<Cell>(d.lo));
  vm_push(vm, d.hi);
}

// -1, 0 or 1: high cells signed, then low cells unsigned.
int32_t double_compare(Double a, Double b) {
  if (a.hi != b.hi) return a.hi < b.hi ? -1 : 1;
  if (a.lo != b.lo) return a.lo < b.lo ? -1 : 1;
  return 0;
}

Double negate(Double d) {
  return {0 - d.lo, static_cast<Cell>(~static_cast<UCell>(d.hi) + (d.lo == 0 ? 1 : 0))};
}

void w_s_to_d(VM* vm) {
  if (!has(vm, 1) || !room(vm, 1)) return;
  Cell n = vm_pop(vm);
  vm_push(vm, n);
  vm_push(vm, n < 0 ? -1 : 0);
}

void w_d_plus(VM* vm) {
  if (!has(vm, 4)) return;
  Double a = at(vm, vm->dsp - 2);
  Double b = at(vm, vm->dsp);
  UCell lo = a.lo + b.lo;
  UCell carry = lo < b.lo ? 1 : 0;
  vm->dsp -= 4;
  push_double(vm, {lo, static_cast<Cell>(static_cast<UCell>(a.hi) + static_cast<UCell>(b.hi) + carry)});
}

void w_d_minus(VM* vm) {
  if (!has(vm, 4)) return;
  Double a = at(vm, vm->dsp - 2);
  Double b = at(vm, vm->dsp);
  UCell borrow = a.lo < b.lo ? 1 : 0;
  vm->dsp -= 4;
  push_double(vm, {a.lo - b.lo, static_cast<Cell>(static_cast<UCell>(a.hi) - static_cast<UCell>(b.hi) - borrow)});
}

void w_dnegate(VM* vm) {
  if (!has(vm, 2)) return;
  Double d = at(vm, vm->dsp);
  vm->dsp -= 2;
  push_double(vm, negate(d));
}

void w_dabs(VM* vm) {
  if (!has(vm, 2)) return;
  Double d = at(vm, vm->dsp);
  vm->dsp -= 2;
  push_double(vm, d.hi < 0 ? negate(d) : d);
}

// DMAX and DMIN: keep d1 unless d2 wins; d1 when equal.
void pick_double(VM* vm, int32_t d2_wins_when) {
  if (!has(vm, 4)) return;
  Double a = at(vm, vm->dsp - 2);
  Double b = at(vm, vm->dsp);
  vm->dsp -= 4;
  push_double(vm, double_compare(b, a) == d2_wins_when ? b : a);
}
void w_dmax(VM* vm) { pick_double(vm, 1); }
void w_dmin(VM* vm) { pick_double(vm, -1); }

void w_d_less(VM* vm) {
  if (!has(vm, 4)) return;
  bool r = double_compare(at(vm, vm->dsp - 2), at(vm, vm->dsp)) < 0;
  vm->dsp -= 4;
  vm_push(vm, r ? -1 : 0);
}

void w_d_equal(VM* vm) {
  if (!has(vm, 4)) return;
  bool r = double_compare(at(vm, vm->dsp - 2), at(vm, vm->dsp)) == 0;
  vm->dsp -= 4;
  vm_push(vm, r ? -1 : 0);
}

void w_two_drop(VM* vm) {
  if (has(vm, 2)) vm->dsp -= 2;
}

void w_two_dup(VM* vm) {
  if (!has(vm, 2) || !room(vm, 2)) return;
  Cell x1 = vm->ds[vm->dsp - 1];
  Cell x2 = vm->ds[vm->dsp];
  vm_push(vm, x1);
  vm_push(vm, x2);
}

void w_two_swap(VM* vm) {
  if (!has(vm, 4)) return;
  Cell* s = &vm->ds[vm->dsp - 3];
  Cell x1 = s[0], x2 = s[1];
  s[0] = s[2];
  s[1] = s[3];
  s[2] = x1;
  s[3] = x2;
}

void w_two_over(VM* vm) {
  if (!has(vm, 4) || !room(vm, 2)) return;
  Cell x1 = vm->ds[vm->dsp - 3];
  Cell x2 = vm->ds[vm->dsp - 2];
  vm_push(vm, x1);
  vm_push(vm, x2);
}

void w_two_rot(VM* vm) {
  if (!has(vm, 6)) return;
  Cell* s = &vm->ds[vm->dsp - 5];
  Cell x1 = s[0], x2 = s[1];
  for (int32_t i = 0; i < 4; i++) s[i] = s[i + 2];
  s[4] = x1;
  s[5] = x2;
}

// Return cells a pair needs besides the saved IP of a running body.
int32_t saved_ip_cells(const VM* vm) { return vm->colon_depth > 0 ? 1 : 0; }

void w_two_to_r(VM* vm) {
  if (!has(vm, 2)) return;
  UCell x2 = static_cast<UCell>(vm_pop(vm));
  UCell x1 = static_cast<UCell>(vm_pop(vm));
  if (vm->rsp > VM_STACK_CELLS - 3) return vm_set_error(vm);
  if (vm->colon_depth > 0 && vm->rsp >= 0) {
    UCell ip = vm->rs[vm->rsp];
    vm->rs[vm->rsp] = x1;
    vm->rs[vm->rsp + 1] = x2;
    vm->rs[vm->rsp + 2] = ip;
  } else {
    vm->rs[vm->rsp + 1] = x1;
    vm->rs[vm->rsp + 2] = x2;
  }
  vm->rsp += 2;
}

// 2R> and 2R@: the pair under the saved IP (or on top at the prompt).
void pair_from_r(VM* vm, bool remove) {
  int32_t below = saved_ip_cells(vm);
  if (vm->rsp + 1 < 2 + below) return vm_set_error(vm);
  if (!room(vm, 2)) return;
  int32_t x2_at = vm->rsp - below;
  Cell x1 = static_cast<Cell>(vm->rs[x2_at - 1]);
  Cell x2 = static_cast<Cell>(vm->rs[x2_at]);
  if (remove) {
    if (below) vm->rs[vm->rsp - 2] = vm->rs[vm->rsp];
    vm->rsp -= 2;
  }
  vm_push(vm, x1);
  vm_push(vm, x2);
}
void w_two_r_from(VM* vm) { pair_from_r(vm, true); }
void w_two_r_fetch(VM* vm) { pair_from_r(vm, false); }

void w_d_zero_equal(VM* vm) {
  if (!has(vm, 2)) return;
  Double d = at(vm, vm->dsp);
  vm->dsp -= 2;
  vm_push(vm, d.lo == 0 && d.hi == 0 ? -1 : 0);
}

void w_d_zero_less(VM* vm) {
  if (!has(vm, 2)) return;
  Double d = at(vm, vm->dsp);
  vm->dsp -= 2;
  vm_push(vm, d.hi < 0 ? -1 : 0);
}

void w_d_two_star(VM* vm) {
  if (!has(vm, 2)) return;
  Double d = at(vm, vm->dsp);
  UCell hi = (static_cast<UCell>(d.hi) << 1) | (d.lo >> 63);
  vm->dsp -= 2;
  push_double(vm, {d.lo << 1, static_cast<Cell>(hi)});
}

void w_d_two_slash(VM* vm) {
  if (!has(vm, 2)) return;
  Double d = at(vm, vm->dsp);
  UCell lo = (d.lo >> 1) | (static_cast<UCell>(d.hi) << 63);
  vm->dsp -= 2;
  push_double(vm, {lo, d.hi >> 1});
}

}  // namespace

void register_double_words(VM* vm) {
  vm_register_word(vm, "S>D", w_s_to_d);
  vm_register_word(vm, "D+", w_d_plus);
  vm_register_word(vm, "D-", w_d_minus);
  vm_register_word(vm, "DNEGATE", w_dnegate);
  vm_register_word(vm, "DABS", w_dabs);
  vm_register_word(vm, "DMAX", w_dmax);
  vm_register_word(vm, "DMIN", w_dmin);
  vm_register_word(vm, "D<", w_d_less);
  vm_register_word(vm, "D=", w_d_equal);
  vm_register_word(vm, "2DROP", w_two_drop);
  vm_register_word(vm, "2DUP", w_two_dup);
  vm_register_word(vm, "2SWAP", w_two_swap);
  vm_register_word(vm, "2OVER", w_two_over);
  vm_register_word(vm, "2ROT", w_two_rot);
  vm_register_word(vm, "2>R", w_two_to_r);
  vm_register_word(vm, "2R>", w_two_r_from);
  vm_register_word(vm, "2R@", w_two_r_fetch);
  vm_register_word(vm, "D0=", w_d_zero_equal);
  vm_register_word(vm, "D0<", w_d_zero_less);
  vm_register_word(vm, "D2*", w_d_two_star);
  vm_register_word(vm, "D2/", w_d_two_slash);
}
