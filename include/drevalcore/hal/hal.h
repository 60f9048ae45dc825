// Hardware abstraction layer: the narrow table through which a Forth VM reaches
// the kernel, the registry of executable regions with the execution-token check
// built on it, and the kernel panic.
//
// A VM holds a HalOps pointer; null means the kernel's default table, which
// hal_get_ops (or hal_init) fills once and which never changes afterwards. The
// v3 bring-up calls hal_init, which also registers "kernel.text", and freezes
// the region table (printing it) once its start-up self-test has run.
#pragma once

#include "drevalcore/rt/types.h"

// The operations table, in slot order.
struct HalOps {
  void* (*alloc)(uint64_t size, uint64_t align);  // 0
  void (*free)(void* p);                          // 1
  uint64_t (*ticks)();                            // 2: monotonic nanoseconds
  int32_t (*hook_a)(uint64_t arg);                // 3
  int32_t (*hook_b)(uint64_t arg);                // 4
  int32_t (*hook_c)(uint64_t arg);                // 5
  void (*hook_d)(void* p);                        // 6
  int32_t (*puts)(const char* s);                 // 7: no line end
  int32_t (*putc)(int32_t c);                     // 8
  bool (*validate_xt)(const void* p);             // 9
  bool (*range_ok)(uint64_t addr, uint64_t len);  // 10
  void (*panic)(const char* msg);                 // 11: does not return
};
static_assert(sizeof(HalOps) == 12 * sizeof(void*), "twelve slots");

// The VM memory size; the default alloc hands the first request of exactly
// this size the guarded VM arena.
constexpr uint64_t HAL_VM_MEMORY_SIZE = 0x500000;

// One executable region: [start, end), name may be null.
struct ExecRegion {
  uint64_t start;
  uint64_t end;
  const char* name;
};
constexpr uint64_t HAL_MAX_EXEC_REGIONS = 8;

void hal_install_default_ops();
HalOps* hal_get_ops();
HalOps* hal_ops_default();
void hal_init();

// Appends a region when start < end, the table has room and no entry has the
// same bounds; otherwise nothing.
void hal_exec_region_register(uint64_t start, uint64_t end, const char* name);
// First call: marks the table frozen and prints it. Later calls: nothing.
void hal_exec_regions_freeze();
// The first region holding the address, or null.
const ExecRegion* hal_in_exec_region(uint64_t addr);

// true when the pointer may be executed; otherwise prints a "[HAL][XT] " line
// with the reason and returns false.
bool hal_validate_xt(const void* p);

// Prints the panic text and waits for interrupts for ever, leaving the
// interrupt mask as it is.
[[noreturn]] void hal_panic(const char* msg);

// Wrappers over the default table; a missing slot gives 0 or null.
void* hal_alloc(uint64_t size, uint64_t align);  // align 0 means 8
void hal_free(void* p);
uint64_t hal_ticks();
int32_t hal_putc(int32_t c);
uint64_t hal_write(const char* buf, uint64_t len);
uint64_t hal_tick_count();  // the heartbeat's tick count

// Bounds of the kernel's code (supplied by the target: the image's executable
// sections; the host tests' fake).
uint64_t kernel_text_start();
uint64_t kernel_text_end();
