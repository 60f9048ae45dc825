// Hardware abstraction layer: the default operations table, the executable
// region registry with the execution-token check, and the panic.
//
// The default table is filled once, on first use, and never changes. The
// region table keeps at most eight regions in registration order; it is frozen
// (and printed) once, and nothing registers after that.
#include "drevalcore/hal/hal.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/vm/context/vm_arena.h"
#include "drevalcore/mm/vmm.h"
#include "engine/heartbeat.h"

namespace {

// Gathers allocation, console output, time, address checks and panic behind one table of function
// pointers. The hal_ wrappers fetch that table through hal_get_ops, which fills it on demand, so
// they work even before hal_init has run. Default memory comes from two sources, the VM arena and
// the kernel heap, and both freeing and range checking have to tell them apart by address.
// Execution checks combine the page mapping reported by vmm_query with the region list, to which
// hal_init adds the kernel text.
constinit HalOps default_ops = {};
constinit bool installed = false;

// Only the first region_count entries are valid; readers stop there.
constinit ExecRegion regions[HAL_MAX_EXEC_REGIONS] = {};
constinit uint64_t region_count = 0;
constinit bool regions_frozen = false;

// ---- Default slots --------------------------------------------------------

void* heap_alloc(uint64_t size, uint64_t align) {
  return align > 8 ? kmalloc_aligned(size, align) : kmalloc(size);
}

// Tests the half-open range [addr, addr + len) against the arena. The sum is not checked for wrap
// here; default_range_ok rejects wrapping ranges before calling.
bool in_arena(uint64_t addr, uint64_t len) {
  if (!dv_vm_arena_allocated()) return false;
  uint64_t base = reinterpret_cast<uint64_t>(dv_vm_arena_memory());
  return base <= addr && addr + len <= base + HAL_VM_MEMORY_SIZE;
}

// The first request of exactly the VM memory size is Hera's memory, which
// comes from the guarded arena; later ones are zeroed heap blocks.
void* default_alloc(uint64_t size, uint64_t align) {
  if (size == 0) return nullptr;
  if (size != HAL_VM_MEMORY_SIZE) return heap_alloc(size, align);
  // The arena's own allocated state marks the first request, so no separate flag is kept. Requests
  // of any other size have already gone to the heap and do not use it up.
  if (!dv_vm_arena_allocated()) return dv_vm_arena_alloc();
  void* p = heap_alloc(size, align);
  if (p) rt::memset(p, 0, size);
  return p;
}

// The arena is never released; everything else goes back to the heap.
void default_free(void* p) {
  // An arena pointer must not reach kfree, because the heap did not hand it out. A length of 1
  // asks only whether the address itself lies inside.
  if (p == nullptr || in_arena(reinterpret_cast<uint64_t>(p), 1)) return;
  kfree(p);
}

int32_t default_hook(uint64_t) { return 0; }
void default_hook_d(void*) {}

int32_t default_puts(const char* s) {
  if (s == nullptr) return -1;
  console_print(s);
  return static_cast<int32_t>(rt::strlen(s));
}

int32_t default_putc(int32_t c) {
  console_putc(static_cast<char>(c));
  return c;
}

// Accepts a range only if it lies wholly inside the arena or wholly inside the heap; one that
// straddles an edge fails. The wrap test must come first, since both later checks rely on addr +
// len.
bool default_range_ok(uint64_t addr, uint64_t len) {
  if (addr == 0 || len == 0 || addr + len < addr) return false;
  if (in_arena(addr, len)) return true;
  return kheap_ready() && kheap_base() <= addr && addr + len <= kheap_end();
}

// ---- Printing -------------------------------------------------------------

// "0x" and 16 lower-case hexadecimal digits.
void print_addr(uint64_t v) {
  // 2 characters of prefix, 16 digits and the terminating zero make exactly 19.
  char buf[19];
  rt::snprintf(buf, sizeof buf, "0x%016llx", v);
  console_print(buf);
}

// "    <prefix><name>: [start, end)" and a line end.
void print_region(const char* prefix, const ExecRegion& r) {
  console_print("    ");
  console_print(prefix);
  console_print(r.name ? r.name : "region");
  console_print(": [");
  print_addr(r.start);
  console_print(", ");
  print_addr(r.end);
  console_println(")");
}

// "[HAL][XT] reject: <reason> ptr=<addr>" and a line end.
void reject(const char* reason, uint64_t addr) {
  console_print("[HAL][XT] reject: ");
  console_print(reason);
  console_print(" ptr=");
  print_addr(addr);
  console_println("");
}

}  // namespace

// ---- Tables ---------------------------------------------------------------

void hal_install_default_ops() {
  // A repeated call leaves the table as it is, which lets hal_get_ops call this every time.
  if (installed) return;
  default_ops.alloc = default_alloc;
  default_ops.free = default_free;
  default_ops.ticks = timer_monotonic_ns;
  default_ops.hook_a = default_hook;
  default_ops.hook_b = default_hook;
  default_ops.hook_c = default_hook;
  default_ops.hook_d = default_hook_d;
  default_ops.puts = default_puts;
  default_ops.putc = default_putc;
  default_ops.validate_xt = hal_validate_xt;
  default_ops.range_ok = default_range_ok;
  default_ops.panic = hal_panic;
  installed = true;
}

