// Page allocator: building from a memory map (usable types, the first MiB,
// the 64 GiB limit, reserved ranges), first fit, freeing and statistics, and
// the word-skipping search against a bit-by-bit model on random maps.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "drevalcore/mm/pmm.h"
#include "fakes/fake_arch_extra.h"
#include "fixtures/memmap_builder.h"

namespace {

using memtest::MemMap;
using memtest::PAGE;

constexpr uint64_t GiB = 1ull << 30;

class Pmm : public ::testing::Test {
 protected:
  // No kernel code in the synthetic maps unless a test places it.
  void SetUp() override { fake::set_kernel_text(0, 0); }
  void TearDown() override { fake::reset_kernel_text(); }

  int32_t build(MemMap& m) {
    bi = m.boot_info();
    return pmm_init(&bi);
  }
  BootInfo bi{};
};

TEST_F(Pmm, RefusesMissingOrUselessMaps) {
  MemMap m;
  m.add(EFI_CONVENTIONAL_MEMORY, 0x100000, 16);
  BootInfo ok = m.boot_info();
  ASSERT_EQ(pmm_init(&ok), 0);
  ASSERT_EQ(pmm_ready(), 1);

  EXPECT_EQ(pmm_init(nullptr), -1);
  EXPECT_EQ(pmm_ready(), 0);
  BootInfo no_map = ok;
  no_map.mmap_addr = 0;
  EXPECT_EQ(pmm_init(&no_map), -1);
  BootInfo no_stride = ok;
  no_stride.mmap_desc_size = 0;
  EXPECT_EQ(pmm_init(&no_stride), -1);

  // Loader, boot-services and reserved memory are no usable memory.
  MemMap useless;
  useless.add(EFI_LOADER_DATA, 0x100000, 64);
  useless.add(EFI_BOOT_SERVICES_DATA, 0x200000, 64);
  useless.add(EFI_RESERVED_MEMORY, 0x300000, 64);
  EXPECT_EQ(build(useless), -1);
  EXPECT_EQ(pmm_ready(), 0);
  EXPECT_EQ(pmm_alloc_page(), 0u);
  EXPECT_EQ(pmm_alloc_pages(1), nullptr);
}

TEST_F(Pmm, FirstMegabyteIsNeverFreed) {
  MemMap m;
  m.add(EFI_CONVENTIONAL_MEMORY, 0x80000, (0x200000 - 0x80000) / PAGE);
  ASSERT_EQ(build(m), 0);
  PmmStats s = pmm_stats();
  EXPECT_EQ(s.total_pages, 384u);  // the whole descriptor counts as usable
  EXPECT_EQ(s.free_pages, 256u);   // only 0x100000..0x200000 is free
  EXPECT_EQ(s.used_pages, 128u);
  EXPECT_EQ(s.total_bytes, 384u * PAGE);
  EXPECT_EQ(s.free_bytes, 256u * PAGE);
  EXPECT_EQ(s.used_bytes, 128u * PAGE);
  EXPECT_EQ(pmm_alloc_page(), 0x100000u);

  // A descriptor that ends at page 256 frees nothing.
  MemMap low;
  low.add(EFI_CONVENTIONAL_MEMORY, 0x1000, 255);
  ASSERT_EQ(build(low), 0);
  EXPECT_EQ(pmm_stats().free_pages, 0u);
  EXPECT_EQ(pmm_alloc_page(), 0u);
}

TEST_F(Pmm, OnlyConventionalMemoryIsFreeAndOnlyUsableTypesCount) {
  MemMap m;
  m.add(EFI_CONVENTIONAL_MEMORY, 0x100000, 16);
  m.add(EFI_RUNTIME_SERVICES_CODE, 0x110000, 1);
  m.add(EFI_RUNTIME_SERVICES_DATA, 0x111000, 2);
  m.add(EFI_ACPI_RECLAIM_MEMORY, 0x113000, 3);
  m.add(EFI_ACPI_MEMORY_NVS, 0x116000, 4);
  m.add(EFI_BOOT_SERVICES_CODE, 0x11A000, 5);
  m.add(EFI_MEMORY_MAPPED_IO, 0x9000000, 1);
  ASSERT_EQ(build(m), 0);
  EXPECT_EQ(pmm_stats().total_pages, 16u + 1 + 2 + 3 + 4);
  EXPECT_EQ(pmm_stats().free_pages, 16u);
  EXPECT_EQ(pmm_alloc_pages(17), nullptr);
  EXPECT_EQ(reinterpret_cast<uint64_t>(pmm_alloc_pages(16)), 0x100000u);
}

TEST_F(Pmm, SixtyFourGigabyteLimit) {
  MemMap m;
  m.add(EFI_CONVENTIONAL_MEMORY, 0x100000, 16);
  m.add(EFI_CONVENTIONAL_MEMORY, 64 * GiB - 16 * PAGE, 32);  // crosses the limit
  m.add(EFI_CONVENTIONAL_MEMORY, 65 * GiB, 1024);            // beyond it
  ASSERT_EQ(build(m), 0);
  EXPECT_EQ(pmm_stats().total_pages, 32u);
  EXPECT_EQ(pmm_stats().free_pages, 32u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(pmm_alloc_pages(16)), 0x100000u);
  EXPECT_EQ(reinterpret_cast<uint64_t>(pmm_alloc_pages(16)), 64 * GiB - 16 * PAGE);
  EXPECT_EQ(pmm_alloc_page(), 0u);

  // Freeing a run that reaches past the limit frees only the pages below it.
  pmm_free_pages(64 * GiB - 16 * PAGE, 1000);
  EXPECT_EQ(pmm_stats().free_pages, 16u);
  pmm_free_pages(64 * GiB, 1);  // beyond the bitmap: ignored
  EXPECT_EQ(pmm_stats().free_pages, 16u);
}

TEST_F(Pmm, MemoryAboveTheHighestUsableDescriptorIsNeverHandedOut) {
  MemMap m;
  m.add(EFI_CONVENTIONAL_MEMORY, 0x40000000, 16);
  m.add(EFI_LOADER_DATA, 0x40010000, 16);
  ASSERT_EQ(build(m), 0);
  EXPECT_EQ(pmm_alloc_pages(17), nullptr);
  // Freeing the loader's pages cannot make the bitmap reach beyond its end.
  pmm_free_pages(0x40010000, 16);
  EXPECT_EQ(pmm_alloc_pages(17), nullptr);
  EXPECT_EQ(pmm_stats().free_pages, 16u);
}

TEST_F(Pmm, ReservesTheKernelCode) {
  // Kernel code [0x100800, 0x103001) covers pages 0x100..0x103.
  MemMap m;
  m.add(EFI_CONVENTIONAL_MEMORY, 0, 0x200);  // pages 0..511
  fake::set_kernel_text(0x100800, 0x103001);
  ASSERT_EQ(build(m), 0);
  EXPECT_EQ(pmm_stats().free_pages, 512u - 256 - 4);
  EXPECT_EQ(pmm_alloc_page(), 0x104000u);

  // Markers the wrong way round reserve nothing.
  fake::set_kernel_text(0x103000, 0x100000);
  ASSERT_EQ(build(m), 0);
  EXPECT_EQ(pmm_alloc_page(), 0x100000u);
}

TEST_F(Pmm, ReservesThePagesHoldingTheMemoryMap) {
  static uint8_t* ram = memtest::map_low_ram(memtest::RAM_BASE, 64 * PAGE);
  ASSERT_NE(ram, nullptr);
  MemMap m;
  m.add(EFI_CONVENTIONAL_MEMORY, memtest::RAM_BASE, 64);
  // The map straddles the first two pages of the RAM.
  bi = m.boot_info(ram + PAGE - 16);
  ASSERT_EQ(pmm_init(&bi), 0);
  EXPECT_EQ(pmm_stats().free_pages, 62u);
  EXPECT_EQ(pmm_alloc_page(), memtest::RAM_BASE + 2 * PAGE);
}

TEST_F(Pmm, FreeIgnoresBadArgumentsAndDoubleFrees) {
  MemMap m;
  m.add(EFI_CONVENTIONAL_MEMORY, 0x100000, 64);
  ASSERT_EQ(build(m), 0);
  uint64_t a = reinterpret_cast<uint64_t>(pmm_alloc_pages(8));
  ASSERT_EQ(a, 0x100000u);
  EXPECT_EQ(pmm_stats().free_pages, 56u);
  pmm_free_pages(a + 1, 8);  // unaligned
  pmm_free_pages(a, 0);
  pmm_free_page(a + 16);
  EXPECT_EQ(pmm_stats().free_pages, 56u);
  pmm_free_pages(a, 4);
  EXPECT_EQ(pmm_stats().free_pages, 60u);
  pmm_free_pages(a, 8);  // half of it is free already
  EXPECT_EQ(pmm_stats().free_pages, 64u);
  pmm_free_page(a);
  EXPECT_EQ(pmm_stats().free_pages, 64u);
  EXPECT_EQ(pmm_stats().used_pages, 0u);
}

// The search with its word skips must pick exactly the run a bit-by-bit first
// fit from page 256 picks.
struct Model {
  std::vector<uint8_t> used;
  uint64_t free_pages = 0;
  void reset(uint64_t count) {
    used.assign(count, 1);
    free_pages = 0;
  }
  uint64_t alloc(uint64_t n) {
    uint64_t run = 0;
    for (uint64_t p = 256; p < used.size(); p++) {
      if (used[p]) {
        run = 0;
        continue;
      }
      if (++run == n) {
        for (uint64_t q = p + 1 - n; q <= p; q++) used[q] = 1;
        free_pages -= n;
        return (p + 1 - n) * PAGE;
      }
    }
    return 0;
  }
  void free(uint64_t first, uint64_t n) {
    for (uint64_t p = first; p < first + n && p < used.size(); p++) {
      free_pages += used[p];
      used[p] = 0;
    }
  }
};

TEST_F(Pmm, FirstFitMatchesABitByBitScanOnRandomMaps) {
  std::mt19937_64 rng(20260501);
  for (int round = 0; round < 24; round++) {
    // Free runs separated by gaps, some word-aligned and some not; the first
    // rounds start low, the last ones at QEMU's RAM base.
    uint64_t page = round < 20 ? 200 + rng() % 300 : memtest::RAM_BASE / PAGE + rng() % 70;
    MemMap m;
    Model model;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (int d = 0; d < 12; d++) {
      // Half of the starts and lengths fall on whole bitmap words.
      if (rng() % 2) page = (page + 63) & ~63ull;
      uint64_t len = rng() % 2 ? 64 * (1 + rng() % 6) : 1 + rng() % 400;
      runs.push_back({page, len});
      m.add(EFI_CONVENTIONAL_MEMORY, page * PAGE, len);
      page += len + rng() % 150;
    }
    ASSERT_EQ(build(m), 0);
    model.reset(runs.back().first + runs.back().second);
    for (auto [first, len] : runs)
      if (first + len > 256) model.free(std::max<uint64_t>(first, 256), first + len - std::max<uint64_t>(first, 256));
    ASSERT_EQ(pmm_stats().free_pages, model.free_pages) << "round " << round;

    std::vector<std::pair<uint64_t, uint64_t>> live;
    for (int op = 0, ops = round < 20 ? 250 : 60; op < ops; op++) {
      if (live.empty() || rng() % 3 != 0) {
        uint64_t n = 1 + (rng() % 4 == 0 ? rng() % 600 : rng() % 70);
        uint64_t want = model.alloc(n);
        uint64_t got = reinterpret_cast<uint64_t>(pmm_alloc_pages(n));
        ASSERT_EQ(got, want) << "round " << round << " op " << op << " n " << n;
        if (got) live.push_back({got / PAGE, n});
      } else {
        size_t i = rng() % live.size();
        // Free a part of a live run, sometimes with a neighbour's pages.
        uint64_t first = live[i].first + rng() % live[i].second;
        uint64_t n = 1 + rng() % (live[i].second + 64);
        pmm_free_pages(first * PAGE, n);
        model.free(first, n);
        live.erase(live.begin() + i);
      }
      ASSERT_EQ(pmm_stats().free_pages, model.free_pages) << "round " << round << " op " << op;
    }
  }
}

}  // namespace
