// Stadium opcode patrons: per quota slot 32 opcode slots, fed by the v4 host
// with each live node's opcode counters.
//
// An opcode slot is valid while its cell is resident in the same quota slot
// as a COOL patron carrying STADIUM_OPCODE_TAG + opcode; anything else means
// the patron was evicted (and the cell perhaps reused), so the slot is
// cleared when next looked at. Opcode losses are not counted.
#include "stadium.h"

#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"

namespace {

constinit StadiumOpcodeSlot** rows = nullptr;
constinit uint64_t row_count = 0;
constinit uint32_t ready = 0;

void row_clear(StadiumOpcodeSlot* row) {
  for (uint32_t op = 0; op < STADIUM_OPCODES; op++) row[op] = StadiumOpcodeSlot{-1, 0, 0};
}

void free_rows(uint64_t made) {
  for (uint64_t s = 0; s < made; s++) kfree(rows[s]);
  kfree(rows);
  rows = nullptr;
}

// The slot of an identity whose opcode row exists, else -1.
int64_t opcode_slot(VmId id) {
  if (!ready) return -1;
  int64_t s = stadium_slot_of(id);
  return s >= 0 && static_cast<uint64_t>(s) < row_count ? s : -1;
}

StadiumCell* patron_of(uint64_t slot, uint32_t op) {
  StadiumOpcodeSlot& o = rows[slot][op];
  if (o.cell == -1) return nullptr;
  StadiumCell* c = stadium_patron_at(o.cell, static_cast<int64_t>(slot), STADIUM_OPCODE_TAG + op, STADIUM_COOL);
  if (!c) o.cell = -1;
  return c;
}

}  // namespace

void stadium_opcodes_init() {
  if (ready) return;
  uint64_t slots = stadium_slot_count();
  if (slots == 0) {
    console_println("Stadium opcodes: init skipped (no Stadium)");
    return;
  }
  rows = static_cast<StadiumOpcodeSlot**>(kmalloc(slots * sizeof(StadiumOpcodeSlot*)));
  if (!rows) {
    console_println("Stadium opcodes: kmalloc failed");
    return;
  }
  for (uint64_t s = 0; s < slots; s++) {
    rows[s] = static_cast<StadiumOpcodeSlot*>(kmalloc(STADIUM_OPCODES * sizeof(StadiumOpcodeSlot)));
    if (!rows[s]) {
      console_println("Stadium opcodes: kmalloc failed");
      free_rows(s);
      return;
    }
    row_clear(rows[s]);
  }
  row_count = slots;
  ready = 1;
}

void stadium_opcodes_slot_reset(uint64_t slot) {
  if (ready && slot < row_count) row_clear(rows[slot]);
}

int64_t stadium_opcode_cell(uint64_t slot, uint32_t opcode) {
  if (!ready || slot >= row_count || opcode >= STADIUM_OPCODES) return -1;
  return patron_of(slot, opcode) ? rows[slot][opcode].cell : -1;
}

uint64_t stadium_opcode_heat(VmId id, uint32_t opcode) {
  int64_t slot = opcode_slot(id);
  if (slot < 0 || opcode >= STADIUM_OPCODES) return 0;
  StadiumCell* c = patron_of(static_cast<uint64_t>(slot), opcode);
  return c ? c->heat : 0;
}

void stadium_opcodes_reset(VmId id) {
  int64_t slot = opcode_slot(id);
  if (slot >= 0) row_clear(rows[slot]);
}

void stadium_opcode_feed(VmId id, const uint64_t* counters, uint64_t clock) {
  int64_t slot = opcode_slot(id);
  if (slot < 0 || !counters) return;
  uint64_t s = static_cast<uint64_t>(slot);
  StadiumOpcodeSlot* row = rows[s];
  StadiumQuota* q = stadium_quota_at(s);

  // First pass: the deltas since the last feed, and the decay of the
  // resident patrons over the clock ticks since.
  uint64_t delta[STADIUM_OPCODES];
  uint64_t total = 0;
  for (uint32_t op = 0; op < STADIUM_OPCODES; op++) {
    delta[op] = counters[op] - row[op].counter;
    row[op].counter = counters[op];
    if (__builtin_add_overflow(total, delta[op], &total)) total = ~0ull;
    if (StadiumCell* c = patron_of(s, op)) {
      uint64_t elapsed = clock - row[op].tick;
      if (elapsed) stadium_patron_decay(q, c, elapsed);
      row[op].tick = clock;
    }
  }
  if (total == 0) return;

  // Second pass: shares of the spare heat above the floor, in proportion to
  // the deltas when there is not enough for 2048 a run.
  uint64_t avail = q->reservoir > STADIUM_WORD_RESERVOIR_FLOOR ? q->reservoir - STADIUM_WORD_RESERVOIR_FLOOR : 0;
  uint64_t want = total >= (1ull << 53) ? ~0ull : total * STADIUM_WORD_DRAW;
  uint32_t shift = 0;
  while ((total >> shift) > 0xFFFFFFFFull) shift++;
  for (uint32_t op = 0; op < STADIUM_OPCODES; op++) {
    if (delta[op] == 0) continue;
    uint64_t share;
    if (avail >= want) {
      share = delta[op] * STADIUM_WORD_DRAW;
    } else {
      // floor(avail * d / den) without a 128-bit division: d <= den < 2^32.
      uint64_t den = total >> shift, d = delta[op] >> shift;
      share = den == 0 ? 0 : (avail / den) * d + (avail % den) * d / den;
    }
    uint64_t got = stadium_reservoir_withdraw(id, share);
    if (StadiumCell* c = patron_of(s, op)) {
      c->heat += got;
      if (got) stadium_changed();
      continue;
    }
    StadiumCell rec = stadium_record(STADIUM_OPCODE_TAG + op, got, STADIUM_COOL);
    int64_t cell = stadium_admit(id, &rec);
    if (cell < 0) {
      stadium_reservoir_deposit(id, got);
      continue;
    }
    row[op].cell = cell;
    row[op].tick = clock;
  }
}

void stadium_opcodes_report(VmId id) {
  uint32_t count = 0, hottest = 0;
  uint64_t best = 0;
  for (uint32_t op = 0; op < STADIUM_OPCODES; op++) {
    uint64_t h = stadium_opcode_heat(id, op);
    if (h == 0) continue;
    count++;
    if (h > best) {
      best = h;
      hottest = op;
    }
  }
  char line[80];
  rt::snprintf(line, sizeof line, "Stadium opcodes: %u resident, hottest opcode %u", count, hottest);
  console_println(line);
}
