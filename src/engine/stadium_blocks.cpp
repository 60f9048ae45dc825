// Stadium block patrons: the blocks a VM touches through BLOCK, BUFFER and
// UPDATE, as MIGRATE patrons of its quota, tracked in one open-addressed
// table (linear probing) of twice the pool's cell count shared by all slots.
//
// An entry goes empty -> used -> tombstone -> used. A used entry is live
// while its cell is resident in the entry's slot as a MIGRATE patron of the
// entry's block; otherwise it is stale: its patron was evicted (counted once
// as a block eviction of that slot when found) and the entry is reused.
//
// Live entries never outnumber the cells, so at most half the table is
// live. Stale entries met on any probe become tombstones, and when used
// entries and tombstones together would pass three quarters of the table,
// the table is rebuilt in place from its live entries, so probes stay short
// and a new block always finds an entry.
#include "stadium.h"

#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"

namespace {

constexpr uint8_t MOVING = 3;  // a live entry waiting to be placed again (rebuild only)

constinit StadiumBlockEntry* table = nullptr;
constinit uint64_t table_size = 0;
constinit uint64_t* promotions = nullptr;
constinit uint64_t* evictions = nullptr;
constinit uint64_t counter_count = 0;
constinit uint64_t nonempty = 0;  // used entries and tombstones
constinit uint32_t ready = 0;

int64_t block_slot(VmId id) {
  if (!ready) return -1;
  int64_t s = stadium_slot_of(id);
  return s >= 0 && static_cast<uint64_t>(s) < counter_count ? s : -1;
}

StadiumCell* patron_of(const StadiumBlockEntry& e) {
  if (e.state != STADIUM_BLOCK_USED || e.cell < 0) return nullptr;
  return stadium_patron_at(e.cell, e.slot, e.block, STADIUM_MIGRATE);
}

// A used entry whose patron is gone becomes a tombstone, counted as an
// eviction of its slot.
void bury(StadiumBlockEntry& e) {
  e.state = STADIUM_BLOCK_TOMBSTONE;
  e.cell = -1;
  if (e.slot < counter_count) evictions[e.slot]++;
}

// Places the table's live entries again with every tombstone and stale entry
// emptied, without a second table: each live entry is lifted out and put at
// the first free position of its probe path; one still waiting there is
// swapped out and placed next. Every placed entry's path holds only used
// entries, so it stays reachable.
void rebuild() {
  uint64_t live = 0;
  for (uint64_t i = 0; i < table_size; i++) {
    StadiumBlockEntry& e = table[i];
    if (e.state == STADIUM_BLOCK_USED && patron_of(e)) {
      e.state = MOVING;
      live++;
      continue;
    }
    if (e.state == STADIUM_BLOCK_USED) bury(e);
    e.state = STADIUM_BLOCK_EMPTY;
  }
  for (uint64_t i = 0; i < table_size; i++) {
    if (table[i].state != MOVING) continue;
    StadiumBlockEntry carried = table[i];
    table[i].state = STADIUM_BLOCK_EMPTY;
    for (;;) {
      uint64_t p = stadium_block_hash(carried.slot, carried.block);
      while (table[p].state == STADIUM_BLOCK_USED) p = p + 1 == table_size ? 0 : p + 1;
      StadiumBlockEntry there = table[p];
      table[p] = carried;
      table[p].state = STADIUM_BLOCK_USED;
      if (there.state != MOVING) break;
      carried = there;
    }
  }
  nonempty = live;
}

}  // namespace

void stadium_blocks_init() {
  if (ready) return;
  uint64_t cells = stadium_cell_count(), slots = stadium_slot_count();
  if (cells == 0 || slots == 0) {
    console_println("Stadium blocks: init skipped (Stadium not initialized)");
    return;
  }
  uint64_t size = 2 * cells;
  table = static_cast<StadiumBlockEntry*>(kmalloc(size * sizeof(StadiumBlockEntry)));
  promotions = static_cast<uint64_t*>(kmalloc(slots * sizeof(uint64_t)));
  evictions = static_cast<uint64_t*>(kmalloc(slots * sizeof(uint64_t)));
  if (!table || !promotions || !evictions) {
    console_println("Stadium blocks: kmalloc failed for tracking tables");
    kfree(table);
    kfree(promotions);
    kfree(evictions);
    table = nullptr;
    promotions = evictions = nullptr;
    return;
  }
  for (uint64_t i = 0; i < size; i++) table[i] = StadiumBlockEntry{STADIUM_BLOCK_EMPTY, 0, STADIUM_BLOCK_NO_SLOT, 0, -1, 0};
  for (uint64_t s = 0; s < slots; s++) promotions[s] = evictions[s] = 0;
  table_size = size;
  counter_count = slots;
  nonempty = 0;
  ready = 1;
}

const StadiumBlockEntry* stadium_block_table() { return ready ? table : nullptr; }
uint64_t stadium_block_table_size() { return ready ? table_size : 0; }

