// VM identities: a 128-bit VmId held as two 64-bit halves, low word first.
//
// Hera, the root (Mama) VM, is {0, 0}; "no VM" is all ones; a v4 node is
// {0x4E4F444500000000, registry id}; every other v3 VM gets a version-4 UUID
// value from vm_id_next. The identity keys the VM registry, switch signals,
// Stadium quotas and sessions, fleet physics and kernel-Zedaru queues.
//
// The generator is a splitmix64 stream handed out in batches of 16. The Mama
// birth seeds it with the Mama capsule's hash, so one Mama capsule always gives
// the same sequence; an unseeded generator starts from the golden-ratio seed.
// The ids name VMs; they are not secrets.
#pragma once

#include "drevalcore/rt/types.h"

struct VmId {
  uint64_t lo;
  uint64_t hi;
};
static_assert(sizeof(VmId) == 16, "two 64-bit halves");

// Length of the text form without its NUL: 8-4-4-4-12 hex digits.
constexpr uint32_t VM_ID_TEXT_LEN = 36;

constexpr VmId vm_id_mama() { return VmId{0, 0}; }
constexpr bool vm_id_is_mama(VmId id) { return id.lo == 0 && id.hi == 0; }
constexpr VmId vm_id_none() { return VmId{~0ull, ~0ull}; }
constexpr bool vm_id_is_none(VmId id) { return id.lo == ~0ull && id.hi == ~0ull; }
constexpr bool vm_id_equal(VmId a, VmId b) { return a.lo == b.lo && a.hi == b.hi; }

// Sets the generator's state to seed, marks it seeded and refills the batch.
void vm_id_seed(uint64_t seed);
// The next id of the batch (refilled when used up).
VmId vm_id_next();
// Writes the id as 36 characters (UUID layout, lower-case hex, low word's
// digits first) and a NUL: text must hold VM_ID_TEXT_LEN + 1 bytes.
void vm_id_format(VmId id, char* text);
