// HAL: the default table, the allocation rules (alignment, the VM memory size
// and the arena), the range check, the call wrappers, the region table with
// its freeze report, the execution-token check and the panic.
//
// The page allocator, the page tables and the heap run for real over host
// memory at QEMU's RAM address; the VM arena is a test double.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drevalcore/console/console.h"
#include "drevalcore/hal/hal.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/vm/context/vm_arena.h"
#include "drevalcore/mm/vmm.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/fresh_process.h"
#include "engine/heartbeat.h"
#include "fixtures/memmap_builder.h"

// VM arena double: a 5 MiB static buffer handed out once, or a failure.
namespace {
alignas(4096) uint8_t arena_memory[0x500000];
// Both dv_vm_arena_memory and dv_vm_arena_allocated answer from this flag, so the arena has no
// address until it is handed out.
bool arena_allocated = false;
bool arena_fails = false;
// Counts failed attempts too, because the increment comes before the failure check.
int arena_calls = 0;
}  // namespace

// The double itself doesn't refuse a second call and would return the same buffer again. That the
// HAL asks only once is therefore checked through arena_calls.
void* dv_vm_arena_alloc() {
  arena_calls++;
  if (arena_fails) return nullptr;
  arena_allocated = true;
  return arena_memory;
}
void* dv_vm_arena_memory() { return arena_allocated ? arena_memory : nullptr; }
uint64_t dv_vm_arena_size() { return sizeof arena_memory; }
bool dv_vm_arena_allocated() { return arena_allocated; }
void dv_vm_arena_free() { arena_allocated = false; }
void dv_vm_arena_check_guards(const char*) {}  // the double has no guard pages

