// Q48.16 fixed-point maths: 64-bit values whose low 16 bits are the fraction
// (Q48_ONE = 0x10000 is 1.0). Addition and subtraction are plain integer
// operations; this module holds the rest: multiply, divide, e^x, ln, square
// root, sine and cosine, all in integer arithmetic with fixed iteration bounds.
//
// Values are unsigned bit patterns unless stated; sine, cosine and the angle
// reduction take and give signed values. There are no error reports: division
// by 0 gives 0, dividing 2^48 or more gives all ones (Q48_SATURATED), e^x above
// 0xFFFFF gives all ones and ln below 1.0 gives 0.
#pragma once

#include "drevalcore/rt/types.h"

constexpr uint64_t Q48_ONE = 0x10000;
constexpr int64_t Q48_PI = 205887;
constexpr int64_t Q48_TWO_PI = 411774;
constexpr uint64_t Q48_LN2 = 45426;
constexpr uint64_t Q48_SATURATED = ~0ull;

// a * b: the 128-bit product shifted right by 16, low 64 bits kept.
uint64_t q48_mul(uint64_t a, uint64_t b);
// a / b, truncating.
uint64_t q48_div(uint64_t a, uint64_t b);
// e^x for 0 <= x <= 0xFFFFF (Taylor series, at most 10 terms).
uint64_t q48_exp(uint64_t x);
// ln x (Newton's method on q48_exp); 0 for x below 1.0.
uint64_t q48_ln(uint64_t x);
// Square root: Newton's method, at most 8 rounds, returning the estimate once
// a step moves it by less than 10 (raw). Where that gives no answer, the exact
// floor of sqrt(x * 2^16) computed in 128 bits is returned: for x of 2^48 or
// more (the divide step would saturate) and when the 8 rounds end unsettled.
uint64_t q48_sqrt(uint64_t x);
// The angle (radians) brought into [-pi, pi].
int64_t q48_reduce_angle(int64_t a);
int64_t q48_sin(int64_t a);
int64_t q48_cos(int64_t a);
