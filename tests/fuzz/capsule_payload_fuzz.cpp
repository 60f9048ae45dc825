// libFuzzer harness for the capsule block executor: each input is a capsule
// payload ("Block N" headers and their lines, as a drive's personality may
// carry) that a fresh VM runs block by block with the deferral window, over
// RAM blocks and the RAM drive. Afterwards the VM's stacks, nesting counters
// and HERE must be in range, no definition may be left open, and the payload's
// blocks can be cleared again. Inputs that name words which wait for keys,
// loop without bound or restart the machine are skipped: they are legitimate
// Forth, not faults.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "drevalcore/console.h"
#include "drevalcore/kheap.h"
#include "drevalcore/log.h"
#include "drevalcore/pmm.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "memmap_builder.h"
#include "capsule_loader.h"
#include "drevalcore/blk_subsys.h"
#include "vm.h"

namespace {

HalOps* host() {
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

// RAM blocks 0..2047 and the RAM drive 2048..3071.
bool setup() {
  console_serial_init(0);
  klog_set_level(LOG_ERROR);
  if (!memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20)) return false;
  static uint8_t area[2129920];
  static uint8_t drive[1024 * 1024];
  return blk_subsys_init(area, sizeof area) == 0 && blk_subsys_attach_raw(drive, 1024) == 0;
}

bool skipped(const std::string& text) {
  static const char* const words[] = {"BEGIN", "DO", "LOOP", "AGAIN", "UNTIL", "REPEAT", "KEY", "EXPECT",
                                      "QUERY", "QUIT", "BYE", "COLD", "WARM", "REBOOT", "ABORT", "MS"};
  std::string up = text;
  for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  for (const char* w : words)
    if (up.find(w) != std::string::npos) return true;
  return false;
}

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = setup();
  if (!ready || size > 8192) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos || skipped(text)) return 0;

  VM* vm = static_cast<VM*>(calloc(1, sizeof(VM)));
  if (vm_init(vm, host()) != 0) {
    free(vm);
    return 0;
  }
  vm->error = 0;
  vm_mark_bootstrap_complete(vm);
  exec_block(vm, data, size);
  check(vm->dsp >= -1 && vm->dsp < VM_STACK_CELLS);
  check(vm->rsp >= -1 && vm->rsp < VM_STACK_CELLS);
  check(vm->colon_depth == 0 && vm->call_depth == 0 && vm->interpret_depth == 0);
  check(vm->here <= VM_MEMORY_SIZE);
  check(vm->compile_flag == 0);
  capsule_clear_payload_blocks(data, size);
  vm_destroy(vm);
  free(vm);
  fake::uart_clear();
  return 0;
}