namespace {

using memtest::PAGE;
using memtest::RAM_BASE;

constexpr uint64_t MiB = 1ull << 20;
constexpr uint64_t RAM_SIZE = 96 * MiB;
constexpr uint64_t HOLE = 0x90000000;     // not in the memory map
constexpr uint64_t NX_PAGE = 0x80000000;  // mapped with no-execute by the fixture

// Page allocator, page tables and a 64 MiB heap over 96 MiB of host memory,
// built once per process.
void ensure_memory() {
  // The flag goes up before the work starts, so a step that fails is not run again over half-built
  // allocators by the next test.
  static bool done = false;
  if (done) return;
  done = true;
  ASSERT_NE(memtest::map_low_ram(RAM_BASE, RAM_SIZE), nullptr);
  // The map and the boot info are static, so pointers kept into them stay valid after this
  // function returns.
  static memtest::MemMap map;
  map.add(EFI_CONVENTIONAL_MEMORY, RAM_BASE, RAM_SIZE / PAGE);
  static BootInfo bi = map.boot_info();
  ASSERT_EQ(pmm_init(&bi), 0);
  ASSERT_EQ(vmm_init(&bi), 0);
  // Needs the page tables from vmm_init. The page maps to its own address, outside the RAM handed
  // to the allocator, and differs from HOLE in being mapped.
  ASSERT_EQ(vmm_map_page(NX_PAGE, NX_PAGE, VMM_FLAGS_RAM | VMM_NO_EXECUTE), 0);
  ASSERT_EQ(kheap_init(64 * MiB), 0);
}

// Fixed width, as in the HAL's log lines: 0x10000 gives 0x0000000000010000. The buffer takes 2
// characters of prefix, 16 digits and the terminator, 19 in all.
std::string hex(uint64_t v) {
  char buf[19];
  snprintf(buf, sizeof buf, "0x%016llx", static_cast<unsigned long long>(v));
  return buf;
}

bool aligned(const void* p, uint64_t a) { return reinterpret_cast<uint64_t>(p) % a == 0; }

class Hal : public ::testing::Test {
 protected:
  void SetUp() override {
    ensure_memory();
    console_serial_init(0);
    console_set_tag_name(nullptr);
    fake::uart_clear();
    // The arena state is global and outlives the fixture, so each test has to start from an arena
    // not yet handed out.
    arena_allocated = false;
    arena_fails = false;
    arena_calls = 0;
    // This points at the live table, not at a copy. A test that changes an entry must put the old
    // table back for the tests after it.
    ops = hal_get_ops();
  }
  std::string out() const { return fake::uart_output(); }
  bool in_heap(const void* p) const {
    uint64_t a = reinterpret_cast<uint64_t>(p);
    return a >= kheap_base() && a < kheap_end();
  }
  HalOps* ops = nullptr;
};

TEST_F(Hal, DefaultTableIsFilledOnce) {
  // Both accessors must give the same table, otherwise an entry replaced through one would not be
  // seen through the other.
  EXPECT_EQ(hal_ops_default(), ops);
  EXPECT_EQ(ops->ticks, &timer_monotonic_ns);
  EXPECT_EQ(ops->validate_xt, &hal_validate_xt);
  EXPECT_EQ(ops->panic, &hal_panic);
  ASSERT_NE(ops->alloc, nullptr);
  ASSERT_NE(ops->free, nullptr);
  ASSERT_NE(ops->range_ok, nullptr);

  for (uint64_t arg : {uint64_t{0}, uint64_t{1}, UINT64_MAX}) {
    EXPECT_EQ(ops->hook_a(arg), 0);
    EXPECT_EQ(ops->hook_b(arg), 0);
    EXPECT_EQ(ops->hook_c(arg), 0);
  }
  ops->hook_d(nullptr);

  // A null string is refused without output: the console text checked below holds only the two
  // later calls. puts returns the count of characters and adds no line end.
  EXPECT_EQ(ops->puts(nullptr), -1);
  EXPECT_EQ(ops->puts("ok "), 3);
  EXPECT_EQ(ops->putc('Z'), 'Z');
  EXPECT_EQ(out(), "ok Z");

  // Later installs leave the table as it is.
  HalOps before = *ops;
  // The lambda captures nothing, so it converts to a plain function pointer whose address serves
  // as the marker looked for after the second install.
  int32_t (*own)(uint64_t) = [](uint64_t) { return 7; };
  ops->hook_a = own;
  hal_install_default_ops();
  EXPECT_EQ(hal_get_ops()->hook_a, own);
  *ops = before;
}

TEST_F(Hal, AllocFollowsTheRequestedAlignment) {
  // The third number is the alignment the block must really have: 16 at least, more when asked
  // for. A request for 8 or 1 gives 16, while 32, 64 and 4096 are kept.
  struct Case {
    uint64_t size, align, alignment;
  } cases[] = {
      {24, 64, 64}, {24, 8, 16}, {24, 1, 16}, {24, 16, 16}, {24, 32, 32}, {1, 4096, 4096}, {100000, 8, 16},
  };
  uint64_t used = kheap_stats().used;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " align " << c.align);
    void* p = ops->alloc(c.size, c.align);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(aligned(p, c.alignment));
    EXPECT_TRUE(in_heap(p));
    // The heap reports the size as requested, not rounded up: 24 stays 24. After the free the same
    // address reports 0.
    EXPECT_EQ(kheap_block_requested(p), c.size);
    ops->free(p);
    EXPECT_EQ(kheap_block_requested(p), 0u);
  }
  // Equal use before and after shows that the frees also gave back whatever the larger alignments
  // cost.
  EXPECT_EQ(kheap_stats().used, used);

  EXPECT_EQ(ops->alloc(0, 8), nullptr);
  EXPECT_EQ(hal_alloc(0, 8), nullptr);
  void* w = hal_alloc(24, 0);  // align 0 means 8
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(aligned(w, 16));
  hal_free(w);
  hal_free(nullptr);
  EXPECT_EQ(kheap_stats().used, used);
}

