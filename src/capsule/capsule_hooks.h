// The three hooks through which births reach the VM machinery: running a
// payload in a VM, hashing a VM's dictionary, and making a new child VM.
//
// Use: the v3 bring-up calls capsule_hooks_install() once (after creating the
// VM registry); tests may install their own functions with capsule_set_hooks.
// Births read the hooks through capsule_hooks(); a missing hook makes every
// birth refuse with result 1.
//
// Rules: the hooks are process-wide and set from the foreground only. Every
// VM a child constructor returns is freed by capsule_child_vm_free (installed
// as the registry's teardown): vm_destroy, then vm_obj_free of the record, so
// a constructor of one's own must take the record from vm_obj_alloc.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

typedef int32_t (*CapsuleExecPayloadFn)(VM* vm, const uint8_t* payload, uint64_t length);
typedef uint64_t (*CapsuleDictHashFn)(VM* vm);
typedef VM* (*CapsuleChildVmNewFn)();

struct CapsuleHooks {
  CapsuleExecPayloadFn exec_payload;  // 0 for success
  CapsuleDictHashFn dict_hash;
  CapsuleChildVmNewFn child_vm_new;   // a new VM, or null
};

// Stores the three hooks (any may be null).
void capsule_set_hooks(CapsuleExecPayloadFn exec_payload, CapsuleDictHashFn dict_hash,
                       CapsuleChildVmNewFn child_vm_new);
// Installs capsule_exec_payload, capsule_dict_hash and capsule_child_vm_new,
// and capsule_child_vm_free as the registry's teardown.
void capsule_hooks_install();
// The hooks in force (never null; its fields may be).
const CapsuleHooks* capsule_hooks();

// Runs a capsule payload in the VM with the block executor: 0, or nonzero.
int32_t capsule_exec_payload(VM* vm, const uint8_t* payload, uint64_t length);
// Streaming XXH64 (seed 0) over the dictionary from LATEST to the oldest
// entry: per entry its name bytes, then its execution_heat as 8 bytes
// little-endian. 0 for a null VM.
uint64_t capsule_dict_hash(VM* vm);
// A new VM from the VM object allocator: vm_init with the default host
// table, marked bootstrap-complete, the child capsule words registered. Null
// when it cannot be allocated or its initialisation set the error flag
// (nothing is left allocated then).
VM* capsule_child_vm_new();
// Tears a constructor-made VM down and frees its record; nothing for null.
void capsule_child_vm_free(VM* vm);
