// VM ids: the two special values, equality, the seeded batch generator (checked
// against a splitmix64 computed here and against known ids of the default
// seed) and the text form.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "forth/vm_id.h"
#include "fixtures/fresh_process.h"

namespace {

uint64_t splitmix(uint64_t& s) {
  s += 0x9E3779B97F4A7C15ull;
  uint64_t z = s;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

std::string text(VmId id) {
  char buf[VM_ID_TEXT_LEN + 1];
  vm_id_format(id, buf);
  return std::string(buf);
}

TEST(VmId, SpecialValuesAndEquality) {
  EXPECT_TRUE(vm_id_is_mama(vm_id_mama()));
  EXPECT_FALSE(vm_id_is_mama(vm_id_none()));
  EXPECT_TRUE(vm_id_is_none(vm_id_none()));
  EXPECT_FALSE(vm_id_is_none(VmId{~0ull, 0}));
  EXPECT_FALSE(vm_id_is_mama(VmId{0, 1}));
  EXPECT_FALSE(vm_id_equal(vm_id_mama(), vm_id_none()));
  EXPECT_FALSE(vm_id_equal(VmId{1, 2}, VmId{2, 1}));
  VmId a{0x1234, 0x5678};
  EXPECT_TRUE(vm_id_equal(a, a));
  EXPECT_EQ(text(vm_id_mama()), "00000000-0000-0000-0000-000000000000");
  EXPECT_EQ(text(vm_id_none()), "ffffffff-ffff-ffff-ffff-ffffffffffff");
  EXPECT_EQ(text(VmId{0x0123456789abcdefull, 0xfedcba9876543210ull}), "01234567-89ab-cdef-fedc-ba9876543210");
}

TEST(VmId, SplitmixFromStateZeroMatchesTheKnownValue) {
  uint64_t s = 0;
  EXPECT_EQ(splitmix(s), 0xe220a8397b1dcdafull);  // guards the test's own reference
}

// 40 ids from a chosen seed equal the shaped pairs of an independent splitmix64
// stream; id 17 onward come from later refills of the same stream.
TEST(VmId, SeededSequenceFollowsOneSplitmixStream) {
  const uint64_t seed = 0x0123456789ABCDEFull;
  vm_id_seed(seed);
  uint64_t s = seed;
  for (int i = 0; i < 40; i++) {
    uint64_t lo = (splitmix(s) & ~0xF000ull) | 0x4000ull;
    uint64_t hi = (splitmix(s) & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;
    VmId id = vm_id_next();
    ASSERT_EQ(id.lo, lo) << "id " << i + 1;
    ASSERT_EQ(id.hi, hi) << "id " << i + 1;
    std::string t = text(id);
    ASSERT_EQ(t.size(), 36u);
    EXPECT_EQ(t[14], '4');
    EXPECT_NE(std::string("89ab").find(t[19]), std::string::npos) << t;
  }
  // Seeding again restarts the same sequence mid-batch.
  vm_id_next();
  vm_id_seed(seed);
  uint64_t s2 = seed;
  uint64_t lo = (splitmix(s2) & ~0xF000ull) | 0x4000ull;
  EXPECT_EQ(vm_id_next().lo, lo);
}

// Known ids of an unseeded generator (golden-ratio seed), in a fresh process.
TEST(VmId, UnseededGeneratorUsesTheGoldenSeed) {
  fresh::run([] {
    std::string got[17];
    for (auto& g : got) g = text(vm_id_next());
    EXPECT_EQ(got[0], "6e789e6a-a1b9-45f4-86c4-5d188009454f");
    EXPECT_EQ(got[1], "f88bb8a8-724c-41ec-9b39-896a51a8749b");
    EXPECT_EQ(got[15], "377d35de-a8e4-4225-8c7d-e8064963bab0");
    EXPECT_EQ(got[16], "05582d37-111a-4529-9254-741f599dc6f7");
  });
}

}  // namespace