TEST_F(Hal, VmMemorySizeTakesTheArenaOnceThenZeroedHeapBlocks) {
  // A heap free given an arena address would raise this count, so it must still be the same after
  // the arena frees below.
  uint64_t rejected = kheap_rejected_frees();

  void* first = ops->alloc(HAL_VM_MEMORY_SIZE, 8);
  EXPECT_EQ(first, arena_memory);
  EXPECT_EQ(arena_calls, 1);

  // Leave dirty memory where the next block will be carved.
  void* dirty = kmalloc(HAL_VM_MEMORY_SIZE);
  ASSERT_NE(dirty, nullptr);
  // The fill byte is not zero, so any byte the allocator fails to clear is counted below.
  memset(dirty, 0xA5, HAL_VM_MEMORY_SIZE);
  kfree(dirty);

  // The arena is marked as allocated by now, so this request has to come from the heap without
  // another call to dv_vm_arena_alloc.
  auto* second = static_cast<uint8_t*>(ops->alloc(HAL_VM_MEMORY_SIZE, 8));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(arena_calls, 1);
  EXPECT_TRUE(in_heap(second));
  EXPECT_EQ(kheap_block_requested(second), HAL_VM_MEMORY_SIZE);
  // Summing first gives one failure with a count instead of one for each byte.
  uint64_t nonzero = 0;
  for (uint64_t i = 0; i < HAL_VM_MEMORY_SIZE; i++) nonzero += second[i] != 0;
  EXPECT_EQ(nonzero, 0u);

  // The arena is never handed to the heap's free.
  ops->free(first);
  // An address in the middle of the arena must be ignored like its start, so comparing with the
  // start alone would not do.
  ops->free(arena_memory + 4096);
  EXPECT_EQ(kheap_rejected_frees(), rejected);
  ops->free(second);
  EXPECT_EQ(kheap_block_requested(second), 0u);

  // Other sizes never touch the arena.
  arena_allocated = false;
  // The arena is free again here, so it could serve these requests. One byte less and one byte
  // more show that only the exact size selects it.
  for (uint64_t size : {HAL_VM_MEMORY_SIZE - 1, HAL_VM_MEMORY_SIZE + 1}) {
    void* p = ops->alloc(size, 8);
    EXPECT_TRUE(in_heap(p));
    ops->free(p);
  }
  EXPECT_EQ(arena_calls, 1);
}

TEST_F(Hal, VmMemorySizeIsNullWhenTheArenaFails) {
  arena_fails = true;
  // Unchanged heap use shows that a failed arena does not fall back to a heap block.
  uint64_t used = kheap_stats().used;
  EXPECT_EQ(ops->alloc(HAL_VM_MEMORY_SIZE, 8), nullptr);
  EXPECT_EQ(arena_calls, 1);
  EXPECT_EQ(kheap_stats().used, used);
}

TEST_F(Hal, RangeOkAcceptsOnlyHeapOrArenaRanges) {
  // Ranges are half open: 16 bytes from e - 16 end exactly at e and pass, 17 do not. The sum of
  // UINT64_MAX - 7 and 16 wraps to 8, which a plain comparison of the end with e would accept.
  const uint64_t b = kheap_base(), e = kheap_end();
  const uint64_t a = reinterpret_cast<uint64_t>(arena_memory);
  struct Case {
    uint64_t addr, len;
    bool ok;
  } heap_cases[] = {
      {b, 1, true},           {b, e - b, true},     {e - 16, 16, true},  {e - 16, 17, false},
      {e, 1, false},          {b - 1, 2, false},    {b, 0, false},       {0, 16, false},
      {UINT64_MAX - 7, 16, false}, {a, 16, false},  // arena not allocated yet
  };
  for (const Case& c : heap_cases)
    EXPECT_EQ(ops->range_ok(c.addr, c.len), c.ok) << hex(c.addr) << " + " << c.len;

  // Handing out the arena is what makes its addresses valid: address a was refused just above.
  ASSERT_EQ(ops->alloc(HAL_VM_MEMORY_SIZE, 8), arena_memory);
  Case arena_cases[] = {
      {a, HAL_VM_MEMORY_SIZE, true},
      {a + HAL_VM_MEMORY_SIZE - 1, 1, true},
      {a + HAL_VM_MEMORY_SIZE - 1, 2, false},
      {a - 1, 2, false},
      {a, 0, false},
  };
  for (const Case& c : arena_cases)
    EXPECT_EQ(ops->range_ok(c.addr, c.len), c.ok) << hex(c.addr) << " + " << c.len;
}

