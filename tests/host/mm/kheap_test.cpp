// Kernel heap over real memory at QEMU's RAM base: creation and its halving,
// carving (alignment, the split threshold), coalescing in every order, the
// statistics, and frees of pointers the heap must not take back.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"

namespace {

using memtest::MemMap;
using memtest::PAGE;
using memtest::RAM_BASE;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t GiB = 1ull << 30;
constexpr uint64_t RAM_SIZE = 128 * MiB;  // really mapped; larger maps only touch their start

uint8_t* test_ram() {
  static uint8_t* ram = memtest::map_low_ram(RAM_BASE, RAM_SIZE);
  return ram;
}

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
HeapBlock* header_of(const void* p) {
  HeapBlock* h;
  std::memcpy(&h, static_cast<const uint8_t*>(p) - 8, sizeof h);
  return h;
}

class Heap : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test_ram(), nullptr);
    std::memset(test_ram(), 0, 4 * MiB);
    fake::set_kernel_text(0, 0);
    console_serial_init(0);
    fake::uart_clear();
    kheap_reset_for_tests();
  }
  void TearDown() override { fake::reset_kernel_text(); }

  // A page allocator whose only free memory is one ConventionalMemory run of
  // the given size at the RAM base.
  void pages(uint64_t bytes) {
    map = MemMap{};
    map.add(EFI_CONVENTIONAL_MEMORY, RAM_BASE, bytes / PAGE);
    bi = map.boot_info();
    ASSERT_EQ(pmm_init(&bi), 0);
  }
  void heap64() {
    pages(RAM_SIZE);
    ASSERT_EQ(kheap_init(64 * MiB), 0);
  }
  uint64_t free_blocks() {
    uint64_t n = 0;
    kheap_walk_stats(nullptr, &n, nullptr, nullptr);
    return n;
  }
  uint64_t block_count() {
    uint64_t n = 0;
    kheap_walk_stats(nullptr, nullptr, nullptr, &n);
    return n;
  }

  MemMap map;
  BootInfo bi{};
};

TEST_F(Heap, CreationNeedsThePageAllocator) {
  BootInfo bad{};
  ASSERT_EQ(pmm_init(&bad), -1);
  EXPECT_EQ(kheap_init(64 * MiB), -1);
  EXPECT_EQ(kheap_ready(), 0);
  EXPECT_EQ(kmalloc(16), nullptr);
  EXPECT_EQ(kheap_base(), 0u);
  EXPECT_EQ(kheap_end(), 0u);
}

TEST_F(Heap, CreationFromOneRunAndItsStatistics) {
  heap64();
  EXPECT_EQ(kheap_ready(), 1);
  EXPECT_EQ(kheap_base(), RAM_BASE);
  EXPECT_EQ(kheap_end(), RAM_BASE + 64 * MiB);
  HeapStats s = kheap_stats();
  EXPECT_EQ(s.total, 64 * MiB - 40);
  EXPECT_EQ(s.free, s.total);
  EXPECT_EQ(s.used, 0u);
  EXPECT_EQ(s.peak, 0u);
  // A second creation changes nothing.
  EXPECT_EQ(kheap_init(128 * MiB), 0);
  EXPECT_EQ(kheap_end(), RAM_BASE + 64 * MiB);
}

TEST_F(Heap, HalvesTheRequestUntilARunFits) {
  pages(2 * GiB);  // only the start of it is real memory; the heap writes only there
  ASSERT_EQ(kheap_init(3 * GiB), 0);
  EXPECT_EQ(kheap_end() - kheap_base(), 3 * GiB / 2);

  kheap_reset_for_tests();
  pages(2 * GiB);
  ASSERT_EQ(kheap_init(0), 0);  // 0 asks for 2 GiB, which fits exactly
  EXPECT_EQ(kheap_end() - kheap_base(), 2 * GiB);

  kheap_reset_for_tests();
  pages(RAM_SIZE);
  ASSERT_EQ(kheap_init(0), 0);  // 2 GiB, 1 GiB, 512 MiB, 256 MiB fail; 128 MiB fits
  EXPECT_EQ(kheap_end() - kheap_base(), RAM_SIZE);
}

TEST_F(Heap, GivesUpBelowSixtyFourMegabytes) {
  pages(32 * MiB);
  EXPECT_EQ(kheap_init(0), -1);
  EXPECT_EQ(kheap_ready(), 0);
  EXPECT_EQ(kmalloc(1), nullptr);
  EXPECT_EQ(pmm_stats().free_pages, 32 * MiB / PAGE);  // nothing was taken
}

