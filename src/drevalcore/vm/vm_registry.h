// The VM registry: one record per VM ever born, kept as a tombstone after its
// death. Lookups copy the record into the caller's buffer.
#pragma once

#include "drevalcore/types.h"
#include "drevalcore/vm/vm_id.h"

struct VM;

enum VmState : uint32_t {
  VM_STATE_BEING_BORN = 0,
  VM_STATE_LIVE = 1,
  VM_STATE_STOPPED = 2,
  VM_STATE_STILLBORN = 3,
  VM_STATE_DEAD = 4,
  VM_STATE_SWITCHED_OUT = 5,
};

struct VmRecord {
  VmId id;
  uint32_t state;
  uint64_t capsule_id;
  uint64_t dict_hash;
  VmId parent;
  VM* vm;
  char name[64];
  int32_t stadium_slot;
  uint8_t reap;
};

// 0 and the record copied, or -1 when no record matches.
int32_t capsule_vm_lookup_id(VmId id, VmRecord* out);
int32_t capsule_vm_lookup_name(const char* name, VmRecord* out);
int32_t capsule_vm_lookup_name_ci(const char* name, VmRecord* out);
// Sets the state of the VM's record, if it has one.
void capsule_vm_set_state(VmId id, uint32_t state);
// Reclaims a dead VM's tombstone; Hera and records that are not dead stay.
void capsule_vm_reap(VmId id);
// Kills every VM but Hera.
void capsule_vm_kill_all_nonmama();
