// Software page tables over real table pages at QEMU's RAM base: building from
// a memory map, the re-map rule and its conflict line, ranges, queries, table
// sharing, and the failure lines of the start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drevalcore/console/console.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/mm/vmm.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"

namespace {

using memtest::MemMap;
using memtest::PAGE;
using memtest::RAM_BASE;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t RAM_SIZE = 16 * MiB;

uint8_t* test_ram() {
  static uint8_t* ram = memtest::map_low_ram(RAM_BASE, RAM_SIZE);
  return ram;
}

class Vmm : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test_ram(), nullptr);
    std::memset(test_ram(), 0xA5, RAM_SIZE);  // tables must be zeroed when made
    fake::set_kernel_text(0, 0);
    console_serial_init(0);
    fake::uart_clear();
  }
  void TearDown() override { fake::reset_kernel_text(); }

  // Free RAM at the base for the tables, plus whatever the test adds.
  void build(MemMap& m, uint64_t table_pages = RAM_SIZE / PAGE) {
    m.add(EFI_CONVENTIONAL_MEMORY, RAM_BASE, table_pages);
    bi = m.boot_info();
    ASSERT_EQ(pmm_init(&bi), 0);
  }
  int32_t init(MemMap& m) {
    build(m);
    fake::uart_clear();
    return vmm_init(&bi);
  }
  uint64_t free_pages() { return pmm_stats().free_pages; }
  bool printed(const std::string& line) { return fake::uart_output().find(line) != std::string::npos; }

  BootInfo bi{};
};

TEST_F(Vmm, InitMapsRamDevicesAndTheFramebuffer) {
  MemMap m;
  m.add(EFI_LOADER_CODE, 0x80000000, 4);
  m.add(EFI_BOOT_SERVICES_DATA, 0x80004000, 4);
  m.add(EFI_ACPI_MEMORY_NVS, 0x90000000, 1);
  m.add(EFI_MEMORY_MAPPED_IO, 0x9000000, 1);  // devices are not RAM
  m.add(EFI_RESERVED_MEMORY, 0xA0000000, 1);
  build(m);
  bi.framebuffer.base = 0x10000000;
  bi.framebuffer.size = 3 * PAGE + 1;
  fake::uart_clear();
  ASSERT_EQ(vmm_init(&bi), 0);
  EXPECT_EQ(fake::uart_output(), "VMM initialized (mapped RAM, CR3 switched)\r\n");

  VmmQuery q{};
  for (uint64_t a : std::initializer_list<uint64_t>{0x80000000ull, 0x80007FFFull, 0x90000000ull, RAM_BASE + 0x1234, RAM_BASE + RAM_SIZE - 1}) {
    ASSERT_EQ(vmm_query(a, &q), 1) << std::hex << a;
    EXPECT_EQ(q.present, 1u);
    EXPECT_EQ(q.writable, 1u);
    EXPECT_EQ(q.executable, 1u);
    EXPECT_EQ(vmm_translate(a), a);  // identity
  }
  for (uint64_t a : std::initializer_list<uint64_t>{0x9000000ull, 0xA0000000ull, 0x80008000ull, RAM_BASE + RAM_SIZE})
    EXPECT_EQ(vmm_query(a, nullptr), 0) << std::hex << a;
  // Device pages and every framebuffer page, including the one with the last byte.
  EXPECT_EQ(vmm_query(0xFEE00000, &q), 1);
  EXPECT_EQ(vmm_query(0xFED00FFF, &q), 1);
  EXPECT_EQ(vmm_query(0x10003000, &q), 1);
  EXPECT_EQ(vmm_query(0x10004000, &q), 0);
}

TEST_F(Vmm, QueryInAHoleClearsTheAnswer) {
  MemMap m;
  ASSERT_EQ(init(m), 0);
  VmmQuery q{1, 1, 1};
  EXPECT_EQ(vmm_query(0x123456789000ull, &q), 0);  // no tables on the way
  EXPECT_EQ(q.present + q.writable + q.executable, 0u);
  ASSERT_EQ(vmm_map_page(0x7400000000ull, 0x5000, VMM_FLAGS_RAM), 0);
  q = {1, 1, 1};
  EXPECT_EQ(vmm_query(0x7400001000ull, &q), 0);  // its level-1 table exists, the entry is empty
  EXPECT_EQ(q.present + q.writable + q.executable, 0u);
  EXPECT_EQ(vmm_translate(0x123456789000ull), 0u);
}

TEST_F(Vmm, SamePageTwiceAndConflicts) {
  MemMap m;
  ASSERT_EQ(init(m), 0);
  const uint64_t v = 0x7000000000ull;
  ASSERT_EQ(vmm_map_page(v, 0x5000, VMM_FLAGS_RAM | VMM_NO_EXECUTE), 0);
  fake::uart_clear();
  uint64_t pages = free_pages();
  // Same frame and writable bit: accepted, nothing changes (other bits ignored).
  EXPECT_EQ(vmm_map_page(v + 0x10, 0x5ABC, VMM_FLAGS_MMIO), 0);
  EXPECT_EQ(free_pages(), pages);
  EXPECT_EQ(vmm_translate(v + 0x10), 0x5010u);
  VmmQuery q{};
  ASSERT_EQ(vmm_query(v, &q), 1);
  EXPECT_EQ(q.executable, 0u);  // the first mapping's no-execute bit stays
  EXPECT_EQ(fake::uart_output(), "");

  EXPECT_EQ(vmm_map_page(v, 0x6000, VMM_FLAGS_RAM), -1);  // another frame
  EXPECT_EQ(fake::uart_output(), "VMM map conflict\r\n");
  EXPECT_EQ(vmm_map_page(v, 0x5000, 0), -1);  // writable bit changed
  EXPECT_EQ(fake::uart_output(), "VMM map conflict\r\nVMM map conflict\r\n");
  EXPECT_EQ(vmm_translate(v), 0x5000u);
  ASSERT_EQ(vmm_query(v, &q), 1);
  EXPECT_EQ(q.writable, 1u);

  EXPECT_EQ(vmm_unmap_page(v), 0);
  EXPECT_EQ(vmm_query(v, nullptr), 0);
  EXPECT_EQ(vmm_unmap_page(v), -1);
  EXPECT_EQ(vmm_unmap_page(0x123456789000ull), -1);
}

