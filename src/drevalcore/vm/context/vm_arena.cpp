// The guarded VM arena: one per system, allocated for Hera's VM memory.
//
// The arena record is written only by dv_vm_arena_alloc and dv_vm_arena_free;
// a second allocation (no caller does that) still hands out fresh guarded
// memory but leaves the first arena on record.
#include "vm_arena.h"

#include "drevalcore/console/console.h"
#include "drevalcore/hal/hal.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/rt/rt.h"

namespace {

struct VmArena {
  bool allocated;
  uint8_t* first_page;  // the low guard page
  uint8_t* memory;      // first_page + 4096
};

constinit VmArena arena = {};

}  // namespace

void* dv_vm_arena_alloc() {
  auto* first = static_cast<uint8_t*>(pmm_alloc_pages(VM_ARENA_PAGES));
  if (!first) {
    console_println("dv_vm_arena_alloc: PMM allocation failed");
    return nullptr;
  }
  uint8_t* memory = first + VM_GUARD_PAGE;
  rt::memset(memory, 0, VM_ARENA_MEMORY);
  dv_vm_guard_stamp(first);
  dv_vm_guard_stamp(memory + VM_ARENA_MEMORY);
  if (!arena.allocated) arena = VmArena{true, first, memory};

  char line[64];
  rt::snprintf(line, sizeof line, "VM arena allocated: 0x%016llx (%llu MB)", reinterpret_cast<uint64_t>(memory),
               VM_ARENA_MEMORY >> 20);
  console_println(line);
  return memory;
}

void dv_vm_arena_free() {
  if (!arena.allocated) return;
  pmm_free_pages(reinterpret_cast<uint64_t>(arena.first_page), VM_ARENA_PAGES);
  arena = VmArena{};
}

void* dv_vm_arena_memory() { return arena.allocated ? arena.memory : nullptr; }

uint64_t dv_vm_arena_size() { return VM_ARENA_MEMORY; }

bool dv_vm_arena_allocated() { return arena.allocated; }

void dv_vm_arena_check_guards(const char* tag) {
  if (!arena.allocated) return;
  if (dv_vm_guard_intact(arena.first_page) && dv_vm_guard_intact(arena.memory + VM_ARENA_MEMORY)) return;
  console_print("[VM][arena] guard corruption at ");
  console_println(tag ? tag : "unknown");
  hal_panic("VM arena guard corrupted");
}
