// Kernel-Zedaru held messages: the 32 message slots and the heat ledger.
//
// A message slot is paid for in heat. kh_hold takes the lowest free slot for a
// sender, withdraws KH_SLOT_HEAT from the sender's Stadium reservoir and seats
// the slot in the Stadium as a DELIVER patron of the sender; kh_release evicts
// that patron, which returns the cell's heat to the reservoir, and frees the
// slot; kh_consume burns one step of delivery decay from the cell.
//
// Rules: the ledger follows every unit of that heat and audits itself after
// every hold, release and consume (held = pulled - returned - consumed). A
// held patron is not pinned, so the Stadium may evict it under pressure and
// give the cell to another patron; a slot therefore acts on its cell only
// while the cell still holds that slot's own patron, and otherwise forgets it
// (the heat the eviction returned is booked as returned).
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

constexpr uint32_t KH_SLOT_COUNT = 32;
constexpr uint32_t KH_PAYLOAD_MAX = 1024;
constexpr uint64_t KH_SLOT_HEAT = 2048;    // Q48.16, 1/32 of one identity's heat
constexpr uint64_t KH_DECAY_FACTOR = 65208;  // Q48.16, about 0.995 per consume

// One message slot. The slot is zeroed when taken, so a text shorter than the
// payload is followed by a NUL.
struct KhMessage {
  uint32_t type;
  VmId sender;
  VmId receiver;
  uint8_t* payload_ptr;     // always this slot's own payload
  uint8_t payload[KH_PAYLOAD_MAX];
  uint32_t length;          // payload bytes used, 0..1024
  int32_t cell;             // the Stadium cell holding the slot, -1 none
  uint32_t channel;         // channel carried by the message, 0 for plain sends
  uint32_t in_use;          // 1 while held
  VmId charged;             // whose reservoir paid: always the sender
};

// The slot table, shared by all VMs (index 0..31).
extern KhMessage kh_slots[KH_SLOT_COUNT];

// The slot's index in the table, or -1 for a pointer that is not a slot.
int32_t kh_slot_index(const KhMessage* slot);
// The lowest slot index whose in-use flag is 0, or -1.
int32_t kh_slot_free_index();

// Takes a slot for the sender; 0 with *out set, or -1 (reservoir unchanged).
int32_t kh_hold(VmId sender, KhMessage** out);
// Gives a slot back (always zeroed when it was in use); the eviction's result,
// or -1 for no slot, a slot not in use or one without a cell.
int32_t kh_release(KhMessage* slot);
// One step of delivery decay of a held slot; 0, or -1 (no slot, not in use, no cell).
int32_t kh_consume(KhMessage* slot);

// Copies the ledger totals (Q48.16); absent outputs are skipped.
void kh_ledger_get(uint64_t* held, uint64_t* pulled, uint64_t* returned, uint64_t* consumed);
// 1 when the invariant holds; else counts a failure, prints it and answers 0.
int32_t kh_ledger_audit();
// 1 when held = pulled - returned - consumed.
int32_t kh_ledger_balanced(uint64_t held, uint64_t pulled, uint64_t returned, uint64_t consumed);
// Audits that found the invariant broken.
uint64_t kh_audit_failures();
// The Stadium heat of the cells of all in-use slots that have one; *count
// (when given) receives how many such slots there are.
uint64_t kh_held_resident_heat(uint64_t* count);
// 1 when that sum equals the ledger's held total.
int32_t kh_held_matches_resident();