TEST_F(Vmm, RangeLengths) {
  MemMap m;
  ASSERT_EQ(init(m), 0);
  const uint64_t v = 0x7100000000ull;
  EXPECT_EQ(vmm_map_range(v, 0x1000000, 0, VMM_FLAGS_RAM), 0);
  EXPECT_EQ(vmm_query(v, nullptr), 0);
  EXPECT_EQ(vmm_map_range(v, 0x1000000, 4097, VMM_FLAGS_RAM), 0);
  EXPECT_EQ(vmm_translate(v + 4096), 0x1001000u);
  EXPECT_EQ(vmm_query(v + 8192, nullptr), 0);

  // A range stops at the first conflict; the pages before it stay mapped.
  ASSERT_EQ(vmm_map_page(v + 5 * PAGE, 0x9999000, VMM_FLAGS_RAM), 0);
  fake::uart_clear();
  EXPECT_EQ(vmm_map_range(v + 2 * PAGE, 0x1002000, 6 * PAGE, VMM_FLAGS_RAM), -1);
  EXPECT_EQ(fake::uart_output(), "VMM map conflict\r\n");
  EXPECT_EQ(vmm_translate(v + 4 * PAGE), 0x1004000u);
  EXPECT_EQ(vmm_query(v + 6 * PAGE, nullptr), 0);
}

TEST_F(Vmm, NeighbouringRegionsShareTables) {
  MemMap m;
  ASSERT_EQ(init(m), 0);
  const uint64_t v = 0x10000000000ull;  // a 512 GiB slot of its own
  uint64_t pages = free_pages();
  ASSERT_EQ(vmm_map_page(v, v, VMM_FLAGS_RAM), 0);
  EXPECT_EQ(pages - free_pages(), 3u);  // level-3, level-2 and level-1 tables
  pages = free_pages();
  ASSERT_EQ(vmm_map_page(v + 2 * MiB, v + 2 * MiB, VMM_FLAGS_RAM), 0);  // same level-2 table
  EXPECT_EQ(pages - free_pages(), 1u);                                  // only a new level-1 table
  pages = free_pages();
  ASSERT_EQ(vmm_map_range(v + PAGE, v + PAGE, 511 * PAGE, VMM_FLAGS_RAM), 0);  // fills that level-1 table
  EXPECT_EQ(pages - free_pages(), 0u);
}

TEST_F(Vmm, InitFailureLines) {
  // The page allocator is not ready.
  BootInfo none{};
  ASSERT_EQ(pmm_init(&none), -1);
  fake::uart_clear();
  EXPECT_EQ(vmm_init(&none), -1);
  EXPECT_EQ(fake::uart_output(), "VMM init failed: PMM not ready\r\n");

  MemMap m;
  build(m, 2);
  fake::uart_clear();
  EXPECT_EQ(vmm_init(nullptr), -1);
  BootInfo no_stride = bi;
  no_stride.mmap_desc_size = 0;
  EXPECT_EQ(vmm_init(&no_stride), -1);
  EXPECT_EQ(fake::uart_output(),
            "VMM init failed: missing BootInfo\r\nVMM init failed: missing BootInfo\r\n");

  // Two free pages: the root, then one table for the RAM region; the region's
  // next table is missing.
  fake::uart_clear();
  EXPECT_EQ(vmm_init(&bi), -1);
  EXPECT_EQ(fake::uart_output(), "VMM init failed: mapping RAM region\r\n");

  // No page at all for the root.
  MemMap empty;
  build(empty, 0);
  ASSERT_EQ(pmm_alloc_pages(1), nullptr);
  fake::uart_clear();
  EXPECT_EQ(vmm_init(&bi), -1);
  EXPECT_EQ(fake::uart_output(), "VMM init failed: no memory for PML4\r\n");
}

TEST_F(Vmm, FailureWhileMappingDevicesOrFramebuffer) {
  // Just enough pages for the root and the RAM's 3 tables; none for the first
  // device page's.
  MemMap m;
  build(m, 4);
  fake::uart_clear();
  EXPECT_EQ(vmm_init(&bi), -1);
  EXPECT_EQ(fake::uart_output(), "VMM init failed: map LAPIC MMIO\r\n");

  // 6 pages: the root and 3 tables for the RAM, 2 more for the LAPIC page
  // (the level-3 table is shared); the HPET page shares the LAPIC's level-2
  // table but needs a level-1 table of its own.
  MemMap m2;
  build(m2, 6);
  fake::uart_clear();
  EXPECT_EQ(vmm_init(&bi), -1);
  EXPECT_EQ(fake::uart_output(), "VMM init failed: map HPET MMIO\r\n");

  MemMap m3;
  build(m3, 7);
  bi.framebuffer.base = 0x7300000000ull;
  bi.framebuffer.size = PAGE;
  fake::uart_clear();
  EXPECT_EQ(vmm_init(&bi), -1);
  EXPECT_EQ(fake::uart_output(), "VMM init failed: map GOP framebuffer\r\n");
}

}  // namespace
