// Guard pages: the stamp written at both ends of a guard page and its check.
// Kept apart from the arena so the native stacks use them without the arena.
#include "drevalcore/rt/rt.h"
#include "vm_arena.h"

namespace {

uint64_t load64(const uint8_t* p) {
  uint64_t v;
  rt::memcpy(&v, p, 8);
  return v;
}

void store64(uint8_t* p, uint64_t v) { rt::memcpy(p, &v, 8); }

}  // namespace

void dv_vm_guard_stamp(void* page) {
  auto* p = static_cast<uint8_t*>(page);
  store64(p, VM_GUARD_HEAD);
  store64(p + VM_GUARD_PAGE - 8, VM_GUARD_TAIL);
}

bool dv_vm_guard_intact(const void* page) {
  const auto* p = static_cast<const uint8_t*>(page);
  return load64(p) == VM_GUARD_HEAD && load64(p + VM_GUARD_PAGE - 8) == VM_GUARD_TAIL;
}
