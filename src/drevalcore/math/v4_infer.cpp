// Fixed-point inference over a caller's samples (see v4_infer.h). Every loop
// has a fixed bound and every buffer is a local array of 16 values, so a run
// costs a bounded amount of time and no memory.
#include "drevalcore/math/v4_infer.h"

namespace {

constexpr uint64_t Q48_LIMIT = 1ull << 48;  // dividends from here on saturate
constexpr int64_t EXP_LIMIT = 0xFFFFF;
constexpr uint64_t EXP_TERM_STOP = 50;
constexpr int64_t LN_SETTLED = 99;
constexpr uint32_t LN_ROUNDS = 6;
constexpr uint32_t WIDTH_FIRST = 256;
constexpr uint32_t WIDTH_STEP = 64;
constexpr uint32_t SAMPLES_MAX = 4096;
constexpr uint32_t NO_SAMPLES_WIDTH = 2048;

uint64_t abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

uint64_t mean_q(const uint64_t* values, uint32_t n) {
  if (n == 0) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum += values[i] >> 16;
  return (sum / n) << 16;
}

}  // namespace

uint64_t v4_q48_mul(uint64_t a, uint64_t b) {
  // The 128-bit product from four 32-bit partial products.
  uint64_t al = a & 0xFFFFFFFFull, ah = a >> 32;
  uint64_t bl = b & 0xFFFFFFFFull, bh = b >> 32;
  uint64_t ll = al * bl, lh = al * bh, hl = ah * bl, hh = ah * bh;
  uint64_t mid = (ll >> 32) + (lh & 0xFFFFFFFFull) + (hl & 0xFFFFFFFFull);
  uint64_t low = (ll & 0xFFFFFFFFull) | (mid << 32);
  uint64_t high = hh + (lh >> 32) + (hl >> 32) + (mid >> 32);
  return (low >> 16) | (high << 48);
}

uint64_t v4_q48_div(uint64_t a, uint64_t b) {
  if (b == 0) return 0;
  if (a >= Q48_LIMIT) return ~0ull;
  return (a << 16) / b;
}

uint64_t v4_q48_exp(int64_t x) {
  if (x == 0) return V4_Q48_ONE;
  if (x > EXP_LIMIT) return ~0ull;
  if (x < -EXP_LIMIT) return 0;
  uint64_t m = static_cast<uint64_t>(x < 0 ? -x : x);
  uint64_t sum = V4_Q48_ONE + m;
  uint64_t term = m;
  for (uint64_t i = 2; i <= 10; i++) {
    term = v4_q48_div(v4_q48_mul(term, m), i << 16);
    sum += term;
    if (term < EXP_TERM_STOP) break;
  }
  return x < 0 ? v4_q48_div(V4_Q48_ONE, sum) : sum;
}

int64_t v4_q48_ln(uint64_t x) {
  if (x == 0 || x == V4_Q48_ONE) return 0;
  int64_t k = 0;
  while (x >= 2 * V4_Q48_ONE) {
    x >>= 1;
    k++;
  }
  while (x < V4_Q48_ONE) {
    x <<= 1;
    k--;
  }
  uint64_t y = x > V4_Q48_ONE ? x - V4_Q48_ONE : 0;
  for (uint32_t round = 0; round < LN_ROUNDS; round++) {
    uint64_t e = v4_q48_exp(static_cast<int64_t>(y));
    if (e == 0) break;
    int64_t d = static_cast<int64_t>(x - e);
    if (d > 0) {
      y += v4_q48_div(static_cast<uint64_t>(d), e);
    } else if (d < 0) {
      uint64_t down = v4_q48_div(static_cast<uint64_t>(-d), e);
      y = down < y ? y - down : 0;
    }
    if (d >= -LN_SETTLED && d <= LN_SETTLED) break;
  }
  // k ln 2 as a signed product: for inputs below 1.0 the result is negative.
  return static_cast<int64_t>(y) + k * static_cast<int64_t>(V4_Q48_LN2);
}

uint64_t v4_infer_variance(const uint64_t* samples, uint32_t n) {
  if (n == 0) return 0;
  uint64_t sum = 0;
  for (uint32_t i = 0; i < n; i++) sum += samples[i];
  uint64_t count = static_cast<uint64_t>(n) << 16;
  uint64_t mean = v4_q48_div(sum << 16, count);
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t d = abs_diff(samples[i] << 16, mean);
    total += static_cast<uint64_t>(static_cast<int64_t>(v4_q48_mul(d, d)) >> 16);
  }
  return v4_q48_div(total << 16, count);
}

