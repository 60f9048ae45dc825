// Births: how every v3 VM but Hera comes into being from a capsule.
//
// The Mama birth runs the Mama-init capsule in Hera and seeds the VM id
// generator with its hash. A baby birth makes a new VM from a named capsule:
// a registry record, a new VmId, a native stack and switch slot, a share of
// the Stadium and a session, its payload run in it, membership of the common
// kernel-Zedaru channel and a "PARITY:BIRTH" line. The console and drive
// births wrap a payload that is not in the image (a fixed empty block, or a
// drive's personality text) into a one-capsule image on the stack and run a
// baby birth over it. capsule_run_experiment runs an experiment capsule in an
// existing VM and records the run.
//
// Use: callers pass the image's tables (capsule.h). A baby birth does not name
// the record: the caller names it after result 0 (the console and drive
// births name it themselves). Births reach the VM through capsule_hooks.h.
//
// Rules: every refusal is a BirthResult; a failed birth after the record was
// made leaves the record stillborn. A stillborn VM is unnamed and so out of
// every word's reach: its memory, switch slot and Stadium cell are released
// at once (freed with capsule_child_vm_free), its quota slot and session stay.
// The VM limit is one VM per Stadium quota slot, counting every record that
// still holds a VM (live, stopped, switched out or being born).
#pragma once

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

struct BlockDevice;
struct VM;

enum BirthResult : int32_t {
  BIRTH_OK = 0,           // born (CAPSULE-RUN: ran)
  BIRTH_REFUSED = 1,      // bad argument, hook missing, capsule absent/invalid, signature refused, no record/payload
  BIRTH_INACTIVE = 2,     // capsule not active or revoked (CAPSULE-RUN: also not an experiment)
  BIRTH_STILLBORN = 3,    // the payload failed (CAPSULE-RUN: the run failed)
  BIRTH_NO_VM = 5,        // the VM (or a synthetic payload buffer) could not be made
  BIRTH_VM_LIMIT = 6,     // the VMs in being (not dead or stillborn) reached the VM limit
};

// Personality groups a drive birth reads at most (4 KiB each).
constexpr uint32_t CAPSULE_DRIVE_MAX_GROUPS = 16;
// The console VM's payload: an empty block 4997.
constexpr uint64_t CAPSULE_CONSOLE_PAYLOAD_LEN = 11;

// 0, 1 or 3: runs the first active Mama-init capsule in Hera, prints
// "PARITY:MAMA_INIT", stores the capsule id and dictionary hash in Hera's
// record and seeds the VM id generator with the capsule's hash.
int32_t capsule_birth_mama(VM* hera, const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                           const CapsuleName* names, const uint8_t* arena);
// A BirthResult. out_id and out_vm may be null; they are written only on 0.
int32_t capsule_birth_baby(const char* capsule_name, const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                           const CapsuleName* names, const uint8_t* arena, VmId creator, int32_t skip_signature,
                           VmId* out_id, VM** out_vm);
// The console VM for a user: payload "Block 4997\n", named `name` after 0.
int32_t capsule_console_birth(const char* name, VmId creator, VmId* out_id, VM** out_vm);
// A user VM from the personality groups of a home-blocks drive (header: its
// 4 KiB copy); named `name` after 0. out_id must be given.
int32_t capsule_birth_from_drive(BlockDevice* drive, const uint8_t* header, const char* name, VmId creator,
                                 VmId* out_id, VM** out_vm);
// Runs an experiment capsule in vm, appends a run record and prints
// "PARITY:RUN"; out_run_id may be null.
int32_t capsule_run_experiment(VM* vm, const char* capsule_name, const CapsuleDirectory* dir,
                               const CapsuleDescriptor* descs, const CapsuleName* names, const uint8_t* arena,
                               uint64_t* out_run_id);
// True when a contributor capsule must be refused: FLAG_CONTRIB set, the
// machine is real hardware and the signature result is not CAPSULE_SIG_OK.
bool contrib_capsule_refused(uint32_t flags, int32_t sig_result);

// Helpers of the births, public for the words and the tests.
// 1 when the part of the name before its first ':' is Hera, Artemis or
// Zizode ignoring ASCII case, else 0.
int32_t capsule_core_name_match(const char* capsule_name);
// XXH64 (seed 0) of a synthetic payload.
uint64_t capsule_console_hash(const uint8_t* payload, uint64_t length);
uint64_t capsule_drive_hash(const uint8_t* payload, uint64_t length);
// Reads one 1 KiB block through the device's operations: 0, or nonzero.
int32_t capsule_blkdev_read(BlockDevice* drive, uint64_t block, uint8_t* out);
