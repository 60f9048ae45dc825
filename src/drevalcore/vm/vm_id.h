// VM identities: a 128-bit VmId held as two 64-bit halves.
//
// Hera, the root VM, is {0, 0}; "no VM" is all ones; every other v3 VM gets a
// version-4 UUID value from the VM registry. The identity keys Stadium quotas,
// sessions and kernel-Zedaru queues.
#pragma once

#include "drevalcore/types.h"

struct VmId {
  uint64_t lo;
  uint64_t hi;
};
static_assert(sizeof(VmId) == 16, "two 64-bit halves");

constexpr VmId vm_id_mama() { return VmId{0, 0}; }
constexpr VmId vm_id_none() { return VmId{~0ull, ~0ull}; }
constexpr int32_t vm_id_equal(VmId a, VmId b) { return a.lo == b.lo && a.hi == b.hi ? 1 : 0; }
