// Shared pieces of the fuzz targets that run Forth in a fresh v3 VM: a HAL
// over the host's allocator, the kernel heap over low host memory, the filter
// for inputs that are legitimate Forth but never end (key waits, unbounded
// loops, restarts), and the VM state checks every input must leave true.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "fixtures/memmap_builder.h"
#include "forth/vm.h"

namespace fuzzvm {

inline HalOps* host() {
  static HalOps ops = [] {
    HalOps o{};
    o.alloc = [](uint64_t size, uint64_t align) -> void* {
      uint64_t a = align < 16 ? 16 : align;
      void* p = aligned_alloc(a, (size + a - 1) / a * a);
      if (p) memset(p, 0, size);
      return p;
    };
    o.free = [](void* p) { free(p); };
    o.ticks = []() -> uint64_t { return 0; };
    o.panic = [](const char*) {};
    return o;
  }();
  return &ops;
}

// The console, the log threshold and the kernel heap; false when the heap
// cannot be made.
inline bool setup_kernel() {
  console_serial_init(0);
  klog_set_level(LOG_ERROR);
  return memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20);
}

// Inputs naming words that wait for keys, loop without bound or restart.
inline bool skipped(const std::string& text) {
  static const char* const words[] = {"BEGIN", "DO", "LOOP", "AGAIN", "UNTIL", "REPEAT", "KEY", "EXPECT",
                                      "QUERY", "QUIT", "BYE", "COLD", "WARM", "REBOOT", "ABORT", "MS"};
  std::string up = text;
  for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const char* w : words)
    if (up.find(w) != std::string::npos) return true;
  return false;
}

inline void check(bool ok) {
  if (!ok) abort();
}

// A bootstrapped VM on the host allocator, or null.
inline VM* fresh_vm() {
  VM* vm = static_cast<VM*>(calloc(1, sizeof(VM)));
  if (vm_init(vm, host()) != 0) {
    free(vm);
    return nullptr;
  }
  vm->error = 0;
  vm_mark_bootstrap_complete(vm);
  return vm;
}

// Stacks, nesting counters and HERE in range.
inline void check_vm_state(const VM* vm) {
  check(vm->dsp >= -1 && vm->dsp < VM_STACK_CELLS);
  check(vm->rsp >= -1 && vm->rsp < VM_STACK_CELLS);
  check(vm->colon_depth == 0 && vm->call_depth == 0 && vm->interpret_depth == 0);
  check(vm->here <= VM_MEMORY_SIZE);
}

inline void drop_vm(VM* vm) {
  vm_destroy(vm);
  free(vm);
}

}  // namespace fuzzvm