TEST_F(Hal, CallWrappers) {
  // Two separate reads of the clock agree only while the fake counter stands still between them.
  EXPECT_EQ(hal_ticks(), timer_monotonic_ns());
  EXPECT_EQ(hal_tick_count(), heartbeat_ticks());

  EXPECT_EQ(hal_putc('q'), 'q');
  EXPECT_EQ(hal_write("abc", 3), 3u);
  EXPECT_EQ(hal_write("xyz", 0), 0u);
  // A null buffer writes nothing and returns 0 even with a length of 5, so the output below has no
  // trace of it.
  EXPECT_EQ(hal_write(nullptr, 5), 0u);
  EXPECT_EQ(out(), "qabc");

  // The rest of the test replaces and clears entries of the shared table, so all of it is saved
  // here and restored at the end.
  HalOps saved = *ops;
  // A putc that refuses its third byte stops the write there.
  static int calls;
  // The lambda below captures nothing and can count only in static storage, which keeps its value
  // when the test is repeated in one process.
  calls = 0;
  ops->putc = [](int32_t c) -> int32_t {
    if (++calls == 3) return -1;
    console_putc(static_cast<char>(c));
    return c;
  };
  fake::uart_clear();
  // h and e go out, the first l is refused as the third byte, so the result is 2 and the rest is
  // not tried.
  EXPECT_EQ(hal_write("hello", 5), 2u);
  EXPECT_EQ(out(), "he");

  // Without putc: straight to the console while puts exists, else nothing.
  ops->putc = nullptr;
  fake::uart_clear();
  EXPECT_EQ(hal_write("hi", 2), 2u);
  EXPECT_EQ(hal_putc('!'), '!');
  EXPECT_EQ(out(), "hi!");
  ops->puts = nullptr;
  EXPECT_EQ(hal_write("hi", 2), 0u);

  ops->alloc = nullptr;
  ops->free = nullptr;
  ops->ticks = nullptr;
  // With their entries null the wrappers return null or 0, and hal_free does nothing with the
  // address it gets.
  EXPECT_EQ(hal_alloc(16, 8), nullptr);
  hal_free(arena_memory);
  EXPECT_EQ(hal_ticks(), 0u);
  *ops = saved;
}

TEST_F(Hal, PanicPrintsTheMessageAndWaitsForEver) {
  // EXPECT_EXIT matches this pattern against the child's stderr. The anchors allow no text before
  // or after the panic, which is why each child clears the UART first.
  const char* tail = "\r\nSystem halted\\.\r\n$";
  EXPECT_EXIT(
      {
        fake::uart_clear();
        hal_panic("VM arena guard corrupted");
      },
      ::testing::ExitedWithCode(fake::IDLE_EXIT_CODE),
      std::string("^\r\n\\[Drevalcore HAL\\] PANIC: VM arena guard corrupted") + tail);
  EXPECT_EXIT(
      {
        fake::uart_clear();
        hal_panic(nullptr);
      },
      ::testing::ExitedWithCode(fake::IDLE_EXIT_CODE),
      std::string("^\r\n\\[Drevalcore HAL\\] PANIC: unknown") + tail);
  EXPECT_EXIT(
      {
        fake::uart_clear();
        hal_get_ops()->panic("via the table");
      },
      ::testing::ExitedWithCode(fake::IDLE_EXIT_CODE),
      std::string("^\r\n\\[Drevalcore HAL\\] PANIC: via the table") + tail);
}

// ---- Region table and execution-token check (each from the load state) ----

TEST_F(Hal, RegionTableKeepsEightDistinctRegionsInOrder) {
  fresh::run([] {
    // Eight regions, one nameless, two overlapping.
    const char* names[] = {"r0", "r1", "r2", nullptr, "r4", "r5", "r6", "r7"};
    // Starts are 0x10000 apart and lengths are 0x18000, so each region overlaps the next by
    // 0x8000: r0 is [0x10000, 0x28000) and r1 is [0x20000, 0x38000).
    for (uint64_t i = 0; i < 8; i++)
      hal_exec_region_register(0x10000 * (i + 1), 0x10000 * (i + 1) + 0x18000, names[i]);
    // Ignored: a ninth, a duplicate of r0's bounds, empty and reversed bounds.
    hal_exec_region_register(0x900000, 0x910000, "ninth");
    hal_exec_region_register(0x10000, 0x28000, "dup");
    hal_exec_region_register(0x700000, 0x700000, "empty");
    hal_exec_region_register(0x800000, 0x7F0000, "reversed");

    // The start of the ninth region, which found no room, and the byte just below r0.
    EXPECT_EQ(hal_in_exec_region(0x900000), nullptr);
    EXPECT_EQ(hal_in_exec_region(0xFFFF), nullptr);
    const ExecRegion* r = hal_in_exec_region(0x21000);  // in r0 and r1: the first wins
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "r0");
    r = hal_in_exec_region(0x28000);  // r0's end is exclusive
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->name, "r1");

    hal_exec_regions_freeze();
    // A region without a name is reported as "region". Comparing the whole output also shows that
    // the ignored registrations above printed nothing.
    std::string want = "[HAL][exec] regions frozen:\r\n";
    for (uint64_t i = 0; i < 8; i++)
      want += std::string("    ") + (names[i] ? names[i] : "region") + ": [" +
              hex(0x10000 * (i + 1)) + ", " + hex(0x10000 * (i + 1) + 0x18000) + ")\r\n";
    EXPECT_EQ(fake::uart_output(), want);

    fake::uart_clear();
    // The report is printed by the first freeze only.
    hal_exec_regions_freeze();
    EXPECT_EQ(fake::uart_output(), "");
  });
}

