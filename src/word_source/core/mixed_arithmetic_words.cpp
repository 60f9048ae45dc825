// The mixed arithmetic word set: M+ M- M* M/MOD, and MOD /MOD */ */MOD again.
//
// Every failure here sets the error flag only: no line is logged. Two orders
// of double cells meet in this set: M* leaves its 128-bit product low cell
// below, high cell on top (the order of S>D and the D-words); M+, M- and
// M/MOD take the high cell below and the low cell on top (the order of the
// number-output words). M+ and M- find their carry by comparing the low cells
// as signed numbers. The second MOD /MOD */ */MOD are registered after the
// arithmetic set's, so these silent entries are the ones names find.
#include "cell_division.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

// Takes n operands (deepest first into out); fails silently when fewer are there.
bool take(VM* vm, int32_t n, Cell* out) {
  if (vm->dsp + 1 < n) {
    vm_set_error(vm);
    return false;
  }
  for (int32_t i = n - 1; i >= 0; i--) out[i] = vm_pop(vm);
  return true;
}

bool take_division(VM* vm, int32_t n, Cell* out) {
  if (!take(vm, n, out)) return false;
  if (out[n - 1] != 0) return true;
  vm_set_error(vm);
  return false;
}

void w_m_plus(VM* vm) {
  Cell v[3];  // hi lo n
  if (!take(vm, 3, v)) return;
  Cell lo = static_cast<Cell>(static_cast<UCell>(v[1]) + static_cast<UCell>(v[2]));
  Cell hi = v[0];
  if (v[2] > 0 && lo < v[1]) hi = static_cast<Cell>(static_cast<UCell>(hi) + 1);
  if (v[2] < 0 && lo > v[1]) hi = static_cast<Cell>(static_cast<UCell>(hi) - 1);
  vm_push(vm, hi);
  vm_push(vm, lo);
}

void w_m_minus(VM* vm) {
  Cell v[3];  // hi lo n
  if (!take(vm, 3, v)) return;
  Cell lo = static_cast<Cell>(static_cast<UCell>(v[1]) - static_cast<UCell>(v[2]));
  Cell hi = v[0];
  if (v[2] > 0 && lo > v[1]) hi = static_cast<Cell>(static_cast<UCell>(hi) - 1);
  if (v[2] < 0 && lo < v[1]) hi = static_cast<Cell>(static_cast<UCell>(hi) + 1);
  vm_push(vm, hi);
  vm_push(vm, lo);
}

void w_m_star(VM* vm) {
  Cell v[2];
  if (!take(vm, 2, v)) return;
  __int128 p = static_cast<__int128>(v[0]) * v[1];
  vm_push(vm, static_cast<Cell>(static_cast<UCell>(p)));
  vm_push(vm, static_cast<Cell>(static_cast<UCell>(static_cast<unsigned __int128>(p) >> 64)));
}

// ( hi lo n -- r q ): the signed 128-bit dividend hi x 2^64 + lo (lo
// unsigned) over n by restoring long division of the magnitudes. The
// remainder takes the dividend's sign; a quotient wider than 64 bits keeps
// its low 64 bits.
void w_m_slash_mod(VM* vm) {
  Cell v[3];
  if (!take_division(vm, 3, v)) return;
  UCell hi = static_cast<UCell>(v[0]);
  UCell lo = static_cast<UCell>(v[1]);
  bool negative = v[0] < 0;
  if (negative) {
    hi = ~hi + (lo == 0 ? 1 : 0);
    lo = 0 - lo;
  }
  UCell divisor = v[2] < 0 ? 0 - static_cast<UCell>(v[2]) : static_cast<UCell>(v[2]);
  // The divisor is at most 2^63, so the shifted remainder always fits a cell.
  UCell rem = 0;
  UCell quot = 0;
  for (int32_t bit = 127; bit >= 0; bit--) {
    UCell next = bit >= 64 ? (hi >> (bit - 64)) & 1 : (lo >> bit) & 1;
    rem = (rem << 1) | next;
    quot <<= 1;
    if (rem >= divisor) {
      rem -= divisor;
      quot |= 1;
    }
  }
  if (negative) rem = 0 - rem;
  if (negative != (v[2] < 0)) quot = 0 - quot;
  vm_push(vm, static_cast<Cell>(rem));
  vm_push(vm, static_cast<Cell>(quot));
}

void w_mod(VM* vm) {
  Cell v[2];
  if (!take_division(vm, 2, v)) return;
  vm_push(vm, cell_divide(v[0], v[1]).remainder);
}

void w_div_mod(VM* vm) {
  Cell v[2];
  if (!take_division(vm, 2, v)) return;
  CellQuotient d = cell_divide(v[0], v[1]);
  vm_push(vm, d.remainder);
  vm_push(vm, d.quotient);
}

void w_star_slash(VM* vm) {
  Cell v[3];
  if (!take_division(vm, 3, v)) return;
  vm_push(vm, cell_divide(cell_wrap_mul(v[0], v[1]), v[2]).quotient);
}

void w_star_slash_mod(VM* vm) {
  Cell v[3];
  if (!take_division(vm, 3, v)) return;
  CellQuotient d = cell_divide(cell_wrap_mul(v[0], v[1]), v[2]);
  vm_push(vm, d.remainder);
  vm_push(vm, d.quotient);
}

}  // namespace

void register_mixed_arithmetic_words(VM* vm) {
  vm_register_word(vm, "M+", w_m_plus);
  vm_register_word(vm, "M-", w_m_minus);
  vm_register_word(vm, "M*", w_m_star);
  vm_register_word(vm, "M/MOD", w_m_slash_mod);
  vm_register_word(vm, "MOD", w_mod);
  vm_register_word(vm, "/MOD", w_div_mod);
  vm_register_word(vm, "*/", w_star_slash);
  vm_register_word(vm, "*/MOD", w_star_slash_mod);
}
