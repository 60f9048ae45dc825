// CRC-64: the check values and table entries that fix the disk format.
#include <gtest/gtest.h>

#include <string>

#include "drevalcore/math/crc64.h"

namespace {

uint64_t crc_of(const std::string& s) { return crc64(s.data(), s.size()); }

// For a single byte b the checksum is table[b ^ 0xFF] ^ 0xFF00000000000000, so
// every table entry can be read back through crc64 itself.
uint64_t table_entry(uint32_t i) {
  uint8_t b = static_cast<uint8_t>(i ^ 0xFF);
  return crc64(&b, 1) ^ 0xFF00000000000000ull;
}

TEST(Crc64, CheckValues) {
  EXPECT_EQ(crc_of("123456789"), 0xB86883E6FA710A9Full);
  EXPECT_EQ(crc_of("abc"), 0xE11E20057089DB01ull);
}

TEST(Crc64, TableEntriesFromTheNormalPolynomialShiftedRight) {
  struct {
    uint32_t index;
    uint64_t value;
  } cases[] = {
      {0, 0},
      {1, 0x3C3B78E888D80FE1ull},
      {2, 0x7876F1D111B01FC2ull},
      {128, 0x42F0E1EBA9EA3693ull},
      {255, 0x1416D7A787B7FAA0ull},
  };
  for (auto c : cases) EXPECT_EQ(table_entry(c.index), c.value) << "entry " << c.index;
}

TEST(Crc64, EmptyInputIsZeroWhateverThePointer) {
  EXPECT_EQ(crc64(nullptr, 0), 0u);
  EXPECT_EQ(crc64(reinterpret_cast<const void*>(0x10), 0), 0u);
}

TEST(Crc64, ZeroBytesDoNotCheckAsZero) {
  uint8_t zero = 0;
  EXPECT_EQ(crc64(&zero, 1), 0xEB16D7A787B7FAA0ull);
  uint8_t page[4096] = {};
  EXPECT_NE(crc64(page, sizeof page), 0u);
}

TEST(Crc64, EveryByteMatters) {
  std::string s = "The quick brown fox";
  uint64_t base = crc_of(s);
  for (size_t i = 0; i < s.size(); i++) {
    std::string t = s;
    t[i] ^= 0x01;
    EXPECT_NE(crc_of(t), base) << "flip at " << i;
  }
  crc64_init_table();  // a second build leaves the table as it was
  EXPECT_EQ(crc_of(s), base);
}

}  // namespace
