// Kernel-Zedaru held messages: slot table, holds and the heat ledger.
//
// Every slot in use owns KH_SLOT_HEAT withdrawn from its sender's reservoir,
// seated as a DELIVER patron in the sender's Stadium quota. The ledger's held
// total is the heat of those patrons as this module last knew it; each slot's
// share is kept in slot_heat so that a patron the Stadium evicted behind our
// back (admission pressure, STADIUM-EVICT) can still be booked: its heat went
// back to the reservoir, so it counts as returned, and the slot forgets the
// cell before anything reads or evicts a cell that may now be someone else's.
#include "drevalcore/console/console.h"
#include "drevalcore/math/q48.h"
#include "drevalcore/rt/rt.h"
#include "kernel_zedaru_hold.h"
#include "engine/stadium.h"

constinit KhMessage kh_slots[KH_SLOT_COUNT] = {};

namespace {

struct KhLedger {
  uint64_t held;
  uint64_t pulled;
  uint64_t returned;
  uint64_t consumed;
  uint64_t audit_failures;
};

constinit KhLedger ledger = {};
constinit uint64_t slot_heat[KH_SLOT_COUNT] = {};

void slot_clear(int32_t index) {
  rt::memset(&kh_slots[index], 0, sizeof(KhMessage));
  slot_heat[index] = 0;
}

// True while the slot's cell is still resident in the charged identity's
// quota and holds this slot's DELIVER patron.
bool cell_is_ours(int32_t index) {
  const KhMessage& m = kh_slots[index];
  return m.cell >= 0 && stadium_cell_is(m.charged, m.cell, static_cast<uint64_t>(index), STADIUM_DELIVER);
}

// Forgets a cell the Stadium has taken back; the eviction returned its heat.
void settle(int32_t index) {
  KhMessage& m = kh_slots[index];
  if (!m.in_use || m.cell < 0 || cell_is_ours(index)) return;
  ledger.held -= slot_heat[index];
  ledger.returned += slot_heat[index];
  slot_heat[index] = 0;
  m.cell = -1;
  kh_ledger_audit();
}

void settle_all() {
  for (uint32_t i = 0; i < KH_SLOT_COUNT; i++) settle(static_cast<int32_t>(i));
}

}  // namespace

int32_t kh_slot_index(const KhMessage* slot) {
  if (!slot || slot < &kh_slots[0] || slot >= &kh_slots[KH_SLOT_COUNT]) return -1;
  return static_cast<int32_t>(slot - &kh_slots[0]);
}

int32_t kh_slot_free_index() {
  for (uint32_t i = 0; i < KH_SLOT_COUNT; i++)
    if (!kh_slots[i].in_use) return static_cast<int32_t>(i);
  return -1;
}

int32_t kh_hold(VmId sender, KhMessage** out) {
  if (!out) return -1;
  settle_all();
  if (stadium_reservoir(sender) < KH_SLOT_HEAT) return -1;
  int32_t index = kh_slot_free_index();
  if (index < 0) return -1;
  uint64_t got = stadium_reservoir_withdraw(sender, KH_SLOT_HEAT);
  if (got < KH_SLOT_HEAT) {
    if (got) stadium_reservoir_deposit(sender, got);
    return -1;
  }
  StadiumCell patron = stadium_record(static_cast<uint64_t>(index), KH_SLOT_HEAT, STADIUM_DELIVER);
  int64_t cell = stadium_admit(sender, &patron);
  if (cell < 0) {
    stadium_reservoir_deposit(sender, KH_SLOT_HEAT);
    return -1;
  }
  slot_clear(index);
  KhMessage& m = kh_slots[index];
  m.payload_ptr = m.payload;
  m.in_use = 1;
  m.cell = static_cast<int32_t>(cell);
  m.charged = sender;
  slot_heat[index] = KH_SLOT_HEAT;
  ledger.held += KH_SLOT_HEAT;
  ledger.pulled += KH_SLOT_HEAT;
  kh_ledger_audit();
  *out = &m;
  return 0;
}

int32_t kh_release(KhMessage* slot) {
  int32_t index = kh_slot_index(slot);
  if (index < 0 || !slot->in_use) return -1;
  settle(index);
  int32_t result = -1;
  if (slot->cell >= 0) {
    int64_t cell = slot->cell;
    uint64_t h = stadium_cell_heat(slot->charged, cell);
    result = stadium_evict(cell);
    if (result == 0) {
      ledger.held -= h;
      ledger.returned += h;
      kh_ledger_audit();
    }
  }
  slot_clear(index);
  return result;
}

int32_t kh_consume(KhMessage* slot) {
  int32_t index = kh_slot_index(slot);
  if (index < 0 || !slot->in_use) return -1;
  settle(index);
  if (slot->cell < 0) return -1;
  int64_t cell = slot->cell;
  uint64_t h = stadium_cell_heat(slot->charged, cell);
  uint64_t after = q48_mul(h, KH_DECAY_FACTOR);
  uint64_t burnt = h - after;
  // A cut goes to the reservoir; taking it straight out again moves the heat
  // from the cell to the consumed total, so the identity stays conserved.
  if (stadium_cell_set_heat(slot->charged, cell, after) != 0) return -1;
  stadium_reservoir_withdraw(slot->charged, burnt);
  stadium_consumed_add(slot->charged, burnt);
  slot_heat[index] = after;
  ledger.consumed += burnt;
  ledger.held -= burnt;
  kh_ledger_audit();
  return 0;
}

void kh_ledger_get(uint64_t* held, uint64_t* pulled, uint64_t* returned, uint64_t* consumed) {
  settle_all();
  if (held) *held = ledger.held;
  if (pulled) *pulled = ledger.pulled;
  if (returned) *returned = ledger.returned;
  if (consumed) *consumed = ledger.consumed;
}

int32_t kh_ledger_balanced(uint64_t held, uint64_t pulled, uint64_t returned, uint64_t consumed) {
  return held == pulled - returned - consumed ? 1 : 0;
}

int32_t kh_ledger_audit() {
  if (kh_ledger_balanced(ledger.held, ledger.pulled, ledger.returned, ledger.consumed)) return 1;
  ledger.audit_failures++;
  console_println("Kernel-Zedaru AUDIT FAILURE: held != pulled - returned - consumed");
  return 0;
}

uint64_t kh_audit_failures() { return ledger.audit_failures; }

uint64_t kh_held_resident_heat(uint64_t* count) {
  settle_all();
  uint64_t sum = 0, n = 0;
  for (uint32_t i = 0; i < KH_SLOT_COUNT; i++) {
    const KhMessage& m = kh_slots[i];
    if (!m.in_use || m.cell < 0) continue;
    sum += stadium_cell_heat(m.charged, m.cell);
    n++;
  }
  if (count) *count = n;
  return sum;
}

int32_t kh_held_matches_resident() {
  uint64_t sum = kh_held_resident_heat(nullptr);
  return sum == ledger.held ? 1 : 0;
}
