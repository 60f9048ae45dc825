// Memory and string routines, strtol, u64_to_dec, qsort and the locks of the
// runtime library.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drevalcore/rt/rt.h"

namespace {

// Each expected string differs from what a copy in the wrong direction would leave, so a memmove
// that ignores the overlap fails here.
TEST(RtString, MemmoveKeepsSourceBytesWhenRangesOverlap) {
  char up[] = "0123456789";
  // Copying front to back would read bytes already overwritten and give "0101010189"; the overlap
  // forces a copy from the last byte down.
  rt::memmove(up + 2, up, 6);  // destination above the source
  EXPECT_STREQ(up, "0101234589");
  char down[] = "0123456789";
  // The mirror case: here a back-to-front copy would spoil the source and give "6767676789".
  rt::memmove(down, down + 2, 6);  // destination below the source
  EXPECT_STREQ(down, "2345676789");
  char same[] = "abc";
  EXPECT_EQ(rt::memmove(same, same, 3), same);
  EXPECT_STREQ(same, "abc");
}

TEST(RtString, MemsetMemcpyMemcmpMemchr) {
  uint8_t buf[6] = {1, 2, 3, 4, 5, 6};
  EXPECT_EQ(rt::memset(buf + 1, 0x1AB, 3), buf + 1);  // only the low byte is stored
  const uint8_t want[6] = {1, 0xAB, 0xAB, 0xAB, 5, 6};
  // The host's memcmp judges the memset result, because the runtime's own memcmp is only checked
  // further down.
  EXPECT_EQ(std::memcmp(buf, want, 6), 0);

  uint8_t copy[6] = {};
  EXPECT_EQ(rt::memcpy(copy, buf, 6), copy);
  EXPECT_EQ(rt::memcmp(copy, want, 6), 0);

  // Bytes compare as unsigned: the result spans -255..255.
  const uint8_t lo[2] = {7, 0x00}, hi[2] = {7, 0xFF};
  EXPECT_EQ(rt::memcmp(lo, hi, 2), -255);
  EXPECT_EQ(rt::memcmp(hi, lo, 2), 255);
  EXPECT_EQ(rt::memcmp(lo, hi, 1), 0);
  EXPECT_EQ(rt::memcmp(lo, hi, 0), 0);

  EXPECT_EQ(rt::memchr(want, 0x1AB, 6), want + 1);  // low 8 bits of c
  // The value 6 sits at index 5, so a search of 5 bytes must stop just before it and one of 6
  // bytes must find it.
  EXPECT_EQ(rt::memchr(want, 6, 5), nullptr);       // beyond n
  EXPECT_EQ(rt::memchr(want, 6, 6), want + 5);
}

TEST(RtString, StringRoutines) {
  EXPECT_EQ(rt::strlen("hello"), 5u);
  EXPECT_EQ(rt::strlen(""), 0u);
  EXPECT_EQ(rt::strlen(nullptr), 0u);

  EXPECT_EQ(rt::strcmp("abc", "abc"), 0);
  EXPECT_LT(rt::strcmp("abc", "abd"), 0);
  EXPECT_GT(rt::strcmp("abc", "ab"), 0);
  // With signed characters 0xFF would count as -1 and the result would be -2, the wrong sign.
  EXPECT_EQ(rt::strcmp("a\xFF", "a\x01"), 0xFF - 0x01);  // unsigned bytes
  EXPECT_EQ(rt::strncmp("abcX", "abcY", 3), 0);
  EXPECT_LT(rt::strncmp("abcX", "abcY", 4), 0);
  EXPECT_EQ(rt::strncmp("ab", "ab", 10), 0);  // stops at the terminator
  EXPECT_EQ(rt::strncmp("x", "y", 0), 0);

  char dst[8];
  std::memset(dst, 'Z', sizeof dst);
  EXPECT_EQ(rt::strncpy(dst, "ab", 6), dst);
  // The explicit length 8 keeps the embedded zeros in both strings; built from a plain pointer,
  // each would end at the first zero.
  EXPECT_EQ(std::string(dst, 8), std::string("ab\0\0\0\0ZZ", 8));  // padded with zeros
  std::memset(dst, 'Z', sizeof dst);
  rt::strncpy(dst, "abcdef", 3);
  EXPECT_EQ(std::string(dst, 4), "abcZ");  // no terminator when the source is longer

  const char* s = "hello";
  EXPECT_EQ(rt::strchr(s, 'l'), s + 2);
  // The terminator counts as part of the string, so searching for 0 yields its address, not null.
  EXPECT_EQ(rt::strchr(s, 0), s + 5);
  EXPECT_EQ(rt::strchr(s, 'z'), nullptr);
  EXPECT_EQ(rt::strstr(s, ""), s);
  EXPECT_EQ(rt::strstr(s, "llo"), s + 2);
  EXPECT_EQ(rt::strstr(s, "lol"), nullptr);
  const char* rep = "aaab";
  // The match at offset 0 fails on its third character; the search has to resume at offset 1,
  // since skipping the characters already compared would miss the match.
  EXPECT_EQ(rt::strstr(rep, "aab"), rep + 1);
  EXPECT_EQ(rt::strstr("ab", "abc"), nullptr);

  EXPECT_STREQ(rt::strerror(0), "error");
  EXPECT_STREQ(rt::strerror(-12), "error");
}

TEST(RtString, Strtol) {
  struct Case {
    const char* text;
    int32_t base;
    int32_t value;
    int32_t stop;  // offset of the stopping character
  } cases[] = {
      {"-12z", 10, -12, 3},
      {"0x1F", 16, 0, 1},  // no prefix is recognised
      {"0x1F", 0, 0, 1},
      {"123", 0, 123, 3},  // base 0 is base 10
      {"1f", 10, 1, 1},
      {"ffFF", 16, 0xFFFF, 4},
      {"fg", 16, 15, 1},
      {"777", 8, 511, 3},
      {"78", 8, 7, 1},
      {"101", 2, 5, 3},
      {"ghi", 36, 0, 0},  // only a-f are digits
      {" 5", 10, 0, 0},   // no white space is skipped
      {"+5", 10, 0, 0},   // "+" is not accepted
      {"-", 10, 0, 1},
      {"--5", 10, 0, 1},
      {"", 10, 0, 0},
      {"2147483647", 10, INT32_MAX, 10},
      {"2147483648", 10, INT32_MIN, 10},  // wraps in 32 bits
      {"4294967297", 10, 1, 10},
      {"-2147483648", 10, INT32_MIN, 11},
  };
  // The end pointer is checked in every case, even without digits: "" stops at 0, while a lone "-"
  // stops at 1 because the sign stays consumed. Values keep their low 32 bits, so 4294967297,
  // which is 2^32 + 1, reads as 1.
  for (const auto& c : cases) {
    char* end = nullptr;
    EXPECT_EQ(rt::strtol(c.text, &end, c.base), c.value) << c.text << " base " << c.base;
    EXPECT_EQ(end, c.text + c.stop) << c.text << " base " << c.base;
  }
  EXPECT_EQ(rt::strtol("42", nullptr, 10), 42);
  // A marker address that is only compared, never dereferenced: with null text the result is 0 and
  // the end pointer is not stored.
  char* untouched = reinterpret_cast<char*>(0x1234);
  EXPECT_EQ(rt::strtol(nullptr, &untouched, 10), 0);
  EXPECT_EQ(untouched, reinterpret_cast<char*>(0x1234));
}

TEST(RtString, U64ToDec) {
  char buf[24];
  std::memset(buf, 'Z', sizeof buf);
  char* end = rt::u64_to_dec(buf, 0);
  EXPECT_EQ(std::string(buf, end), "0");
  EXPECT_EQ(*end, 'Z');  // no terminator
  end = rt::u64_to_dec(buf, UINT64_MAX);
  EXPECT_EQ(std::string(buf, end), "18446744073709551615");
  // Digits of the longer number before still lie behind the new end, so only the returned pointer
  // tells where the text stops.
  end = rt::u64_to_dec(buf, 1000);
  EXPECT_EQ(std::string(buf, end), "1000");
}

// The sort compares key alone; seq records the starting position, so that items with equal keys
// can be told apart afterwards.
struct Item {
  int32_t key;
  int32_t seq;
};

// The difference serves as the comparison result only because the keys are small; keys far apart
// would overflow int32_t.
int32_t by_key(const void* a, const void* b) {
  return static_cast<const Item*>(a)->key - static_cast<const Item*>(b)->key;
}
int32_t all_equal(const void*, const void*) { return 0; }

TEST(RtSort, BubbleSortIsStable) {
  // Key 3 starts at positions 0, 2 and 5 and must come out in that order.
  Item items[] = {{3, 0}, {1, 1}, {3, 2}, {2, 3}, {1, 4}, {3, 5}, {0, 6}, {2, 7}};
  rt::qsort(items, DV_ARRAY_COUNT(items), sizeof(Item), by_key);
  const Item want[] = {{0, 6}, {1, 1}, {1, 4}, {2, 3}, {2, 7}, {3, 0}, {3, 2}, {3, 5}};
  for (uint64_t i = 0; i < DV_ARRAY_COUNT(items); i++) {
    EXPECT_EQ(items[i].key, want[i].key) << i;
    EXPECT_EQ(items[i].seq, want[i].seq) << i;
  }
}

// A sort that swapped on a result of 0 as well would reorder these items.
TEST(RtSort, NothingMovesWithoutAGreaterResult) {
  Item items[] = {{5, 0}, {1, 1}, {4, 2}};
  rt::qsort(items, 3, sizeof(Item), all_equal);
  EXPECT_EQ(items[0].seq, 0);
  EXPECT_EQ(items[1].seq, 1);
  EXPECT_EQ(items[2].seq, 2);
  // Degenerate calls leave the array alone.
  rt::qsort(items, 3, sizeof(Item), nullptr);
  rt::qsort(items, 3, 0, by_key);
  rt::qsort(items, 1, sizeof(Item), by_key);
  rt::qsort(nullptr, 3, sizeof(Item), by_key);
  EXPECT_EQ(items[0].key, 5);
  EXPECT_EQ(items[1].key, 1);
}

TEST(RtLock, InitStoresZeroAndRefusesNull) {
  // A nonzero start value makes the store of 0 visible.
  int32_t lock = 77;
  EXPECT_EQ(rt::lock_init(&lock), 0);
  EXPECT_EQ(lock, 0);
  EXPECT_EQ(rt::lock_init(nullptr), -1);
}

}  // namespace