uint64_t v4_infer_median(const uint64_t* values, uint32_t n) {
  if (n == 0) return 0;
  if (n > V4_INFER_CHUNKS) n = V4_INFER_CHUNKS;
  uint64_t copy[V4_INFER_CHUNKS];
  for (uint32_t i = 0; i < n; i++) copy[i] = values[i];
  for (uint32_t i = 1; i < n; i++)
    for (uint32_t j = 0; j + i < n; j++)
      if (copy[j] > copy[j + 1]) {
        uint64_t t = copy[j];
        copy[j] = copy[j + 1];
        copy[j + 1] = t;
      }
  return copy[n / 2];
}

uint64_t v4_infer_dispersion(const uint64_t* variances, uint32_t n, uint32_t width) {
  if (n <= 1) return 0;
  if (n > V4_INFER_CHUNKS) n = V4_INFER_CHUNKS;
  uint64_t med = v4_infer_median(variances, n);
  uint64_t dev[V4_INFER_CHUNKS];
  for (uint32_t i = 0; i < n; i++) dev[i] = abs_diff(variances[i], med);
  uint64_t m = mean_q(dev, n);
  uint64_t s = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t d = abs_diff(dev[i], m);
    s += v4_q48_mul(d, d);
  }
  uint64_t numerator = v4_q48_mul(static_cast<uint64_t>(n - 1) << 16, v4_q48_mul(static_cast<uint64_t>(width) << 16, s));
  uint64_t denominator = v4_q48_mul(static_cast<uint64_t>(n) << 16, v4_infer_variance(dev, n));
  return denominator ? v4_q48_div(numerator, denominator) : 0;
}

uint32_t v4_infer_window_width(const uint64_t* samples, uint32_t n) {
  if (n == 0) return NO_SAMPLES_WIDTH;
  uint32_t limit = n < SAMPLES_MAX ? n : SAMPLES_MAX;
  uint64_t variances[V4_INFER_CHUNKS];
  for (uint32_t w = WIDTH_FIRST; w <= limit; w += WIDTH_STEP) {
    uint32_t chunks = n / w;
    if (chunks <= 2) continue;
    if (chunks > V4_INFER_CHUNKS) chunks = V4_INFER_CHUNKS;
    for (uint32_t k = 0; k < chunks; k++) variances[k] = v4_infer_variance(samples + static_cast<uint64_t>(w) * k, w);
    if (v4_infer_dispersion(variances, chunks, w) <= V4_INFER_DISPERSION_MAX) return w;
  }
  return limit;
}

uint64_t v4_infer_decay_slope(const uint64_t* samples, uint32_t n) {
  if (n < 2) return 0;
  // Sums over the non-zero samples, in two's complement: the logarithms of
  // samples below 1.0 are negative, and (i << 16) has no fraction bits, so
  // the unsigned multiply gives the signed product.
  uint64_t a = 0, b = 0;
  for (uint32_t i = 0; i < n; i++) {
    if (samples[i] == 0) continue;
    uint64_t l = static_cast<uint64_t>(v4_q48_ln(samples[i]));
    a += v4_q48_mul(static_cast<uint64_t>(i) << 16, l);
    b += l;
  }
  uint64_t nn = n;
  uint64_t c = v4_q48_mul(nn << 16, a);
  uint64_t s1 = nn * (nn - 1) / 2;
  uint64_t g = v4_q48_mul(s1 << 16, b);
  uint64_t h = nn * (nn * (nn - 1) * (2 * nn - 1) / 6) - s1 * s1;
  if (h == 0) h = 1;
  int64_t diff = static_cast<int64_t>(c - g);
  uint64_t magnitude = diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
  return magnitude / h;
}

void v4_infer_run(const uint64_t* samples, uint32_t n, int32_t want_window, int32_t want_slope,
                  InferResult* result) {
  if (!result) return;
  if (!samples || n <= 1) {
    result->early_exit = 1;
    return;
  }
  uint64_t v = v4_infer_variance(samples, n);
  uint64_t kept = result->window_variance_q48;
  if (kept != 0 && v4_q48_div(abs_diff(v, kept), kept) <= V4_INFER_STABLE_MAX) {
    result->early_exit = 1;
    return;
  }
  if (want_window) result->adaptive_window_width = v4_infer_window_width(samples, n);
  if (want_slope) result->adaptive_decay_slope = v4_infer_decay_slope(samples, n);
  result->window_variance_q48 = v;
  result->slope_fit_quality_q48 = V4_INFER_FIT_QUALITY;
  result->early_exit = 0;
}
