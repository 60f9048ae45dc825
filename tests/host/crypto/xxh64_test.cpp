// XXH64: the published sanity vectors (the generated test buffer, seeds 0 and
// 2654435761) through the one-shot call, one streaming update, byte-by-byte
// updates and uneven pieces; the stripe boundary; unsigned tail bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/crypto/xxh64.h"

namespace {

constexpr uint64_t PRIME32 = 2654435761u;
constexpr uint64_t PRIME64 = 11400714785074694797ull;

// The xxHash project's sanity buffer: each byte the top byte of a running
// product.
std::vector<uint8_t> sanity_buffer(size_t n) {
  std::vector<uint8_t> b(n);
  uint64_t gen = PRIME32;
  for (size_t i = 0; i < n; i++) {
    b[i] = static_cast<uint8_t>(gen >> 56);
    gen *= PRIME64;
  }
  return b;
}

uint64_t streamed(const uint8_t* p, size_t n, uint64_t seed, std::vector<size_t> pieces) {
  Xxh64State s;
  xxh64_reset(&s, seed);
  size_t i = 0, k = 0;
  while (i < n) {
    size_t step = pieces.empty() ? n : pieces[k++ % pieces.size()];
    if (step > n - i) step = n - i;
    xxh64_update(&s, p + i, step);
    i += step;
  }
  return xxh64_digest(&s);
}

struct Vector {
  size_t length;
  uint64_t seed;
  uint64_t expected;
};

constexpr Vector SANITY[] = {
    {0, 0, 0xEF46DB3751D8E999ull},   {0, PRIME32, 0xAC75FDA2929B17EFull}, {1, 0, 0xE934A84ADB052768ull},
    {1, PRIME32, 0x5014607643A9B4C3ull}, {4, 0, 0x9136A0DCA57457EEull},   {14, 0, 0x8282DCC4994E35C8ull},
    {14, PRIME32, 0xC3BD6BF63DEB6DF0ull}, {222, 0, 0xB641AE8CB691C174ull}, {222, PRIME32, 0x20CB8AB7AE10C14Aull},
};

TEST(Xxh64, SanityVectorsOneShotStreamedAndByteByByte) {
  std::vector<uint8_t> buf = sanity_buffer(2367);
  for (const Vector& v : SANITY) {
    SCOPED_TRACE(testing::Message() << "length " << v.length << " seed " << v.seed);
    EXPECT_EQ(xxh64(buf.data(), v.length, v.seed), v.expected);
    EXPECT_EQ(streamed(buf.data(), v.length, v.seed, {}), v.expected);
    EXPECT_EQ(streamed(buf.data(), v.length, v.seed, {1}), v.expected);
    EXPECT_EQ(streamed(buf.data(), v.length, v.seed, {1, 7, 100}), v.expected);
  }
}

TEST(Xxh64, PublishedTextValues) {
  EXPECT_EQ(xxh64("", 0, 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64(nullptr, 0, 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64("a", 1, 0), 0xD24EC4F1A98C6E5Bull);
  EXPECT_EQ(xxh64("abc", 3, 0), 0x44BC2CF5AD770999ull);
}

// Lengths around the 32-byte stripe and the 8- and 4-byte tail steps must
// agree between every way of feeding; the streamed 31-and-1 split crosses the
// buffer boundary exactly.
TEST(Xxh64, SplitsAgreeAcrossStripeAndTailBoundaries) {
  std::vector<uint8_t> buf = sanity_buffer(300);
  for (size_t n : {3u, 4u, 7u, 8u, 12u, 31u, 32u, 33u, 63u, 64u, 65u, 96u, 257u}) {
    uint64_t one = xxh64(buf.data(), n, 0);
    EXPECT_EQ(streamed(buf.data(), n, 0, {1}), one) << n;
    EXPECT_EQ(streamed(buf.data(), n, 0, {31, 1}), one) << n;
    EXPECT_EQ(streamed(buf.data(), n, 0, {5, 40}), one) << n;
  }
}

TEST(Xxh64, DigestLeavesStateUnchanged) {
  std::string text = "The quick brown fox jumps over the lazy dog, twice over for length.";
  Xxh64State s;
  xxh64_reset(&s, 0);
  xxh64_update(&s, text.data(), 40);
  uint64_t first = xxh64_digest(&s);
  EXPECT_EQ(xxh64_digest(&s), first);
  EXPECT_EQ(first, xxh64(text.data(), 40, 0));
  xxh64_update(&s, text.data() + 40, text.size() - 40);
  EXPECT_EQ(xxh64_digest(&s), xxh64(text.data(), text.size(), 0));
}

// A tail of high bytes must enter the rounds unsigned: compare with the same
// value computed from the published algorithm's single-byte step.
TEST(Xxh64, HighTailBytesAreUnsigned) {
  const uint8_t hi[3] = {0x80, 0xFF, 0xC3};
  // Reference: h = seed + P5 + len; per byte h ^= b * P5; h = rotl(h, 11) * P1; avalanche.
  auto rotl = [](uint64_t x, int r) { return (x << r) | (x >> (64 - r)); };
  constexpr uint64_t P1 = 0x9E3779B185EBCA87ull, P2 = 0xC2B2AE3D27D4EB4Full, P3 = 0x165667B19E3779F9ull,
                     P5 = 0x27D4EB2F165667C5ull;
  uint64_t h = P5 + 3;
  for (uint8_t b : hi) {
    h ^= static_cast<uint64_t>(b) * P5;
    h = rotl(h, 11) * P1;
  }
  h ^= h >> 33;
  h *= P2;
  h ^= h >> 29;
  h *= P3;
  h ^= h >> 32;
  EXPECT_EQ(xxh64(hi, 3, 0), h);
}

}  // namespace
