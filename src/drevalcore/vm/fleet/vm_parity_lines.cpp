// The fleet's PARITY lines, printed field by field on the console with the
// dictionary parity's printers, so both kinds of PARITY line share one
// number format.
#include "vm_parity_lines.h"

#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/context/parity.h"

namespace {

constinit void* parity_sink = nullptr;
constinit CapsuleParityPrint parity_sink_print = nullptr;

// Low word first: an id with lo 2 and hi 0 prints as 0x0000000000000002-0x0000000000000000.
void print_id(VmId id) {
  parity_print_hex(id.lo);
  parity_puts("-");
  parity_print_hex(id.hi);
}


}  // namespace

// The pieces go out one by one and only the closing parity_newline ends the line, so no other
// output may come between them.
void capsule_parity_birth(VmId id, uint64_t capsule_id, uint64_t capsule_hash, uint64_t dict_hash) {
  parity_puts("PARITY:BIRTH vm_id=");
  print_id(id);
  parity_puts(" capsule_id=");
  parity_print_hex(capsule_id);
  parity_puts(" mode=p capsule_hash=");
  parity_print_hex(capsule_hash);
  parity_puts(" dict_hash=");
  parity_print_hex(dict_hash);
  parity_newline();
}

void capsule_parity_birth_failed(VmId id, uint64_t capsule_id, int32_t error, uint64_t partial_dict_hash) {
  parity_puts("PARITY:BIRTH_FAILED vm_id=");
  print_id(id);
  parity_puts(" capsule_id=");
  parity_print_hex(capsule_id);
  parity_puts(" error=");
  // The cast prints a negative error as its unsigned 32-bit value: -1 comes out as 4294967295.
  parity_print_dec(static_cast<uint32_t>(error));
  parity_puts(" partial_dict_hash=");
  parity_print_hex(partial_dict_hash);
  parity_newline();
}

void capsule_parity_run(VmId id, uint64_t run_id, uint64_t capsule_id, uint64_t dict_before, uint64_t dict_after) {
  parity_puts("PARITY:RUN vm_id=");
  print_id(id);
  parity_puts(" run_id=");
  // run_log_append counts run ids in 64 bits, so the id is printed at full width; a cast like the
  // one for error would cut its high half.
  console_print_u64(run_id);
  parity_puts(" capsule_id=");
  parity_print_hex(capsule_id);
  parity_puts(" mode=e pre_dict=");
  parity_print_hex(dict_before);
  parity_puts(" post_dict=");
  parity_print_hex(dict_after);
  parity_newline();
}

// Unlike the other lines, this one carries no vm_id field.
void capsule_parity_mama_init(uint64_t capsule_id, uint64_t capsule_hash, uint64_t dict_hash) {
  parity_puts("PARITY:MAMA_INIT capsule_id=");
  parity_print_hex(capsule_id);
  parity_puts(" mode=m capsule_hash=");
  parity_print_hex(capsule_hash);
  parity_puts(" dict_hash=");
  parity_print_hex(dict_hash);
  parity_newline();
}

// The name must still be readable here: capsule_vm_reap calls this before it clears the record's
// name, while capsule_vm_kill clears first and passes its caller's spelling instead.
void capsule_parity_kill(VmId id, const char* name) {
  parity_puts("PARITY:KILL vm_id=");
  print_id(id);
  parity_puts(" name=");
  if (name) parity_puts(name);
  parity_newline();
}

void capsule_parity_set_sink(void* sink, CapsuleParityPrint print) {
  parity_sink = sink;
  parity_sink_print = print;
}