uint64_t stadium_block_hash(int64_t slot, uint32_t block) {
  if (!ready) return 0;
  uint32_t s = static_cast<uint16_t>(slot);
  uint32_t h = (block ^ (s << 16) ^ s) * 0x9E3779B1u;
  return h % table_size;
}

uint64_t stadium_block_probe(int64_t slot, uint32_t block, bool* found) {
  if (found) *found = false;
  if (!ready) return 0;
  uint16_t s = static_cast<uint16_t>(slot);
  uint64_t p = stadium_block_hash(slot, block);
  uint64_t reuse = table_size;
  for (uint64_t i = 0; i < table_size; i++, p = p + 1 == table_size ? 0 : p + 1) {
    StadiumBlockEntry& e = table[p];
    if (e.state == STADIUM_BLOCK_EMPTY) return reuse < table_size ? reuse : p;
    if (e.state == STADIUM_BLOCK_USED && e.slot == s && e.block == block) {
      if (found) *found = true;
      return p;
    }
    if (e.state == STADIUM_BLOCK_USED && !patron_of(e)) bury(e);
    if (e.state == STADIUM_BLOCK_TOMBSTONE && reuse == table_size) reuse = p;
  }
  return reuse;
}

uint64_t stadium_block_draw(VmId id, uint64_t amount) { return stadium_word_draw(id, amount); }

void stadium_block_touch(VmId id, uint32_t block, uint64_t clock) {
  int64_t slot = block_slot(id);
  if (slot < 0) return;
  StadiumQuota* q = stadium_quota_at(static_cast<uint64_t>(slot));
  bool found = false;
  uint64_t p = stadium_block_probe(slot, block, &found);
  if (found) {
    StadiumBlockEntry& e = table[p];
    if (StadiumCell* c = patron_of(e)) {
      uint64_t elapsed = clock - e.clock;
      if (elapsed) {
        stadium_patron_decay(q, c, elapsed);
        e.clock = clock;
      }
      uint64_t got = stadium_block_draw(id, STADIUM_WORD_DRAW);
      c->heat += got;
      if (got) stadium_changed();
      return;
    }
    bury(e);
  }
  if (p == table_size) return;
  if (table[p].state == STADIUM_BLOCK_EMPTY && (nonempty + 1) * 4 > table_size * 3) {
    rebuild();
    p = stadium_block_probe(slot, block, &found);
    if (p == table_size) return;
  }

  uint64_t draw = stadium_block_draw(id, STADIUM_WORD_DRAW);
  StadiumCell rec = stadium_record(block, draw, STADIUM_MIGRATE);
  int64_t cell = stadium_admit(id, &rec);
  if (cell < 0) {
    stadium_reservoir_deposit(id, draw);
    return;
  }
  if (table[p].state == STADIUM_BLOCK_EMPTY) nonempty++;
  table[p] = StadiumBlockEntry{STADIUM_BLOCK_USED, 0, static_cast<uint16_t>(slot), block, cell, clock};
  promotions[slot]++;
}

void stadium_block_counters(VmId id, uint64_t* promoted, uint64_t* evicted) {
  int64_t slot = block_slot(id);
  if (promoted) *promoted = slot < 0 ? 0 : promotions[slot];
  if (evicted) *evicted = slot < 0 ? 0 : evictions[slot];
}

uint64_t stadium_block_heat_sum(VmId id) {
  int64_t slot = block_slot(id);
  if (slot < 0) return 0;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < table_size; i++)
    if (table[i].slot == static_cast<uint16_t>(slot))
      if (StadiumCell* c = patron_of(table[i])) sum += c->heat;
  return sum;
}

void stadium_blocks_report(VmId id) {
  if (block_slot(id) < 0) {
    console_println("Stadium blocks: not initialized or vm_id holds no quota");
    return;
  }
  uint64_t p = 0, e = 0;
  stadium_block_counters(id, &p, &e);
  char line[160];
  rt::snprintf(line, sizeof line, "Stadium blocks: promotions=%llu evictions=%llu", p, e);
  console_println(line);
  rt::snprintf(line, sizeof line,
               "Stadium blocks resident_sum=%llu reservoir=%llu (block-only term, not a standalone Q48_ONE check -- "
               "reservoir is shared)",
               stadium_block_heat_sum(id), stadium_reservoir(id));
  console_println(line);
}

void stadium_blocks_slot_reset(uint64_t slot) {
  if (!ready || slot >= counter_count) return;
  for (uint64_t i = 0; i < table_size; i++) {
    StadiumBlockEntry& e = table[i];
    if (e.state == STADIUM_BLOCK_USED && e.slot == static_cast<uint16_t>(slot)) {
      e.state = STADIUM_BLOCK_TOMBSTONE;
      e.cell = -1;
    }
  }
  promotions[slot] = evictions[slot] = 0;
}