TEST_F(Hal, FreezeOfAnEmptyTable) {
  fresh::run([] {
    // hal_init is not called in this process, so not even kernel.text is in the table.
    hal_exec_regions_freeze();
    EXPECT_EQ(fake::uart_output(), "[HAL][exec] regions frozen:\r\n    (none registered)\r\n");
  });
}

TEST_F(Hal, InitRegistersTheKernelText) {
  fresh::run([] {
    // The bounds must be set before hal_init, which registers them.
    fake::set_kernel_text(0x40080000, 0x40100000);
    hal_init();
    hal_init();  // the same bounds again: no second entry
    hal_exec_regions_freeze();
    EXPECT_EQ(fake::uart_output(),
              "[HAL][exec] regions frozen:\r\n    kernel.text: [0x0000000040080000, "
              "0x0000000040100000)\r\n");
  });
}

TEST_F(Hal, ValidateXtReasons) {
  fresh::run([] {
    // The text lies in mapped RAM because the mapping is checked before the regions are; elsewhere
    // the pointer would be rejected as unmapped.
    const uint64_t text = RAM_BASE + 0x100000;
    fake::set_kernel_text(text, text + 0x80000);
    hal_init();
    hal_exec_region_register(RAM_BASE + 0x400000, RAM_BASE + 0x401000, nullptr);
    // Only the rejection for being outside the regions is followed by this list.
    const std::string regions = "    allowed kernel.text: [" + hex(text) + ", " +
                                hex(text + 0x80000) + ")\r\n    allowed region: [" +
                                hex(RAM_BASE + 0x400000) + ", " + hex(RAM_BASE + 0x401000) +
                                ")\r\n";
    // The cases follow the order of the checks, each pointer passing those before the one that
    // rejects it. 0xFFFF800000000000 has its top 16 bits all set, so it is canonical and fails as
    // unmapped. For both regions the ends are exclusive: text + 0x80000 is refused, while RAM_BASE
    // + 0x400FFF, the last byte of the other region, is accepted.
    struct Case {
      uint64_t ptr;
      bool ok;
      std::string line;
    } cases[] = {
        {0, false, "[HAL][XT] reject: NULL pointer ptr=0x0000000000000000\r\n"},
        {0x0001000000000000, false,
         "[HAL][XT] reject: non-canonical address ptr=0x0001000000000000\r\n"},
        {0x8000000040000000, false,
         "[HAL][XT] reject: non-canonical address ptr=0x8000000040000000\r\n"},
        {HOLE, false, "[HAL][XT] reject: unmapped pointer=" + hex(HOLE) + "\r\n"},
        {0xFFFF800000000000, false, "[HAL][XT] reject: unmapped pointer=0xffff800000000000\r\n"},
        {NX_PAGE + 8, false, "[HAL][XT] reject: NX mapping ptr=" + hex(NX_PAGE + 8) + "\r\n"},
        {RAM_BASE + 0x10, false,
         "[HAL][XT] reject: pointer " + hex(RAM_BASE + 0x10) +
             " outside allowed executable ranges\r\n" + regions},
        {text + 0x80000, false,
         "[HAL][XT] reject: pointer " + hex(text + 0x80000) +
             " outside allowed executable ranges\r\n" + regions},
        {text, true, ""},
        {RAM_BASE + 0x400FFF, true, ""},
    };
    for (const Case& c : cases) {
      // Cleared for each pointer, so an accepted one can be seen to print nothing.
      fake::uart_clear();
      EXPECT_EQ(hal_validate_xt(reinterpret_cast<const void*>(c.ptr)), c.ok) << hex(c.ptr);
      EXPECT_EQ(fake::uart_output(), c.line) << hex(c.ptr);
    }
  });
}

}  // namespace