HalOps* hal_get_ops() {
  hal_install_default_ops();
  return &default_ops;
}

HalOps* hal_ops_default() { return hal_get_ops(); }

void hal_init() {
  hal_install_default_ops();
  hal_exec_region_register(kernel_text_start(), kernel_text_end(), "kernel.text");
}

// ---- Executable regions ---------------------------------------------------

void hal_exec_region_register(uint64_t start, uint64_t end, const char* name) {
  if (start >= end || region_count >= HAL_MAX_EXEC_REGIONS) return;
  // Only an exact duplicate is dropped. Overlapping or nested ranges each take a slot.
  for (uint64_t i = 0; i < region_count; i++)
    if (regions[i].start == start && regions[i].end == end) return;
  // The name is stored as a pointer, so the string must live as long as the table.
  regions[region_count++] = ExecRegion{start, end, name};
}

void hal_exec_regions_freeze() {
  if (regions_frozen) return;
  regions_frozen = true;
  console_println("[HAL][exec] regions frozen:");
  if (region_count == 0) console_println("    (none registered)");
  for (uint64_t i = 0; i < region_count; i++) print_region("", regions[i]);
}

// The end is exclusive: for a region [0x1000, 0x2000), 0x1FFF matches and 0x2000 does not. With
// overlapping regions the earliest registered one is returned.
const ExecRegion* hal_in_exec_region(uint64_t addr) {
  for (uint64_t i = 0; i < region_count; i++)
    if (regions[i].start <= addr && addr < regions[i].end) return &regions[i];
  return nullptr;
}

// Runs from the cheapest test to the most specific: null, address form, mapping, execute
// permission, region. Each failure prints its own reason, and the last one also lists the allowed
// regions.
bool hal_validate_xt(const void* p) {
  uint64_t addr = reinterpret_cast<uint64_t>(p);
  if (addr == 0) {
    reject("NULL pointer", addr);
    return false;
  }
  // The top 16 bits must be all zeros or all ones. 0x0001000000000000 gives 1 and is rejected
  // before the page tables are queried.
  uint64_t top = addr >> 48;
  if (top != 0 && top != 0xFFFF) {
    reject("non-canonical address", addr);
    return false;
  }
  VmmQuery q;
  if (!vmm_query(addr, &q) || !q.present) {
    console_print("[HAL][XT] reject: unmapped pointer=");
    print_addr(addr);
    console_println("");
    return false;
  }
  if (!q.executable) {
    reject("NX mapping", addr);
    return false;
  }
  // An executable mapping alone is not enough; the address must also fall in a registered region.
  if (hal_in_exec_region(addr)) return true;
  console_print("[HAL][XT] reject: pointer ");
  print_addr(addr);
  console_println(" outside allowed executable ranges");
  for (uint64_t i = 0; i < region_count; i++) print_region("allowed ", regions[i]);
  return false;
}

// ---- Panic ----------------------------------------------------------------

void hal_panic(const char* msg) {
  // Prints piece by piece without formatting or allocating, then idles for good, so callers must
  // not expect it to return.
  console_print("\n[Drevalcore HAL] PANIC: ");
  console_print(msg ? msg : "unknown");
  console_print("\nSystem halted.\n");
  arch_idle_forever();
}

// ---- Call wrappers --------------------------------------------------------

void* hal_alloc(uint64_t size, uint64_t align) {
  HalOps* ops = hal_get_ops();
  if (size == 0 || ops->alloc == nullptr) return nullptr;
  // An alignment of 0 means no preference and becomes 8, which heap_alloc serves with plain
  // kmalloc.
  return ops->alloc(size, align == 0 ? 8 : align);
}

void hal_free(void* p) {
  HalOps* ops = hal_get_ops();
  if (p != nullptr && ops->free != nullptr) ops->free(p);
}

// Time from the ticks slot, by default timer_monotonic_ns, unlike hal_tick_count, which returns
// the heartbeat's count. An empty slot reads as 0.
uint64_t hal_ticks() {
  HalOps* ops = hal_get_ops();
  return ops->ticks ? ops->ticks() : 0;
}

int32_t hal_putc(int32_t c) {
  HalOps* ops = hal_get_ops();
  if (ops->putc) return ops->putc(c);
  console_putc(static_cast<char>(c));
  return c;
}

// Returns how many bytes were written, which is less than len if putc reports a negative result.
// The cast to uint8_t matters: a byte such as 0xFF is passed as 255 and not as -1, which
// default_putc would hand back and so end the loop early.
uint64_t hal_write(const char* buf, uint64_t len) {
  HalOps* ops = hal_get_ops();
  if (buf == nullptr) return 0;
  uint64_t n = 0;
  if (ops->putc) {
    while (n < len && ops->putc(static_cast<uint8_t>(buf[n])) >= 0) n++;
  } else if (ops->puts) {
    for (; n < len; n++) console_putc(buf[n]);
  }
  return n;
}

uint64_t hal_tick_count() { return heartbeat_ticks(); }
