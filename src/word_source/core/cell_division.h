// Cell division shared by the arithmetic and mixed arithmetic word sets.
//
// Division truncates toward zero and the remainder takes the dividend's sign
// (-7 2 leaves remainder -1, quotient -3). The most negative cell divided by
// -1 wraps to itself with remainder 0 instead of trapping. The divisor must
// not be 0: callers test it first.
#pragma once

#include "drevalcore/rt/types.h"

struct CellQuotient {
  Cell quotient;
  Cell remainder;
};

inline CellQuotient cell_divide(Cell dividend, Cell divisor) {
  if (divisor == -1) return {static_cast<Cell>(0 - static_cast<UCell>(dividend)), 0};
  return {dividend / divisor, dividend % divisor};
}

// The low 64 bits of a product, wrapping without a report.
inline Cell cell_wrap_mul(Cell a, Cell b) {
  return static_cast<Cell>(static_cast<UCell>(a) * static_cast<UCell>(b));
}
