// Stadium word patrons: per quota slot a row of 1024 word slots, indexed by
// word id, and the slot's promotion and eviction counters.
//
// A word slot is valid while its cell is resident in the same quota slot,
// carries the word id as payload and is a COOL patron; anything else means
// the patron was evicted (by pressure or retirement) and the cell perhaps
// reused, so the entry is cleared and counted once as an eviction.
#include "stadium.h"
#include "stadium_word_view.h"

#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/math/q48.h"
#include "drevalcore/rt/rt.h"

// Keeps, for each quota slot, a table from word id to the pool cell holding that word's heat, and
// moves heat between those cells and the slot's reservoir. A touch resolves the identity to a
// slot, checks the remembered cell, decays it into the reservoir, then draws heat back out or
// admits a new patron. The table holds only handles, which can go stale, so cells are reached
// through patron_of or stadium_word_cell before use. The tables must be built by
// stadium_words_init before touches have any effect. Changes are announced through
// stadium_changed, on which held row views depend.
constinit uint32_t stadium_words_ready = 0;

namespace {

constinit StadiumWordSlot** rows = nullptr;
constinit uint64_t* promotions = nullptr;
constinit uint64_t* evictions = nullptr;
// Stays 0 until all rows exist; slot indexes are checked against it before rows is read.
constinit uint64_t row_count = 0;

void row_clear(StadiumWordSlot* row) {
  for (uint32_t i = 0; i < STADIUM_WORD_IDS; i++) {
    row[i].cell = -1;
    row[i].clock = 0;
  }
}

// The slot of an identity whose row exists, else -1.
int64_t word_slot(VmId id) {
  if (!stadium_words_ready) return -1;
  int64_t s = stadium_slot_of(id);
  return s >= 0 && static_cast<uint64_t>(s) < row_count ? s : -1;
}

// Takes at most what lies above the floor. With a reservoir of 23000, a request for 2048 gets
// 23000 - 21845 = 1155 and leaves exactly the floor.
uint64_t draw_from(StadiumQuota* q, uint64_t amount) {
  if (q->reservoir <= STADIUM_WORD_RESERVOIR_FLOOR) return 0;
  uint64_t avail = q->reservoir - STADIUM_WORD_RESERVOIR_FLOOR;
  uint64_t got = amount < avail ? amount : avail;
  q->reservoir -= got;
  if (got) stadium_changed();
  return got;
}

// Admits a new patron with heat already drawn; on refusal the heat goes back.
void admit_word(VmId id, StadiumQuota* q, uint64_t slot, uint32_t word_id, uint64_t heat, uint64_t clock) {
  StadiumCell rec = stadium_record(word_id, heat, STADIUM_COOL);
  int64_t cell = stadium_admit(id, &rec);
  if (cell < 0) {
    // The heat left the reservoir before admission, so a refusal must return all of it or the
    // identity's total would shrink.
    q->reservoir += heat;
    if (heat) stadium_changed();
    return;
  }
  rows[slot][word_id].cell = cell;
  rows[slot][word_id].clock = clock;
  promotions[slot]++;
}

// made is the number of rows already allocated; later entries of rows are uninitialised and must
// not be passed to kfree.
void free_tables(uint64_t made) {
  for (uint64_t i = 0; i < made; i++) kfree(rows[i]);
  kfree(rows);
  kfree(promotions);
  kfree(evictions);
  rows = nullptr;
  promotions = nullptr;
  evictions = nullptr;
}

}  // namespace

