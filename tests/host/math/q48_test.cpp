// Q48.16 maths: the edge values of each operation, the saturation rules and
// the square root of large inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "drevalcore/math/q48.h"

namespace {

double real(uint64_t q) { return static_cast<double>(q) / 65536.0; }

TEST(Q48, MultiplyKeepsTheLow64BitsOfTheShiftedProduct) {
  for (uint64_t x : {0ull, 1ull, 0x12345ull, 0xFFFFFFFFFFFFull}) EXPECT_EQ(q48_mul(Q48_ONE, x), x);
  EXPECT_EQ(q48_mul(0x18000, 0x18000), 0x24000u);  // 1.5 * 1.5
  // 2^40 * 2^40 = 2^80, shifted by 16 is 2^64: nothing of it is left.
  EXPECT_EQ(q48_mul(1ull << 40, 1ull << 40), 0u);
  EXPECT_EQ(q48_mul(1ull << 40, 3ull << 39), 1ull << 63);
}

TEST(Q48, DivideZeroAndSaturation) {
  EXPECT_EQ(q48_div(0x50000, 0), 0u);
  EXPECT_EQ(q48_div(0x1000000000000ull, 1), Q48_SATURATED);
  EXPECT_EQ(q48_div(0xFFFFFFFFFFFFull, 0x10000), 0xFFFFFFFFFFFFull);
  EXPECT_EQ(q48_div(0x10000, 0x30000), 0x5555u);  // truncated third
}

TEST(Q48, Exp) {
  EXPECT_EQ(q48_exp(0), Q48_ONE);
  EXPECT_EQ(q48_exp(0x10000), 178142u);  // e is 178,145; the series gives this
  EXPECT_NEAR(real(q48_exp(0x8000)), std::exp(0.5), 0.0002);
  EXPECT_NE(q48_exp(0xFFFFF), Q48_SATURATED);  // the last input served
  EXPECT_EQ(q48_exp(0x100000), Q48_SATURATED);
  EXPECT_EQ(q48_exp(static_cast<uint64_t>(-65536)), Q48_SATURATED);  // negatives read as huge
}

TEST(Q48, Ln) {
  EXPECT_EQ(q48_ln(0), 0u);
  EXPECT_EQ(q48_ln(Q48_ONE), 0u);
  EXPECT_EQ(q48_ln(0x8000), 0u);  // everything below 1.0
  EXPECT_EQ(q48_ln(1), 0u);
  EXPECT_EQ(q48_ln(0x20000), 45426u);
  EXPECT_NEAR(real(q48_ln(10 * Q48_ONE)), std::log(10.0), 0.002);
  EXPECT_NEAR(real(q48_ln(1000000 * Q48_ONE)), std::log(1e6), 0.002);
}

TEST(Q48, SqrtNewtonValues) {
  EXPECT_EQ(q48_sqrt(0), 0u);
  EXPECT_EQ(q48_sqrt(Q48_ONE), Q48_ONE);
  EXPECT_EQ(q48_sqrt(0x40000), 0x20003u);  // 4.0: within 10 units of 2.0
  EXPECT_NEAR(real(q48_sqrt(0x8000)), std::sqrt(0.5), 0.0002);
}

TEST(Q48, SqrtOfLargeInputsIsTheExactRoot) {
  // Eight Newton rounds from x/2 do not reach the root of these; the exact
  // 128-bit root is returned.
  EXPECT_EQ(q48_sqrt(65536 * Q48_ONE), 256 * Q48_ONE);
  EXPECT_EQ(q48_sqrt(1000000 * Q48_ONE), 1000 * Q48_ONE);
  // From 2^48 up the divide step saturates: floor(sqrt(x * 2^16)).
  EXPECT_EQ(q48_sqrt(1ull << 48), 1ull << 32);
  EXPECT_EQ(q48_sqrt(~0ull), 0xFFFFFFFFFFull);
  for (uint64_t x : {(1ull << 48) + 12345, 0x123456789ABCDEFull, 1ull << 63}) {
    unsigned __int128 n = static_cast<unsigned __int128>(x) << 16;
    unsigned __int128 r = q48_sqrt(x);
    EXPECT_LE(r * r, n);
    EXPECT_GT((r + 1) * (r + 1), n);
  }
}

TEST(Q48, AngleReduction) {
  EXPECT_EQ(q48_reduce_angle(0), 0);
  EXPECT_EQ(q48_reduce_angle(Q48_PI), Q48_PI);
  EXPECT_EQ(q48_reduce_angle(Q48_PI + 1), -Q48_PI + 1);
  EXPECT_EQ(q48_reduce_angle(-Q48_PI - 1), Q48_PI - 1);
  EXPECT_EQ(q48_reduce_angle(514717), 102943);
  EXPECT_EQ(q48_reduce_angle(-3 * Q48_TWO_PI - 5), -5);
}

TEST(Q48, SineAndCosine) {
  EXPECT_EQ(q48_sin(205887), -27);  // sin pi, near 0
  EXPECT_EQ(q48_sin(-205887), 27);
  EXPECT_EQ(q48_sin(102943), 65537);  // sin pi/2
  EXPECT_EQ(q48_sin(514717), q48_sin(102943));
  EXPECT_EQ(q48_sin(-102943), -65537);
  EXPECT_EQ(q48_cos(0), 0x10000);
  EXPECT_EQ(q48_cos(205887), -65656);  // about -1.0
  for (int64_t a : {10000, 50000, 150000, -70000}) {
    double x = static_cast<double>(a) / 65536.0;
    EXPECT_NEAR(q48_sin(a) / 65536.0, std::sin(x), 0.003) << a;
    EXPECT_NEAR(q48_cos(a) / 65536.0, std::cos(x), 0.003) << a;
  }
}

}  // namespace
