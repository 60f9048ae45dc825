// The kernel formatter: conversions, flags, widths, argument widths and
// truncation.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "drevalcore/rt/rt.h"

namespace {

// Formats into a generous buffer and returns the text; checks that the
// result counts exactly the stored characters.
std::string fmt(const char* f, ...) {
  char buf[512];
  va_list args;
  va_start(args, f);
  const int32_t n = rt::vsnprintf(buf, sizeof buf, f, args);
  va_end(args);
  EXPECT_EQ(static_cast<uint64_t>(n), std::string(buf).size()) << f;
  return buf;
}

TEST(RtFormat, IntegerConversions) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt("%d", 42), "42"},
      {fmt("%d", -7), "-7"},
      {fmt("%d", INT32_MIN), "-2147483648"},
      {fmt("%u", UINT32_MAX), "4294967295"},
      {fmt("%2d", 5), " 5"},
      {fmt("%02d", 5), "05"},
      {fmt("%05d", -42), "-0042"},
      {fmt("%+d", 5), "+5"},
      {fmt("%+d", 0), "+0"},
      {fmt("%+d", -5), "-5"},
      {fmt("%4u", 7u), "   7"},
      {fmt("%05u", 123u), "00123"},
      {fmt("%-5d|", 42), "42   |"},
      {fmt("%-05d|", 42), "42   |"},  // "0" is ignored with "-"
      {fmt("%1d", 12345), "12345"},    // never truncated by the width
      {fmt("%x", 0xBEEFu), "beef"},
      {fmt("%X", 0xBEEFu), "BEEF"},
      {fmt("%04x", 255u), "00ff"},
      {fmt("%08x", 0xABCu), "00000abc"},
      {fmt("%02X", 10u), "0A"},
      {fmt("%x", 0u), "0"},
      {fmt("%x", -1), "ffffffff"},
      {fmt("%lld", INT64_MIN), "-9223372036854775808"},
      {fmt("%llu", UINT64_MAX), "18446744073709551615"},
      {fmt("%zu", static_cast<uint64_t>(1) << 40), "1099511627776"},
      {fmt("%lx", 0xDEADu), "dead"},
      {fmt("%02lX", 0xAu), "0A"},
      {fmt("%0*llX", 12, 0xABCDEF0123ull), "00ABCDEF0123"},
      {fmt("%*d|", -4, 7), "7   |"},  // a negative "*" width left-justifies
      {fmt("%10lu|%5lu", 12u, 3u), "        12|    3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RtFormat, LengthLetterLDecidesArgumentWidth) {
  // "l" takes 32 bits on every target: a wider value shows its low 32 bits.
  const uint64_t wide = 0x123456789ull;  // low 32 bits: 0x23456789
  EXPECT_EQ(fmt("%lu", wide), "591751049");
  EXPECT_EQ(fmt("%ld", 0x1FFFFFFFFull), "-1");  // low 32 bits all ones, signed
  EXPECT_EQ(fmt("%d", 0x100000002ull), "2");
  EXPECT_EQ(fmt("%llu", wide), "4886718345");
  EXPECT_EQ(fmt("%zu", wide), "4886718345");
  // Each conversion consumes exactly one slot, whatever its width.
  EXPECT_EQ(fmt("%lu %llu %u", wide, wide, 7u), "591751049 4886718345 7");
}

TEST(RtFormat, PointersAndStrings) {
  int x = 0;
  char want[32];
  std::snprintf(want, sizeof want, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&x)));
  EXPECT_EQ(fmt("%p", static_cast<void*>(&x)), want);
  EXPECT_EQ(fmt("%p", nullptr), "0x0");
  EXPECT_EQ(fmt("%p", reinterpret_cast<void*>(0xFFFF000012345678ull)), "0xffff000012345678");
  EXPECT_EQ(fmt("%s", static_cast<const char*>(nullptr)), "(null)");
  EXPECT_EQ(fmt("%.*s", 3, "abcdef"), "abc");
  EXPECT_EQ(fmt("%.*s", 10, "ab"), "ab");
  EXPECT_EQ(fmt("%-16s|", "abc"), "abc             |");
  EXPECT_EQ(fmt("%10s", "abc"), "       abc");
  EXPECT_EQ(fmt("%-16.*s|", 2, "abcdef"), "ab              |");
  EXPECT_EQ(fmt("%05s", "ab"), "   ab");  // strings pad with spaces
  // With a precision the text need not be terminated.
  const char unterminated[3] = {'x', 'y', 'z'};
  EXPECT_EQ(fmt("%.*s", 3, unterminated), "xyz");
}