void stadium_patron_decay(StadiumQuota* q, StadiumCell* c, uint64_t elapsed) {
  // The product is taken in 128 bits because heat times 21845 can exceed 64. The result rounds
  // down: heat 3000 gives 999 per tick, and heat of 3 or less gives 0 and no longer decays.
  uint64_t per_tick = static_cast<uint64_t>((static_cast<unsigned __int128>(c->heat) * STADIUM_WORD_DECAY_Q16) >> 16);
  uint64_t loss;
  // Loss is linear in elapsed, not compounded: heat 3000 loses 1998 over two ticks, and over four
  // ticks 3996 is capped to 3000. A product that overflows also means all the heat.
  if (__builtin_mul_overflow(per_tick, elapsed, &loss) || loss > c->heat) loss = c->heat;
  c->heat -= loss;
  q->reservoir += loss;
  if (loss) stadium_changed();
}

void stadium_words_init() {
  if (stadium_words_ready) return;
  uint64_t slots = stadium_slot_count();
  if (slots == 0) {
    console_println("Stadium words: init skipped (Stadium not initialized)");
    return;
  }
  rows = static_cast<StadiumWordSlot**>(kmalloc(slots * sizeof(StadiumWordSlot*)));
  promotions = static_cast<uint64_t*>(kmalloc(slots * sizeof(uint64_t)));
  evictions = static_cast<uint64_t*>(kmalloc(slots * sizeof(uint64_t)));
  if (!rows || !promotions || !evictions) {
    console_println("Stadium words: kmalloc failed for per-VM tables");
    free_tables(0);
    return;
  }
  for (uint64_t s = 0; s < slots; s++) {
    rows[s] = static_cast<StadiumWordSlot*>(kmalloc(STADIUM_WORD_IDS * sizeof(StadiumWordSlot)));
    if (!rows[s]) {
      console_println("Stadium words: kmalloc failed for a word-slot row");
      free_tables(s);
      return;
    }
    row_clear(rows[s]);
    promotions[s] = 0;
    evictions[s] = 0;
  }
  row_count = slots;
  // Set last, since the entry points test it before reading the tables; a failed init leaves it 0
  // and can be tried again.
  stadium_words_ready = 1;
  stadium_changed();
}

// Only forgets the handles and zeroes the counters: no cell is evicted here, and no eviction is
// counted for the handles dropped.
void stadium_words_slot_reset(uint64_t slot) {
  if (!stadium_words_ready || slot >= row_count) return;
  row_clear(rows[slot]);
  promotions[slot] = 0;
  evictions[slot] = 0;
  stadium_changed();
}

namespace {

// The resident cell of a word slot's patron, or null; a patron evicted or
// replaced since is forgotten and counted once as an eviction.
StadiumCell* patron_of(uint64_t slot, uint32_t word_id) {
  StadiumWordSlot& w = rows[slot][word_id];
  if (w.cell == -1) return nullptr;
  StadiumCell* c = stadium_patron_at(w.cell, static_cast<int64_t>(slot), word_id, STADIUM_COOL);
  if (c) return c;
  // Clearing the handle is what keeps the loss from being counted again: the next look-up returns
  // at the -1 test.
  w.cell = -1;
  evictions[slot]++;
  stadium_changed();
  return nullptr;
}

}  // namespace

// Not a pure query: looking up a stale handle clears it and raises the eviction counter.
int64_t stadium_word_cell(uint64_t slot, uint32_t word_id) {
  if (!stadium_words_ready || slot >= row_count || word_id >= STADIUM_WORD_IDS) return -1;
  return patron_of(slot, word_id) ? rows[slot][word_id].cell : -1;
}

uint64_t stadium_word_draw(VmId id, uint64_t amount) {
  int64_t slot = stadium_slot_of(id);
  return slot < 0 ? 0 : draw_from(stadium_quota_at(static_cast<uint64_t>(slot)), amount);
}

