// The "PARITY:" lines of the VM fleet: births, failed births, experiment runs,
// the Mama init and kills. Outside tools read them, so each goes to the
// console as one whole line, never through the logger, whatever the log
// threshold. Hex values print as "0x" and 16 lower-case digits; a VmId as the
// hex of its low word, "-", the hex of its high word.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

void capsule_parity_birth(VmId id, uint64_t capsule_id, uint64_t capsule_hash, uint64_t dict_hash);
void capsule_parity_birth_failed(VmId id, uint64_t capsule_id, int32_t error, uint64_t partial_dict_hash);
void capsule_parity_run(VmId id, uint64_t run_id, uint64_t capsule_id, uint64_t dict_before, uint64_t dict_after);
void capsule_parity_mama_init(uint64_t capsule_id, uint64_t capsule_hash, uint64_t dict_hash);
// A null name prints nothing after "name=".
void capsule_parity_kill(VmId id, const char* name);

// Stores a sink and its print function; nothing reads them, the lines always
// go to the console.
typedef void (*CapsuleParityPrint)(const char* text);
void capsule_parity_set_sink(void* sink, CapsuleParityPrint print);
