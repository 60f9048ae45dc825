// Q48.16 operations. The series and Newton loops keep their fixed bounds so
// every call has a bounded cost; the constants are raw Q48.16 values.
#include "drevalcore/math/q48.h"

namespace {

constexpr uint64_t Q48_LIMIT = 0x1000000000000ull;  // 2^48: the largest dividend is below this
constexpr uint64_t EXP_MAX = 0xFFFFF;
constexpr uint64_t EXP_TERM_STOP = 50;
constexpr uint64_t LN_STOP = 100;
constexpr uint64_t SQRT_STOP = 10;
constexpr uint64_t TRIG_TERM_STOP = 10;

uint64_t abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// Floor of the square root of x * 2^16, bit by bit; the root is below 2^40.
uint64_t sqrt_wide(uint64_t x) {
  unsigned __int128 n = static_cast<unsigned __int128>(x) << 16;
  uint64_t r = 0;
  for (int b = 40; b >= 0; b--) {
    uint64_t c = r | (1ull << b);
    if (static_cast<unsigned __int128>(c) * c <= n) r = c;
  }
  return r;
}

}  // namespace

uint64_t q48_mul(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(p >> 16);
}

uint64_t q48_div(uint64_t a, uint64_t b) {
  if (b == 0) return 0;
  if (a >= Q48_LIMIT) return Q48_SATURATED;
  return (a << 16) / b;
}

uint64_t q48_exp(uint64_t x) {
  if (x == 0) return Q48_ONE;
  if (x > EXP_MAX) return Q48_SATURATED;
  uint64_t sum = Q48_ONE + x;
  uint64_t term = x;
  for (uint64_t n = 2; n <= 10; n++) {
    term = q48_div(q48_mul(term, x), n * Q48_ONE);
    sum += term;
    if (term < EXP_TERM_STOP) break;
  }
  return sum;
}

uint64_t q48_ln(uint64_t x) {
  if (x == 0 || x == Q48_ONE) return 0;
  // Bring x into [1.0, 2.0) as m * 2^k.
  int64_t k = 0;
  uint64_t m = x;
  if (m >= 2 * Q48_ONE) {
    while (m > 2 * Q48_ONE - 1) {
      m >>= 1;
      k++;
    }
  } else if (m < Q48_ONE) {
    while (m < Q48_ONE) {
      m <<= 1;
      k--;
    }
  }
  uint64_t y = m > Q48_ONE ? m - Q48_ONE : 0;
  for (int round = 0; round < 6; round++) {
    uint64_t c = q48_exp(y);
    if (c == 0) break;
    if (c < m) {
      y += q48_div(m - c, c);
    } else if (c > m) {
      uint64_t d = q48_div(c - m, c);
      y = d < y ? y - d : 0;
    }
    if (abs_diff(m, c) < LN_STOP) break;
  }
  if (k > 0) return y + q48_mul(static_cast<uint64_t>(k) * Q48_ONE, Q48_LN2);
  if (k == 0) return y;
  uint64_t down = magnitude(k) * Q48_LN2;
  return y > down ? y - down : 0;
}

uint64_t q48_sqrt(uint64_t x) {
  if (x == 0) return 0;
  if (x == Q48_ONE) return Q48_ONE;
  if (x >= Q48_LIMIT) return sqrt_wide(x);
  // Newton's method from x/2 + 0.25. Its start lies far above the root for
  // large x, and eight rounds then end far from it (about 2120 for the root of
  // 1,000,000): when the rounds run out the exact root is returned instead.
  uint64_t y = x / 2 + 0x4000;
  for (int round = 0; round < 8; round++) {
    uint64_t next = (y + q48_div(x, y)) >> 1;
    if (abs_diff(y, next) < SQRT_STOP) return y;
    y = next;
  }
  return sqrt_wide(x);
}

int64_t q48_reduce_angle(int64_t a) {
  int64_t r = a % Q48_TWO_PI;
  while (r > Q48_PI) r -= Q48_TWO_PI;
  while (r < -Q48_PI) r += Q48_TWO_PI;
  return r;
}

int64_t q48_sin(int64_t a) {
  int64_t r = q48_reduce_angle(a);
  uint64_t t = magnitude(r);
  uint64_t t2 = q48_mul(t, t);
  int64_t sum = static_cast<int64_t>(t);
  uint64_t term = t;
  for (uint64_t n = 3; n <= 11; n += 2) {
    term = q48_div(q48_mul(term, t2), n * (n - 1) * Q48_ONE);
    // n = 3, 7, 11 subtract; n = 5, 9 add.
    if (n % 4 == 3)
      sum -= static_cast<int64_t>(term);
    else
      sum += static_cast<int64_t>(term);
    if (term < TRIG_TERM_STOP) break;
  }
  return r < 0 ? -sum : sum;
}

int64_t q48_cos(int64_t a) {
  uint64_t t = magnitude(q48_reduce_angle(a));
  uint64_t t2 = q48_mul(t, t);
  int64_t sum = static_cast<int64_t>(Q48_ONE);
  uint64_t term = Q48_ONE;
  for (uint64_t n = 2; n <= 10; n += 2) {
    term = q48_div(q48_mul(term, t2), n * (n - 1) * Q48_ONE);
    // n = 2, 6, 10 subtract; n = 4, 8 add.
    if (n % 4 == 2)
      sum -= static_cast<int64_t>(term);
    else
      sum += static_cast<int64_t>(term);
    if (term < TRIG_TERM_STOP) break;
  }
  return sum;
}