TEST_F(Heap, ASmallRequestIsRaisedToTheFloor) {
  pages(RAM_SIZE);
  ASSERT_EQ(kheap_init(1 * MiB), 0);
  EXPECT_EQ(kheap_end() - kheap_base(), 64 * MiB);

  kheap_reset_for_tests();
  pages(RAM_SIZE);
  ASSERT_EQ(kheap_init(64 * MiB + 1), 0);  // rounded up to whole pages
  EXPECT_EQ(kheap_end() - kheap_base(), 64 * MiB + PAGE);
}

TEST_F(Heap, OneByteCountsAsOneByte) {
  heap64();
  void* p = kmalloc(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(addr(p) % 16, 0u);
  EXPECT_EQ(header_of(p)->requested, 1u);
  EXPECT_EQ(kheap_block_requested(p), 1u);
  HeapStats s = kheap_stats();
  EXPECT_EQ(s.used, 1u);
  EXPECT_EQ(s.peak, 1u);
  EXPECT_EQ(s.free, s.total - 1);

  void* q = kmalloc(100);
  kfree(p);
  s = kheap_stats();
  EXPECT_EQ(s.used, 100u);
  EXPECT_EQ(s.peak, 101u);
  EXPECT_EQ(s.free, s.total - 100);
  kfree(q);
  EXPECT_EQ(kheap_stats().used, 0u);
  EXPECT_EQ(kheap_stats().peak, 101u);
  EXPECT_EQ(block_count(), 1u);
}

TEST_F(Heap, AlignmentRules) {
  heap64();
  // Align 0 and 8 mean 16: the same place kmalloc would choose.
  void* a = kmalloc(24);
  kfree(a);
  for (uint64_t align : {0ull, 8ull, 16ull}) {
    void* p = kmalloc_aligned(24, align);
    EXPECT_EQ(p, a) << "align " << align;
    kfree(p);
  }
  // A first block at the region start puts a 16-aligned payload at 64.
  EXPECT_EQ(addr(a), RAM_BASE + 64);

  void* big = kmalloc_aligned(100, 4096);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(addr(big) % 4096, 0u);
  HeapBlock* h = header_of(big);
  EXPECT_EQ(addr(h), RAM_BASE);  // the gap before the tag stays inside this block
  EXPECT_EQ(h->size, addr(big) + 112 - (RAM_BASE + 40));
  EXPECT_EQ(kheap_block_requested(big), 100u);

  // 33 rounds up to 64.
  void* odd = kmalloc_aligned(16, 33);
  EXPECT_EQ(addr(odd) % 64, 0u);
  EXPECT_EQ(kmalloc_aligned(16, 1ull << 63), nullptr);
  EXPECT_EQ(kmalloc(0), nullptr);
  EXPECT_EQ(kmalloc(~0ull), nullptr);
  EXPECT_EQ(kmalloc(65 * MiB), nullptr);
}

TEST_F(Heap, SplitOnlyWhenTheRemainderExceedsEightyEight) {
  heap64();
  // Block sizes are 8 more than a multiple of 16 and a carve consumes 8 more
  // than one, so remainders are multiples of 16: 80 is the largest that stays
  // slack, 96 the smallest that splits.
  void* hole = kmalloc(256);  // block size 24 + 256 = 280
  void* guard = kmalloc(16);
  ASSERT_NE(guard, nullptr);
  kfree(hole);
  uint64_t before = block_count();

  void* p = kmalloc(176);  // consumes 24 + 176 = 200: remainder 80
  ASSERT_EQ(p, hole);
  EXPECT_EQ(header_of(p)->size, 280u);
  EXPECT_EQ(block_count(), before);
  EXPECT_EQ(kheap_block_requested(p), 176u);
  kfree(p);

  p = kmalloc(160);  // consumes 184: remainder 96 becomes a free block of 56
  ASSERT_EQ(p, hole);
  EXPECT_EQ(header_of(p)->size, 184u);
  EXPECT_EQ(block_count(), before + 1);
  HeapBlock* rest = header_of(p)->next;
  EXPECT_EQ(rest->free, 1);
  EXPECT_EQ(rest->size, 56u);
  EXPECT_EQ(addr(rest), addr(p) + 160);
  // The split-off block serves a later request of up to 56 - 24 = 32 bytes.
  EXPECT_EQ(addr(kmalloc(32)), addr(rest) + 64);
}

TEST_F(Heap, FreeingThreeNeighboursInAnyOrderLeavesOneBlock) {
  std::array<int, 3> order = {0, 1, 2};
  do {
    kheap_reset_for_tests();
    heap64();
    void* b[3] = {kmalloc(100), kmalloc(200), kmalloc(300)};
    void* guard = kmalloc(16);  // keeps the tail's free block apart
    ASSERT_NE(guard, nullptr);
    uint64_t span = header_of(b[0])->size + header_of(b[1])->size + header_of(b[2])->size + 2 * 40;
    for (int i : order) kfree(b[i]);
    SCOPED_TRACE(testing::Message() << order[0] << order[1] << order[2]);
    EXPECT_EQ(block_count(), 3u);  // the merged block, the guard, the tail
    EXPECT_EQ(free_blocks(), 2u);
    HeapBlock* first = header_of(guard)->prev;
    EXPECT_EQ(first->free, 1);
    EXPECT_EQ(addr(first), RAM_BASE);
    EXPECT_EQ(first->size, span);
    EXPECT_EQ(first->prev, nullptr);
    EXPECT_EQ(kheap_stats().used, 16u);
    // Everything freed: one block spanning the region again.
    kfree(guard);
    EXPECT_EQ(block_count(), 1u);
    uint64_t largest = 0;
    kheap_walk_stats(&largest, nullptr, nullptr, nullptr);
    EXPECT_EQ(largest, kheap_stats().total);
  } while (std::next_permutation(order.begin(), order.end()));
}

TEST_F(Heap, WalkersReportBlocksAndBytes) {
  heap64();
  void* a = kmalloc(100);
  void* b = kmalloc(200);
  kmalloc(300);
  kfree(b);
  uint64_t largest, nfree, nused, nblocks, free_bytes, used_bytes;
  kheap_walk_stats(&largest, &nfree, &nused, &nblocks);
  kheap_byte_sums(&free_bytes, &used_bytes);
  EXPECT_EQ(nblocks, 4u);
  EXPECT_EQ(nfree, 2u);
  EXPECT_EQ(nused, 2u);
  EXPECT_EQ(used_bytes, header_of(a)->size + (24 + 304));
  EXPECT_EQ(free_bytes + used_bytes + 3 * 40, kheap_stats().total);
  EXPECT_EQ(largest, free_bytes - (24 + 208));
  kheap_walk_stats(nullptr, nullptr, nullptr, nullptr);  // every output is optional
  kheap_byte_sums(nullptr, nullptr);
}

TEST_F(Heap, FreesOfAnythingButALiveBlockAreIgnored) {
  heap64();
  uint8_t* p = static_cast<uint8_t*>(kmalloc(256));
  uint8_t* q = static_cast<uint8_t*>(kmalloc(64));
  ASSERT_NE(q, nullptr);
  HeapBlock* real = header_of(p);
  const HeapStats before = kheap_stats();
  const uint64_t blocks = block_count();
  uint64_t rejected = kheap_rejected_frees();

  auto write_tag = [](uint8_t* at, const void* header) {
    uint32_t magic = KHEAP_MAGIC;
    std::memcpy(at - 16, &magic, 4);
    std::memcpy(at - 8, &header, 8);
  };

  // A forged tag in the payload naming the block's real header.
  write_tag(p + 64, real);
  // A forged tag naming a forged header, both inside the payload.
  HeapBlock fake{};
  fake.size = 64;
  fake.free = 0;
  fake.align_shift = 4;
  fake.requested = 16;
  std::memcpy(p + 128, &fake, sizeof fake);
  write_tag(p + 192, p + 128);
  // A forged tag naming a header outside the heap.
  write_tag(p + 240, reinterpret_cast<void*>(0x1000));

  static uint8_t foreign[64] __attribute__((aligned(16)));
  void* bad[] = {p + 64,  p + 192, p + 240, p + 16, p + 1,
                 foreign + 32, reinterpret_cast<void*>(RAM_BASE), reinterpret_cast<void*>(kheap_end())};
  for (void* x : bad) {
    kfree(x);
    EXPECT_EQ(kheap_block_requested(x), 0u) << x;
  }
  EXPECT_EQ(kheap_rejected_frees(), rejected + std::size(bad));
  EXPECT_EQ(block_count(), blocks);
  EXPECT_EQ(kheap_stats().used, before.used);
  EXPECT_EQ(kheap_block_requested(p), 256u);
  EXPECT_EQ(real->free, 0);
  EXPECT_NE(fake::uart_output().find("kfree: ignored"), std::string::npos);

  // A double free is ignored; null is no error at all.
  kfree(q);
  HeapStats after_one = kheap_stats();
  rejected = kheap_rejected_frees();
  kfree(q);
  EXPECT_EQ(kheap_rejected_frees(), rejected + 1);
  EXPECT_EQ(kheap_stats().used, after_one.used);
  kfree(nullptr);
  EXPECT_EQ(kheap_rejected_frees(), rejected + 1);

  // The heap still works: p frees and the space is reused.
  kfree(p);
  EXPECT_EQ(kheap_stats().used, 0u);
  EXPECT_EQ(block_count(), 1u);
  EXPECT_EQ(kmalloc(256), p);
}

TEST_F(Heap, ForgedTagsThatFitTheBlockAreIgnored) {
  heap64();
  // A block with 80 bytes of slack: a forged tag 32 bytes into its payload,
  // naming its real header, leaves room for the requested size.
  void* hole = kmalloc(256);
  void* guard = kmalloc(16);
  ASSERT_NE(guard, nullptr);
  kfree(hole);
  uint8_t* p = static_cast<uint8_t*>(kmalloc(176));
  ASSERT_EQ(header_of(p)->size, 280u);
  HeapBlock* real = header_of(p);
  uint32_t magic = KHEAP_MAGIC;
  std::memcpy(p + 16, &magic, 4);
  std::memcpy(p + 24, &real, 8);
  kfree(p + 32);
  EXPECT_EQ(real->free, 0);
  EXPECT_EQ(kheap_block_requested(p + 32), 0u);

  // A forged header inside a payload that claims to be the last block of the
  // heap, with a tag after it.
  uint8_t* big = static_cast<uint8_t*>(kmalloc(4096));
  uint8_t* at = big + 1024;
  HeapBlock fake{};
  fake.size = kheap_end() - (addr(at) + 40);
  fake.requested = 16;
  fake.align_shift = 4;
  std::memcpy(at, &fake, sizeof fake);
  std::memcpy(at + 48, &magic, 4);
  std::memcpy(at + 56, &at, 8);
  const uint64_t blocks = block_count();
  kfree(at + 64);
  EXPECT_EQ(kheap_block_requested(at + 64), 0u);
  EXPECT_EQ(block_count(), blocks);
  EXPECT_EQ(addr(header_of(hole)), RAM_BASE);  // the list still starts at the region
  kfree(p);
  kfree(guard);
  kfree(big);
  EXPECT_EQ(block_count(), 1u);
}

TEST_F(Heap, AForgedChainOfHeadersNeverReachesTheRealList) {
  heap64();
  uint8_t* payload = static_cast<uint8_t*>(kmalloc(4096));
  void* after = kmalloc(64);
  HeapBlock* real_next = header_of(payload)->next;
  ASSERT_EQ(real_next, header_of(after));
  // Three consistent headers inside the payload: free f2, live f, free g whose
  // next is the real block after the payload.
  HeapBlock* f2 = reinterpret_cast<HeapBlock*>(payload + 256);
  HeapBlock* f = reinterpret_cast<HeapBlock*>(payload + 512);
  HeapBlock* g = reinterpret_cast<HeapBlock*>(payload + 1024);
  *f2 = HeapBlock{512 - 256 - 40, 0, 1, 0, f, nullptr};
  *f = HeapBlock{1024 - 512 - 40, 16, 0, 4, g, f2};
  *g = HeapBlock{addr(real_next) - addr(g) - 40, 0, 1, 0, real_next, f};
  uint8_t* fp = payload + 512 + 64;
  uint32_t magic = KHEAP_MAGIC;
  std::memcpy(fp - 16, &magic, 4);
  std::memcpy(fp - 8, &f, 8);
  const uint64_t blocks = block_count();

  kfree(fp);
  // Whatever became of the forged headers, the real ones are untouched.
  EXPECT_EQ(real_next->prev, header_of(payload));
  EXPECT_EQ(header_of(payload)->next, real_next);
  EXPECT_EQ(block_count(), blocks);
  EXPECT_EQ(addr(header_of(payload)), RAM_BASE);
  kfree(after);
  kfree(payload);
  EXPECT_EQ(block_count(), 1u);
  EXPECT_EQ(kmalloc(64), reinterpret_cast<void*>(RAM_BASE + 64));
}

TEST_F(Heap, AStaleCopyOfAFreedPointerStaysDead) {
  heap64();
  void* a = kmalloc(64);
  void* b = kmalloc(64);
  void* c = kmalloc(64);
  kfree(a);
  kfree(b);  // b's header is absorbed into a's block
  uint64_t rejected = kheap_rejected_frees();
  kfree(b);
  EXPECT_EQ(kheap_rejected_frees(), rejected + 1);
  EXPECT_EQ(kheap_block_requested(c), 64u);
  EXPECT_EQ(block_count(), 3u);
}

}  // namespace
