// The VM registry: one record per v3 VM born since start-up, Hera first, then
// each baby VM in birth order. A VM that dies stays as a tombstone (state
// dead, no VM, name cleared), so ids stay countable and a new VM may be born
// under a dead VM's name. Also the run log, a ring of the last 1024
// experiment runs.
//
// Usage: capsule_vm_registry_init(hera) once at start-up; births append
// records (capsule_vm_new_record) and move their state; lookups copy a record
// into the caller's buffer (0 found, -1 not found or no buffer) and walk from
// the head, so the oldest record of a name wins. KILL, BYE's kill of all VMs
// and reaping end VMs; records are never freed while the system runs.
//
// Rules: only the foreground touches the registry. A VM whose code is on the
// current call chain (the running VM, the interpreting VM, or one inside a
// nested interpret or word call) is never torn down: KILL refuses it, BYE
// and reaping leave it allocated.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

struct VM;

enum VmRecordState : int32_t {
  VM_BEING_BORN = 0,    // record made, birth under way
  VM_LIVE = 1,          // live
  VM_STOPPED = 2,       // its console loop (START) returned
  VM_STILLBORN = 3,     // the birth failed after the record was made
  VM_DEAD = 4,          // killed or reaped: a tombstone
  VM_SWITCHED_OUT = 5,  // context parked by a preemptive switch
  // The same values under the names the kernel's switch and start-up use.
  VM_STATE_BEING_BORN = VM_BEING_BORN,
  VM_STATE_LIVE = VM_LIVE,
  VM_STATE_STOPPED = VM_STOPPED,
  VM_STATE_STILLBORN = VM_STILLBORN,
  VM_STATE_DEAD = VM_DEAD,
  VM_STATE_SWITCHED_OUT = VM_SWITCHED_OUT,
};

constexpr uint32_t VM_NAME_MAX = 64;  // bytes, NUL included

struct VmRecord {
  VmId id;
  int32_t state;          // a VmRecordState
  uint64_t capsule_id;    // capsule the VM was born from, 0 for none
  uint64_t reserved0;     // always 0
  uint64_t dict_hash;     // dictionary hash after the payload ran
  uint32_t reserved1;     // always 0
  VmId parent;            // always 0/0 (Hera)
  VM* vm;                 // null once the VM is gone
  char name[VM_NAME_MAX]; // empty until named; cleared by kill and reap
  int64_t stadium_cell;   // the VM's own Stadium cell, -1 for none
  int32_t reap_pending;   // reclaim at its next scheduling
  VmRecord* next;         // list link (lookups copy it as null)
};

// Frees an earlier registry, then makes Hera's record (id 0/0, live, name
// "Hera", no Stadium cell) and names the console's line tag "Hera".
void capsule_vm_registry_init(VM* hera);
// Appends the record of a new VM for a birth: the id, state being born, the
// capsule id, no VM yet, empty name, no Stadium cell. The record itself (the
// birth stores the VM and moves the state), or null when out of memory.
VmRecord* capsule_vm_new_record(VmId id, uint64_t capsule_id);
// Records in state live, Hera included (the VM limit counts these).
uint32_t capsule_vm_live_count();

VmRecord* capsule_vm_find(VmId id);  // the record itself, or null
int32_t capsule_vm_lookup_id(VmId id, VmRecord* out);
int32_t capsule_vm_lookup_index(uint32_t n, VmRecord* out);  // Hera is 0
int32_t capsule_vm_lookup_name(const char* name, VmRecord* out);
int32_t capsule_vm_lookup_name_ci(const char* name, VmRecord* out);
uint32_t capsule_vm_count();  // records, tombstones included

// Change one field of the record with that id; nothing without one.
void capsule_vm_set_state(VmId id, int32_t state);
void capsule_vm_set_reap_pending(VmId id, int32_t flag);
void capsule_vm_set_name(VmId id, const char* name);
// Copies at most 63 characters and a NUL into a 64-byte name (zero-filled).
void capsule_vm_copy_name(char* dst, const char* src);
// A..Z to a..z; every other byte unchanged.
uint8_t capsule_ascii_lower(uint8_t c);

// KILL by name, ignoring case; prints "KILL: <name>..." and answers 0 or -1.
int32_t capsule_vm_kill(const char* name);
// BYE: ends every VM but Hera; slots stay (the machine restarts next).
void capsule_vm_kill_all_nonmama();
// Reclaims a VM marked reap pending, leaving a tombstone.
void capsule_vm_reap(VmId id);

// Core VMs: Hera and the VMs the start-up births (Zizode, Artemis). A child
// VM that is not core may not drive a core VM (VM-EXEC, VM-CALL). The list
// is cleared with the registry.
void capsule_vm_mark_core(VmId id);
int32_t capsule_vm_is_core(VmId id);
// 1 when the VM is the live VM of a core VM's record.
int32_t capsule_vm_is_core_vm(const VM* vm);

// Tears down and frees a VM the registry ends. Births, which make the VMs,
// install it; without one the registry releases the VM's resources with
// vm_destroy and leaves the VM record's own memory to its maker.
typedef void (*CapsuleVmTeardown)(VM* vm);
void capsule_vm_set_teardown(CapsuleVmTeardown fn);

// ---- Run log ------------------------------------------------------------------
struct RunRecord {
  uint64_t run_id;
  VmId vm;
  uint32_t reserved0;       // 0
  uint64_t capsule_id;
  uint64_t capsule_hash;
  uint64_t dict_hash_before;
  uint64_t dict_hash_after;
  uint64_t reserved1;       // 0
  uint64_t reserved2;       // 0
  uint32_t result;          // 3 when the payload failed, else 0
  uint32_t capsule_flags;
};

constexpr uint32_t RUN_LOG_ENTRIES = 1024;

void run_log_init();
// Copies the record in under the next run id and returns that id; 0 (and
// nothing changed) for a null record. The oldest entry is overwritten.
uint64_t run_log_append(const RunRecord* record);
// 0 and a copy of the run, or -1 for run id 0, an id above the last one given,
// a null output or an overwritten run.
int32_t run_log_find(uint64_t run_id, RunRecord* out);
uint32_t run_log_count();