// The per-word step: two calls into the pool (the identity's quota, the
// patron's cell check), since it runs for every executed word.
StadiumTouch stadium_word_touch_step(VmId id, uint32_t word_id, uint64_t clock) {
  if (word_id >= STADIUM_WORD_IDS || !stadium_words_ready) return STADIUM_TOUCH_NOOP;
  StadiumSlotQuota sq = stadium_quota_for(id);
  StadiumQuota* q = sq.quota;
  int64_t slot = sq.slot;
  if (!q || static_cast<uint64_t>(slot) >= row_count) return STADIUM_TOUCH_NOOP;
  StadiumCell* c = patron_of(static_cast<uint64_t>(slot), word_id);
  if (!c) {
    // The draw may yield 0 when the reservoir is at the floor; the word is still offered for
    // admission, with no heat.
    admit_word(id, q, static_cast<uint64_t>(slot), word_id, draw_from(q, STADIUM_WORD_DRAW), clock);
    return STADIUM_TOUCH_CHANGED;
  }
  StadiumWordSlot& w = rows[slot][word_id];
  // Unsigned, so callers must not pass a clock older than the stored one: the difference would
  // wrap to a huge tick count and drain the patron.
  uint64_t elapsed = clock - w.clock;
  bool moved = elapsed != 0;
  if (moved) {
    stadium_patron_decay(q, c, elapsed);
    w.clock = clock;
    stadium_changed();
  }
  // Drawing after the decay lets the word win back what it just lost. At the floor with heat 3000,
  // one tick returns 999 and the draw takes the same 999, leaving both values as they were.
  uint64_t got = draw_from(q, STADIUM_WORD_DRAW);
  c->heat += got;
  if (!moved && !got) return STADIUM_TOUCH_NOOP;
  // Even a decay that lost nothing counts as a change here, because the row clock was moved.
  return q->reservoir <= STADIUM_WORD_RESERVOIR_FLOOR ? STADIUM_TOUCH_SETTLED : STADIUM_TOUCH_CHANGED;
}

void stadium_word_touch(VmId id, uint32_t word_id, uint64_t clock) { stadium_word_touch_step(id, word_id, clock); }

bool stadium_word_view(VmId id, StadiumWordView* view) {
  int64_t slot = word_slot(id);
  if (slot < 0 || !view) return false;
  *view = StadiumWordView{rows[slot], stadium_quota_at(static_cast<uint64_t>(slot)), stadium_cells(),
                          stadium_occupancy_bitmap(), stadium_cell_owners(), stadium_cell_count(), slot};
  return view->quota && view->cells && view->occupied && view->owners;
}

bool stadium_word_patrons_on(VmId id) {
  if (!stadium_words_ready) return false;
  StadiumSlotQuota sq = stadium_quota_for(id);
  return sq.quota && static_cast<uint64_t>(sq.slot) < row_count;
}

