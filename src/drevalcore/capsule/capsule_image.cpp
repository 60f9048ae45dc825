// Lookups over a capsule image: by name, by id, the Mama-init capsule, and a
// payload's address. Each searches the directory's count of entries, so the
// built-in image and the one-capsule directories of births are served alike.
#include "drevalcore/capsule/capsule.h"

namespace {

// Byte-for-byte equality up to the slot's NUL; the slot is never read past
// its 512 bytes, so a slot without a NUL matches nothing.
bool name_equal(const CapsuleName& slot, const char* name) {
  for (uint32_t i = 0; i < CAPSULE_NAME_SIZE; i++) {
    if (slot.name[i] != name[i]) return false;
    if (name[i] == '\0') return true;
  }
  return false;
}

}  // namespace

const CapsuleDescriptor* capsule_find_by_name(const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                                              const CapsuleName* names, const char* name) {
  if (dir == nullptr || descs == nullptr || names == nullptr || name == nullptr) return nullptr;
  for (uint32_t i = 0; i < dir->count; i++) {
    if (name_equal(names[i], name)) return &descs[i];
  }
  return nullptr;
}

const CapsuleDescriptor* capsule_find_by_id(const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                                            uint64_t id) {
  if (dir == nullptr || descs == nullptr) return nullptr;
  for (uint32_t i = 0; i < dir->count; i++) {
    if (descs[i].id == id) return &descs[i];
  }
  return nullptr;
}

const CapsuleDescriptor* capsule_find_mama_init(const CapsuleDirectory* dir, const CapsuleDescriptor* descs) {
  if (dir == nullptr || descs == nullptr) return nullptr;
  constexpr uint32_t want = FLAG_MAMA_INIT | FLAG_ACTIVE;
  for (uint32_t i = 0; i < dir->count; i++) {
    if ((descs[i].flags & want) == want) return &descs[i];
  }
  return nullptr;
}

const uint8_t* capsule_payload(const CapsuleDescriptor* desc, const uint8_t* arena) {
  if (desc == nullptr || arena == nullptr) return nullptr;
  return arena + desc->payload_offset;
}