TEST(RtFormat, FixedPoint) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {fmt("%.3f", 1.5), "1.500"},
      {fmt("%f", 3.25), "3.250000"},
      {fmt("%.0f", 2.4), "2"},
      {fmt("%.0f", 2.6), "3"},
      {fmt("%.1f", 0.96), "1.0"},
      {fmt("%.2f", 9.999), "10.00"},
      {fmt("%.2f", -1.005), "-1.00"},  // 1.005 is just below in binary
      {fmt("%.6f", 0.000001), "0.000001"},
      {fmt("%9.2f|", 3.14159), "     3.14|"},
      {fmt("%15.2f|", -2.5), "          -2.50|"},
      {fmt("%+.0f", 3.0), "+3"},
      {fmt("%+.0f", -3.0), "-3"},
      {fmt("%09.2f", -3.5), "-00003.50"},
      {fmt("%.2f", 0.0), "0.00"},
      {fmt("%.0f", 1e15), "1000000000000000"},
      {fmt("%.1f", 1e20), "100000000000000000000.0"},
      {fmt("%.0f", 1.8446744073709552e19), "18446744073709551616"},
      {fmt("%.20f", 0.5), "0.50000000000000000000"},
      {fmt("%f", 1.0 / 0.0), "inf"},
      {fmt("%f", -1.0 / 0.0), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // The largest double prints all its 309 integer digits exactly.
  char want[400];
  std::snprintf(want, sizeof want, "%.0f", 1.7976931348623157e308);
  EXPECT_EQ(fmt("%.0f", 1.7976931348623157e308), want);
}

TEST(RtFormat, PercentAndUnknownConversions) {
  EXPECT_EQ(fmt("100%%"), "100%");
  EXPECT_EQ(fmt("50%"), "50%");  // a lone "%" at the end is printed
  // An unknown conversion prints nothing and leaves its argument for the next.
  EXPECT_EQ(fmt("a%qb%d", 5), "ab5");
  EXPECT_EQ(fmt("%c%d", 65, 66), "65");  // no "c" conversion: 65 goes to %d
  EXPECT_EQ(fmt("%hd|%d", 9), "d|9");     // "h" is no length letter
  EXPECT_EQ(fmt("x%5"), "x");            // a conversion cut short by the end
  EXPECT_EQ(fmt(""), "");
}

TEST(RtFormat, TruncationStoresWhatFitsAndCountsIt) {
  char buf[8];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(rt::snprintf(buf, 0, "abc"), 0);
  EXPECT_EQ(buf[0], 'Z');  // size 0 writes nothing
  EXPECT_EQ(rt::snprintf(nullptr, 0, "abc"), 0);

  EXPECT_EQ(rt::snprintf(buf, 1, "abc"), 0);
  EXPECT_EQ(buf[0], 0);
  EXPECT_EQ(buf[1], 'Z');

  EXPECT_EQ(rt::snprintf(buf, 4, "%d", 123456), 3);
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(rt::snprintf(buf, 6, "%-8s|", "ab"), 5);
  EXPECT_STREQ(buf, "ab   ");
  EXPECT_EQ(buf[6], 'Z');

  // "0x" goes out only when both characters fit.
  EXPECT_EQ(rt::snprintf(buf, 3, "a%p", nullptr), 1);
  EXPECT_STREQ(buf, "a");
  EXPECT_EQ(rt::snprintf(buf, 4, "a%p", nullptr), 3);
  EXPECT_STREQ(buf, "a0x");
}

TEST(RtFormat, HugeWidthOrPrecisionStopsAtTheBufferEnd) {
  char buf[16];
  EXPECT_EQ(rt::snprintf(buf, sizeof buf, "%2000000000d", 1), 15);
  EXPECT_STREQ(buf, "               ");
  EXPECT_EQ(rt::snprintf(buf, sizeof buf, "%.2000000000f", 1.0), 15);
  EXPECT_STREQ(buf, "1.0000000000000");
}

}  // namespace
