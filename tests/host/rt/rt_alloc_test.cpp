// malloc, calloc, realloc and free of the runtime library over a small
// recording heap, which stands in for the kernel heap so that each block's
// requested size, every free and an allocation failure can be controlled.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"

namespace {

struct FakeHeap {
  std::map<const void*, uint64_t> live;  // payload -> requested size
  uint64_t frees = 0;
  bool fail = false;
} heap;

}  // namespace

// A fresh payload holds 0xEE; each block has 64 spare bytes of 0x5A behind
// its requested size, so that a copy reading or writing past it shows.
void* kmalloc(uint64_t size) {
  if (heap.fail || size == 0) return nullptr;
  auto* p = new uint8_t[size + 64];
  std::memset(p, 0xEE, size);
  std::memset(p + size, 0x5A, 64);
  heap.live[p] = size;
  return p;
}

void kfree(void* p) {
  auto it = heap.live.find(p);
  if (it == heap.live.end()) return;
  heap.live.erase(it);
  heap.frees++;
  delete[] static_cast<uint8_t*>(p);
}

uint64_t kheap_block_requested(const void* p) {
  auto it = heap.live.find(p);
  return it == heap.live.end() ? 0 : it->second;
}

namespace {

class RtAlloc : public ::testing::Test {
 protected:
  void SetUp() override {
    heap.frees = 0;
    heap.fail = false;
  }
  void TearDown() override { EXPECT_TRUE(heap.live.empty()) << "blocks leaked"; }
};

TEST_F(RtAlloc, MallocAndFree) {
  EXPECT_EQ(rt::malloc(0), nullptr);
  void* p = rt::malloc(24);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kheap_block_requested(p), 24u);
  rt::free(nullptr);  // ignored
  EXPECT_EQ(heap.frees, 0u);
  rt::free(p);
  EXPECT_EQ(heap.frees, 1u);
}

TEST_F(RtAlloc, CallocZeroFillsAndRefusesAWrappingProduct) {
  auto* p = static_cast<uint8_t*>(rt::calloc(3, 5));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kheap_block_requested(p), 15u);
  for (int i = 0; i < 15; i++) EXPECT_EQ(p[i], 0) << i;
  EXPECT_EQ(p[15], 0x5A);  // nothing beyond the block is touched
  rt::free(p);
  EXPECT_EQ(rt::calloc(0, 8), nullptr);
  EXPECT_EQ(rt::calloc(1ull << 33, 1ull << 31), nullptr);  // 2^64 would wrap to 0
  EXPECT_EQ(rt::calloc((1ull << 63) + 1, 2), nullptr);      // would wrap to 2
  heap.fail = true;
  EXPECT_EQ(rt::calloc(2, 2), nullptr);
}

TEST_F(RtAlloc, ReallocCopiesNoMoreThanTheOldRequestOrTheNewSize) {
  auto* p = static_cast<uint8_t*>(rt::malloc(4));
  std::memcpy(p, "abcd", 4);
  auto* grown = static_cast<uint8_t*>(rt::realloc(p, 10));
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(kheap_block_requested(p), 0u);  // the old block was freed
  EXPECT_EQ(std::memcmp(grown, "abcd", 4), 0);
  for (int i = 4; i < 10; i++) EXPECT_EQ(grown[i], 0xEE) << i;  // not copied from past the old block

  auto* shrunk = static_cast<uint8_t*>(rt::realloc(grown, 2));
  ASSERT_NE(shrunk, nullptr);
  EXPECT_EQ(std::memcmp(shrunk, "ab", 2), 0);
  EXPECT_EQ(shrunk[2], 0x5A);  // only the new size was copied
  rt::free(shrunk);
}

TEST_F(RtAlloc, ReallocEdgeCases) {
  void* p = rt::realloc(nullptr, 8);  // null block: malloc
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(kheap_block_requested(p), 8u);
  EXPECT_EQ(rt::realloc(nullptr, 0), nullptr);

  std::memcpy(p, "12345678", 8);
  heap.fail = true;
  EXPECT_EQ(rt::realloc(p, 100), nullptr);  // failure keeps the old block
  EXPECT_EQ(kheap_block_requested(p), 8u);
  EXPECT_EQ(std::memcmp(p, "12345678", 8), 0);
  heap.fail = false;

  const uint64_t frees = heap.frees;
  EXPECT_EQ(rt::realloc(p, 0), nullptr);  // size 0 frees
  EXPECT_EQ(heap.frees, frees + 1);
  EXPECT_EQ(kheap_block_requested(p), 0u);
}

}  // namespace
