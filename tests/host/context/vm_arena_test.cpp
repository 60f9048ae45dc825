// The guarded VM arena and the native stacks, over the real page allocator on
// low host memory: the report line, the layout and its guard stamps, the halt
// on a damaged guard at the root-vocabulary creation, and the stack layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "drevalcore/mm/pmm.h"
#include "drevalcore/vm/context/vm_arena.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/vm_session.h"

namespace {

uint64_t word_at(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

class Arena : public ::testing::Test {
 protected:
  void SetUp() override {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    fake::uart_clear();
  }
};

// The arena is one per process, so everything about it runs in one test.
TEST_F(Arena, AllocationReportsLayoutAndGuards) {
  EXPECT_FALSE(dv_vm_arena_allocated());
  EXPECT_EQ(dv_vm_arena_memory(), nullptr);
  dv_vm_arena_check_guards("before");  // nothing to check yet, no halt

  // Dirty the pages the arena will get (first fit hands out the same run).
  uint64_t free_before = pmm_stats().free_pages;
  auto* dirty = static_cast<uint8_t*>(pmm_alloc_pages(1282));
  ASSERT_NE(dirty, nullptr);
  std::memset(dirty, 0x5A, 1282 * 4096);
  pmm_free_pages(reinterpret_cast<uint64_t>(dirty), 1282);

  auto* mem = static_cast<uint8_t*>(dv_vm_arena_alloc());
  ASSERT_EQ(mem, dirty + 4096);
  EXPECT_EQ(free_before - pmm_stats().free_pages, 1282u);
  EXPECT_TRUE(dv_vm_arena_allocated());
  EXPECT_EQ(dv_vm_arena_memory(), mem);
  EXPECT_EQ(dv_vm_arena_size(), 0x500000u);

  char expect[64];
  snprintf(expect, sizeof expect, "VM arena allocated: 0x%016llx (5 MB)\r\n",
           static_cast<unsigned long long>(reinterpret_cast<uint64_t>(mem)));
  EXPECT_EQ(fake::uart_output(), expect);

  // Guard, 5 MiB of zeroed memory, guard: only the two words of each guard are set.
  const uint8_t* low = mem - 4096;
  const uint8_t* high = mem + 0x500000;
  EXPECT_EQ(word_at(low), 0x5AC0FFEED0C0FFEEull);
  EXPECT_EQ(word_at(low + 4088), 0x0BAD0BADF00DF00Dull);
  EXPECT_EQ(word_at(high), 0x5AC0FFEED0C0FFEEull);
  EXPECT_EQ(word_at(high + 4088), 0x0BAD0BADF00DF00Dull);
  EXPECT_TRUE(dv_vm_guard_intact(low));
  EXPECT_TRUE(dv_vm_guard_intact(high));
  EXPECT_TRUE(std::all_of(mem, mem + 0x500000, [](uint8_t b) { return b == 0; }));
  EXPECT_EQ(low[8], 0x5A);  // the rest of a guard page is left as it was
  EXPECT_EQ(high[8], 0x5A);
  dv_vm_arena_check_guards("intact");  // no halt

  // A second request still gets guarded memory, but the first arena stays on record.
  auto* second = static_cast<uint8_t*>(dv_vm_arena_alloc());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(dv_vm_arena_memory(), mem);
  pmm_free_pages(reinterpret_cast<uint64_t>(second - 4096), 1282);

  // Overwriting the last 8 bytes of the page after the memory halts the next
  // root-vocabulary creation, naming the check.
  EXPECT_EXIT(
      {
        vmtest::Session s;
        std::memset(mem + 0x500000 + 4088, 0, 8);
        fake::uart_clear();
        vm_bootstrap_root_vocabulary(s.vm(), "ROOTX");
      },
      ::testing::ExitedWithCode(fake::IDLE_EXIT_CODE),
      "\\[VM\\]\\[arena\\] guard corruption at vm_bootstrap_root_vocabulary:entry\r\n\r\n\\[Drevalcore HAL\\] "
      "PANIC: VM arena guard corrupted");
  // The low guard's first word, with no tag given.
  EXPECT_EXIT(
      {
        std::memset(mem - 4096, 0xAA, 1);
        fake::uart_clear();
        dv_vm_arena_check_guards(nullptr);
      },
      ::testing::ExitedWithCode(fake::IDLE_EXIT_CODE), "guard corruption at unknown");

  dv_vm_arena_free();
  EXPECT_FALSE(dv_vm_arena_allocated());
  EXPECT_EQ(pmm_stats().free_pages, free_before);
}

TEST_F(Arena, NativeStackLayoutAndRelease) {
  uint64_t free_before = pmm_stats().free_pages;
  VmNativeStack st{};
  ASSERT_EQ(dv_vm_native_stack_alloc(&st), 0);
  EXPECT_EQ(free_before - pmm_stats().free_pages, 514u);
  EXPECT_EQ(st.guard, st.base);
  EXPECT_EQ(st.top, st.base + 0x201000);
  EXPECT_TRUE(dv_vm_guard_intact(st.base));
  EXPECT_TRUE(dv_vm_guard_intact(st.top));
  EXPECT_EQ(reinterpret_cast<uint64_t>(st.base) % 4096, 0u);

  dv_vm_native_stack_free(&st);
  EXPECT_EQ(st.base, nullptr);
  EXPECT_EQ(pmm_stats().free_pages, free_before);
  dv_vm_native_stack_free(&st);  // a second free does nothing
  EXPECT_EQ(pmm_stats().free_pages, free_before);
  EXPECT_EQ(dv_vm_native_stack_alloc(nullptr), -1);
}

TEST_F(Arena, NoPagesLeft) {
  // Take every free page, then ask again: both allocations report and fail.
  uint64_t free = pmm_stats().free_pages;
  void* all = pmm_alloc_pages(free);
  ASSERT_NE(all, nullptr);
  fake::uart_clear();
  VmNativeStack st{};
  EXPECT_EQ(dv_vm_native_stack_alloc(&st), -1);
  EXPECT_EQ(st.base, nullptr);
  EXPECT_EQ(fake::uart_output(), "dv_vm_native_stack_alloc: PMM allocation failed\r\n");
  fake::uart_clear();
  bool had = dv_vm_arena_allocated();
  EXPECT_EQ(dv_vm_arena_alloc(), nullptr);
  EXPECT_EQ(dv_vm_arena_allocated(), had);
  EXPECT_EQ(fake::uart_output(), "dv_vm_arena_alloc: PMM allocation failed\r\n");
  pmm_free_pages(reinterpret_cast<uint64_t>(all), free);
}

}  // namespace