// Works in two passes: all listed patrons decay first, so the heat they return is part of what the
// second pass shares out by run count. Zero counts and ids out of range are skipped in both.
void stadium_word_touch_batch(VmId id, const uint32_t* ids, const uint64_t* counts, uint64_t n, uint64_t clock) {
  if (!ids || !counts) return;
  int64_t slot = word_slot(id);
  if (slot < 0) return;
  uint64_t s = static_cast<uint64_t>(slot);
  StadiumQuota* q = stadium_quota_at(s);

  uint64_t total = 0;
  for (uint64_t i = 0; i < n; i++) {
    if (counts[i] == 0 || ids[i] >= STADIUM_WORD_IDS) continue;
    if (__builtin_add_overflow(total, counts[i], &total)) total = ~0ull;
    int64_t cell = stadium_word_cell(s, ids[i]);
    if (cell < 0) continue;
    StadiumWordSlot& w = rows[s][ids[i]];
    uint64_t elapsed = clock - w.clock;
    if (elapsed) {
      stadium_patron_decay(q, &stadium_cells()[cell], elapsed);
      w.clock = clock;
      stadium_changed();
    }
  }
  if (total == 0) return;

  uint64_t avail = q->reservoir > STADIUM_WORD_RESERVOIR_FLOOR ? q->reservoir - STADIUM_WORD_RESERVOIR_FLOOR : 0;
  // At 2^53 runs the product with 2048 would reach 2^64, so the demand is pinned to the maximum
  // instead.
  uint64_t want = total >= (1ull << 53) ? ~0ull : total * STADIUM_WORD_DRAW;
  // Scales total and counts down until the total fits in 32 bits, which keeps the remainder
  // product below within 64 bits. A total of 2^33 needs a shift of 2, giving 2^31.
  uint32_t shift = 0;
  while ((total >> shift) > 0xFFFFFFFFull) shift++;

  for (uint64_t i = 0; i < n; i++) {
    if (counts[i] == 0 || ids[i] >= STADIUM_WORD_IDS) continue;
    uint64_t share;
    if (avail >= want) {
      share = counts[i] * STADIUM_WORD_DRAW;
    } else {
      // floor(avail * c / den) without a 128-bit division: c <= den < 2^32.
      uint64_t den = total >> shift, c = counts[i] >> shift;
      // With 5000 available and counts 3 and 1, the demand of 8192 cannot be met, so den is 4 and
      // the shares are 3750 and 1250. Rounding down keeps the shares from exceeding avail.
      share = den == 0 ? 0 : (avail / den) * c + (avail % den) * c / den;
    }
    uint64_t got = draw_from(q, share);
    // Looked up again rather than kept from the first pass: an admission earlier in this loop may
    // have displaced this patron, or a repeated id may have just gained one.
    int64_t cell = stadium_word_cell(s, ids[i]);
    if (cell < 0)
      admit_word(id, q, s, ids[i], got, clock);
    else
      stadium_cells()[cell].heat += got;
  }
}

int32_t stadium_word_evict(VmId id, uint32_t word_id) {
  if (word_id >= STADIUM_WORD_IDS) return -1;
  int64_t slot = word_slot(id);
  if (slot < 0) return -1;
  int64_t cell = stadium_word_cell(static_cast<uint64_t>(slot), word_id);
  if (cell < 0 || stadium_evict(cell) != 0) return -1;
  rows[slot][word_id].cell = -1;
  // Counted here because the cleared handle gives patron_of nothing to detect later. A refused
  // eviction returns earlier and leaves handle and counter alone.
  evictions[slot]++;
  stadium_changed();
  return 0;
}

// Walks the whole row through the checked look-up, so summing also clears and counts stale
// handles.
uint64_t stadium_word_heat_sum(VmId id) {
  int64_t slot = word_slot(id);
  if (slot < 0) return 0;
  uint64_t sum = 0;
  for (uint32_t w = 0; w < STADIUM_WORD_IDS; w++) {
    int64_t cell = stadium_word_cell(static_cast<uint64_t>(slot), w);
    if (cell >= 0) sum += stadium_cells()[cell].heat;
  }
  return sum;
}

// The eviction figure covers losses noticed so far; a patron displaced but not looked up since is
// not yet in it.
void stadium_word_counters(VmId id, uint64_t* promoted, uint64_t* evicted) {
  int64_t slot = word_slot(id);
  if (promoted) *promoted = slot < 0 ? 0 : promotions[slot];
  if (evicted) *evicted = slot < 0 ? 0 : evictions[slot];
}

void stadium_words_report(VmId id) {
  uint64_t p = 0, e = 0;
  stadium_word_counters(id, &p, &e);
  uint64_t r = stadium_resident_sum(id);
  uint64_t v = stadium_reservoir(id);
  char line[128];
  rt::snprintf(line, sizeof line, "Stadium words: promotions=%llu evictions=%llu", p, e);
  console_println(line);
  rt::snprintf(line, sizeof line, "Stadium conservation: resident_sum=%llu reservoir=%llu sum=%llu (Q48_ONE=%llu)", r,
               v, r + v, Q48_ONE);
  console_println(line);
  console_println(stadium_conserved(id) ? "Stadium conservation: CONSERVED" : "Stadium conservation: DRIFTED");
}
