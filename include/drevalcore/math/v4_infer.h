// Fixed-point inference for callers that hold their samples in an array: the
// heartbeat's interval fit and the v4 node physics. A self-contained copy of
// the engine's inference routines with its own Q48.16 arithmetic (Q48.16:
// 65536 is 1.0): no allocation at all, at most 16 chunks looked at, and a
// signed natural logarithm, so samples below 1.0 count with negative logs.
//
// Callers own their InferResult and zero it before its first run; a run keeps
// its last full variance and compares each new run against it (an early exit
// when the variance moved by 5 % or less).
#pragma once

#include "drevalcore/rt/types.h"

struct InferResult {
  uint32_t adaptive_window_width;
  uint64_t adaptive_decay_slope;   // Q48.16
  uint64_t window_variance_q48;    // Q48.16; 0 before the first full run
  uint64_t slope_fit_quality_q48;  // Q48.16
  uint8_t early_exit;
};

constexpr uint64_t V4_Q48_ONE = 65536;
constexpr uint64_t V4_Q48_LN2 = 45426;
constexpr uint64_t V4_INFER_DISPERSION_MAX = 0x68000;  // 6.5
constexpr uint64_t V4_INFER_STABLE_MAX = 3276;         // 5 % of 1.0
constexpr uint64_t V4_INFER_FIT_QUALITY = 52429;       // 0.8
constexpr uint32_t V4_INFER_CHUNKS = 16;

// (a * b) >> 16 of the full 128-bit product, low 64 bits.
uint64_t v4_q48_mul(uint64_t a, uint64_t b);
// (a * 65536) / b; 0 for b = 0, all ones for a of 2^48 or more.
uint64_t v4_q48_div(uint64_t a, uint64_t b);
// e^x for a signed x: all ones above 0xFFFFF, 0 below -0xFFFFF.
uint64_t v4_q48_exp(int64_t x);
// ln x, signed: negative below 1.0; 0 for 0 and for 1.0.
int64_t v4_q48_ln(uint64_t x);

uint64_t v4_infer_variance(const uint64_t* samples, uint32_t n);
// The element at n / 2 of an ascending copy of the first (at most 16) values.
uint64_t v4_infer_median(const uint64_t* values, uint32_t n);
uint64_t v4_infer_dispersion(const uint64_t* variances, uint32_t n, uint32_t width);
uint32_t v4_infer_window_width(const uint64_t* samples, uint32_t n);
uint64_t v4_infer_decay_slope(const uint64_t* samples, uint32_t n);
void v4_infer_run(const uint64_t* samples, uint32_t n, int32_t want_window, int32_t want_slope,
                  InferResult* result);
