// The Stadium core: pool sizing, quota slots, admission, eviction and the
// conservation rule.
//
// State: one static pool. Each cell belongs to one slot (owner[]) and lies on
// that slot's free list (singly linked through next_free) or on its resident
// list (doubly linked through next[] and prev[], newest first), with its
// occupancy bit set exactly while resident. Slot ownership changes only in
// stadium_init, stadium_quota_birth and stadium_quota_retire; each bumps a
// generation that a small memo of identity -> slot answers are checked
// against, so the per-word look-up is constant time without ever being stale.
#include "stadium.h"

#include "drevalcore/block/blk_cache.h"
#include "drevalcore/console/console.h"
#include "drevalcore/hal/hal.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/math/q48.h"
#include "drevalcore/rt/rt.h"

// Shares a fixed pool of cells among VMs, each with a quota slot that has its own cells, free list
// and heat. stadium_init builds the pool and gives it whole to one owner; until then look-ups find
// nothing and admissions fail. stadium_admit fills a free cell of the VM or evicts a colder patron
// there, and stadium_evict returns the cell's heat to the reservoir. Heat moves between resident
// cells, reservoir and consumed, and stadium_conserved tests that the three add up to Q48_ONE.
// Births split a parent's free cells, and retirements hand cells to an heir.
constinit uint64_t stadium_epoch = 0;

namespace {

struct StadiumPool {
  StadiumCell* cells;
  uint8_t* bitmap;
  uint16_t* owner;
  int32_t* next;
  int32_t* prev;
  uint64_t cell_count;
  StadiumQuota* quotas;
  uint64_t slot_count;
  uint32_t ready;
  uint64_t generation;  // raised whenever a slot changes owner
};

constinit StadiumPool pool = {};

// Memo of slot look-ups, checked against the generation (0 never matches).
struct SlotMemo {
  VmId id;
  int64_t slot;
  uint64_t generation;
};
constexpr uint32_t SLOT_MEMO_SIZE = 16;
constinit SlotMemo slot_memo[SLOT_MEMO_SIZE] = {};

uint32_t memo_index(VmId id) {
  uint64_t h = (id.lo ^ (id.hi * 0x9E3779B97F4A7C15ull)) * 0xBF58476D1CE4E5B9ull;
  // The top four bits give 0 to 15, just enough for 16 entries. A larger memo would need a smaller
  // shift, or its upper entries would stay unused.
  return static_cast<uint32_t>(h >> 60) & (SLOT_MEMO_SIZE - 1);
}

bool cell_in_pool(int64_t cell) { return cell >= 0 && static_cast<uint64_t>(cell) < pool.cell_count; }
// One bit per cell, lowest first: cell 10 is bit 2 of byte 1.
bool bit_set(uint64_t cell) { return (pool.bitmap[cell / 8] >> (cell % 8)) & 1; }
void bit_on(uint64_t cell) { pool.bitmap[cell / 8] = static_cast<uint8_t>(pool.bitmap[cell / 8] | (1u << (cell % 8))); }
void bit_off(uint64_t cell) {
  pool.bitmap[cell / 8] = static_cast<uint8_t>(pool.bitmap[cell / 8] & ~(1u << (cell % 8)));
}
bool resident(int64_t cell) { return pool.ready && cell_in_pool(cell) && bit_set(static_cast<uint64_t>(cell)); }

StadiumQuota* quota_of(VmId id) {
  int64_t s = stadium_slot_of(id);
  return s < 0 ? nullptr : &pool.quotas[s];
}

void free_cell_reset(StadiumCell* c) {
  rt::memset(c, 0, sizeof *c);
  // -1 stands for no lock. The 0 left by memset would read as the number of cell 0, not as
  // unlocked.
  c->lock = -1;
}

void free_push(StadiumQuota* q, uint64_t cell) {
  // The list ends in -1 at the head but in STADIUM_NO_NEXT inside the cells, so each step on or
  // off the list converts between the two.
  pool.cells[cell].next_free = q->free_head < 0 ? STADIUM_NO_NEXT : static_cast<uint32_t>(q->free_head);
  q->free_head = static_cast<int64_t>(cell);
  q->free_count++;
}

void resident_link(StadiumQuota* q, uint64_t cell) {
  int32_t c = static_cast<int32_t>(cell);
  pool.next[cell] = static_cast<int32_t>(q->resident_head);
  pool.prev[cell] = -1;
  if (q->resident_head >= 0) pool.prev[q->resident_head] = c;
  q->resident_head = c;
}

void resident_unlink(StadiumQuota* q, uint64_t cell) {
  int32_t n = pool.next[cell], p = pool.prev[cell];
  if (p >= 0)
    pool.next[p] = n;
  else
    q->resident_head = n;
  if (n >= 0) pool.prev[n] = p;
  pool.next[cell] = -1;
  pool.prev[cell] = -1;
}

// What eviction does with a patron before its cell is freed.
void stadium_dispatch(uint64_t cell) {
  // Only STADIUM_MIGRATE acts, by flushing the block its payload names; the other behaviours just
  // log. The cell is still intact here, as stadium_evict clears it later.
  const StadiumCell& c = pool.cells[cell];
  switch (c.behaviour) {
    case STADIUM_MIGRATE:
      log_message(LOG_DEBUG, "Stadium: dispatch cell=%zu behaviour=MIGRATE lbn=%u", cell,
                  static_cast<uint32_t>(c.payload));
      blk_flush(c.payload);
      break;
    case STADIUM_DELIVER:
      log_message(LOG_DEBUG, "Stadium: dispatch cell=%zu behaviour=DELIVER msg_idx=%llu", cell, c.payload);
      break;
    case STADIUM_EXPIRE:
      log_message(LOG_DEBUG, "Stadium: dispatch cell=%zu behaviour=EXPIRE (stub)", cell);
      break;
    case STADIUM_COOL:
      log_message(LOG_DEBUG, "Stadium: dispatch cell=%zu behaviour=COOL identity=%llu", cell, c.payload);
      break;
    default:
      break;
  }
}

bool evictable(uint64_t cell) {
  const StadiumCell& c = pool.cells[cell];
  // Cell 0 is kept for the first patron and never leaves by eviction, whatever its flags say.
  return cell != 0 && !(c.flags & STADIUM_CELL_PINNED) && c.lock == -1;
}

void free_pool_arrays() {
  kfree(pool.cells);
  kfree(pool.bitmap);
  kfree(pool.owner);
  kfree(pool.next);
  kfree(pool.prev);
  pool.cells = nullptr;
  pool.bitmap = nullptr;
  pool.owner = nullptr;
  pool.next = nullptr;
  pool.prev = nullptr;
}

}  // namespace

// ---- Sizing -------------------------------------------------------------------

int32_t stadium_init(VmId owner) {
  if (pool.ready) return -1;
  // One hundredth of the free heap, in cells of 64 bytes: 67108864 free bytes give 10485 cells.
  // The bitmap, owner and link arrays come on top of this share.
  uint64_t cells = kheap_stats().free / 100 / 64;
  if (cells == 0) {
    console_println("Stadium: boot-time allocation skipped (0 cells from memory budget)");
    return -1;
  }
  uint64_t bitmap_bytes = (cells + 7) / 8;
  pool.cells = static_cast<StadiumCell*>(kmalloc(cells * sizeof(StadiumCell)));
  pool.bitmap = static_cast<uint8_t*>(kmalloc(bitmap_bytes));
  pool.owner = static_cast<uint16_t*>(kmalloc(cells * sizeof(uint16_t)));
  pool.next = static_cast<int32_t*>(kmalloc(cells * sizeof(int32_t)));
  pool.prev = static_cast<int32_t*>(kmalloc(cells * sizeof(int32_t)));
  if (!pool.cells || !pool.bitmap || !pool.owner || !pool.next || !pool.prev) {
    free_pool_arrays();
    console_println("Stadium: kmalloc failed for boot-time allocation");
    return -1;
  }

  uint64_t slots = kheap_stats().free * 50 / 100 / STADIUM_SLOT_BUDGET_BYTES;
  if (slots == 0) slots = 1;
  // owner[] holds slot numbers in 16 bits, so a larger table would have slots that no cell could
  // name.
  if (slots > STADIUM_MAX_SLOTS) {
    console_println("Stadium: computed VM count exceeds owner-index range, clamped to 65535");
    slots = STADIUM_MAX_SLOTS;
  }
  pool.quotas = static_cast<StadiumQuota*>(kmalloc(slots * sizeof(StadiumQuota)));
  if (!pool.quotas) {
    free_pool_arrays();
    console_println("Stadium: kmalloc failed for VM quota table");
    return -1;
  }

  rt::memset(pool.cells, 0, cells * sizeof(StadiumCell));
  rt::memset(pool.bitmap, 0, bitmap_bytes);
  for (uint64_t i = 0; i < cells; i++) {
    // Chains the cells in rising order. The first admission therefore gets cell 0, which
    // stadium_seat_first_patron insists on.
    pool.cells[i].next_free = i + 1 < cells ? static_cast<uint32_t>(i + 1) : STADIUM_NO_NEXT;
    pool.cells[i].lock = -1;
    pool.owner[i] = 0;
    pool.next[i] = -1;
    pool.prev[i] = -1;
  }
  for (uint64_t s = 0; s < slots; s++) {
    StadiumQuota& q = pool.quotas[s];
    q.owner = vm_id_none();
    q.in_use = 0;
    q.free_head = -1;
    q.free_count = 0;
    q.resident_head = -1;
    q.reservoir = 0;
    q.consumed = 0;
  }
  StadiumQuota& root = pool.quotas[0];
  root.owner = owner;
  root.in_use = 1;
  root.free_head = 0;
  root.free_count = cells;
  // With no residents and nothing consumed, the reservoir alone has to make up the full Q48_ONE.
  root.reservoir = Q48_ONE;

  pool.cell_count = cells;
  pool.slot_count = slots;
  // Moves off 0, the value in unused memo entries, before the first look-up is allowed.
  pool.generation++;
  pool.ready = 1;
  stadium_changed();

  char line[96];
  rt::snprintf(line, sizeof line, "Stadium: %llu cells (%llu KB), %llu VM slots", cells, cells * 64 / 1024, slots);
  console_println(line);
  return 0;
}

int32_t stadium_init_boot() { return stadium_init(vm_id_mama()); }

// ---- Getters ------------------------------------------------------------------

uint32_t stadium_ready() { return pool.ready; }
uint64_t stadium_cell_count() { return pool.ready ? pool.cell_count : 0; }
uint64_t stadium_slot_count() { return pool.ready ? pool.slot_count : 0; }
StadiumCell* stadium_cells() { return pool.ready ? pool.cells : nullptr; }
const uint8_t* stadium_occupancy_bitmap() { return pool.ready ? pool.bitmap : nullptr; }
const uint16_t* stadium_cell_owners() { return pool.ready ? pool.owner : nullptr; }
int32_t stadium_cell_occupied(int64_t cell) { return resident(cell) ? 1 : 0; }

int64_t stadium_slot_index(VmId id) {
  if (!pool.ready) return -1;
  SlotMemo& m = slot_memo[memo_index(id)];
  if (m.generation == pool.generation && vm_id_equal(m.id, id)) return m.slot;
  int64_t found = -1;
  for (uint64_t s = 0; s < pool.slot_count; s++) {
    const StadiumQuota& q = pool.quotas[s];
    if (q.in_use && vm_id_equal(q.owner, id)) {
      found = static_cast<int64_t>(s);
      break;
    }
  }
  m.id = id;
  // A failed search is remembered too. That cannot hide a later birth, since stadium_quota_birth
  // raises the generation and so voids the entry.
  m.slot = found;
  m.generation = pool.generation;
  return found;
}

int64_t stadium_slot_of(VmId id) { return stadium_slot_index(id); }

StadiumPoolView stadium_pool_view() {
  if (!pool.ready) return StadiumPoolView{};
  return StadiumPoolView{pool.cells, pool.bitmap,  pool.owner,     pool.next,
                         pool.prev,  pool.cell_count, pool.quotas, pool.slot_count};
}

StadiumQuota* stadium_quota_at(uint64_t slot) {
  return pool.ready && slot < pool.slot_count ? &pool.quotas[slot] : nullptr;
}

int64_t stadium_cell_slot(int64_t cell) { return pool.ready && cell_in_pool(cell) ? pool.owner[cell] : -1; }

StadiumSlotQuota stadium_quota_for(VmId id) {
  int64_t s = stadium_slot_index(id);
  return s < 0 ? StadiumSlotQuota{nullptr, -1} : StadiumSlotQuota{&pool.quotas[s], s};
}

StadiumCell* stadium_patron_at(int64_t cell, int64_t slot, uint64_t payload, uint8_t behaviour) {
  // For callers that remembered a cell number: the cell may since have been freed, or reused for
  // another patron, so residence, slot, payload and behaviour are all compared again.
  if (!resident(cell) || pool.owner[cell] != slot) return nullptr;
  StadiumCell* c = &pool.cells[cell];
  return c->payload == payload && c->behaviour == behaviour ? c : nullptr;
}

// ---- Admission and eviction ---------------------------------------------------

int64_t stadium_admit(VmId id, const StadiumCell* record) {
  if (!pool.ready || !record || record->touches != 1) return -1;
  if (record->lock != -1 && !cell_in_pool(record->lock)) return -1;
  int64_t slot = stadium_slot_of(id);
  if (slot < 0) return -1;
  StadiumQuota* q = &pool.quotas[slot];

  if (q->free_head < 0) {
    // Full: the coldest evictable resident, the most recent on ties, and
    // only when strictly colder than the newcomer (so heat 0 displaces nobody).
    uint64_t newcomer = record->heat / record->touches;
    if (newcomer == 0) return -1;
    int64_t victim = -1;
    uint64_t coldest = 0;
    for (int64_t c = q->resident_head; c >= 0; c = pool.next[c]) {
      if (!evictable(static_cast<uint64_t>(c))) continue;
      uint64_t avg = stadium_cell_avg_heat(c);
      // If the averages are 5, 3 and 3 and the newcomer brings 4, the newer of the two 3s goes; a
      // newcomer with 3 is refused.
      if (victim < 0 || avg < coldest) {
        victim = c;
        coldest = avg;
      }
    }
    if (victim < 0 || coldest >= newcomer) return -1;
    if (stadium_evict(victim) != 0) return -1;
  }

  // After an eviction this is the cell just freed: the victim came from this slot's resident list,
  // and free_push puts its cell at the head.
  uint64_t cell = static_cast<uint64_t>(q->free_head);
  uint32_t after = pool.cells[cell].next_free;
  q->free_head = after == STADIUM_NO_NEXT ? -1 : static_cast<int64_t>(after);
  q->free_count--;
  // Overwrites next_free, which is why it was read above. The record's heat is not drawn from the
  // reservoir here, so the caller must have withdrawn it for stadium_conserved to hold.
  pool.cells[cell] = *record;
  pool.cells[cell].flags = 0;  // a pin comes only from the session
  bit_on(cell);
  pool.owner[cell] = static_cast<uint16_t>(slot);
  resident_link(q, cell);
  stadium_changed();
  return static_cast<int64_t>(cell);
}

// Frees a resident cell and returns its heat to the owning slot's reservoir. The order matters:
// the dispatch reads the payload and the reservoir takes the heat before the reset wipes both, and
// free_push comes after the reset because the reset would erase the next_free link it writes.
int32_t stadium_evict(int64_t cell) {
  if (!resident(cell) || !evictable(static_cast<uint64_t>(cell))) return -1;
  uint64_t c = static_cast<uint64_t>(cell);
  stadium_dispatch(c);
  StadiumQuota* q = &pool.quotas[pool.owner[c]];
  resident_unlink(q, c);
  bit_off(c);
  q->reservoir += pool.cells[c].heat;
  free_cell_reset(&pool.cells[c]);
  free_push(q, c);
  stadium_changed();
  return 0;
}

int32_t stadium_evict_own(VmId id, int64_t cell) {
  return stadium_cell_owner_slot(id, cell) >= 0 ? stadium_evict(cell) : -1;
}

uint64_t stadium_cell_avg_heat(int64_t cell) {
  if (!pool.ready || !cell_in_pool(cell)) return 0;
  const StadiumCell& c = pool.cells[cell];
  return c.touches ? c.heat / c.touches : 0;
}

int64_t stadium_cell_owner_slot(VmId id, int64_t cell) {
  if (!resident(cell)) return -1;
  int64_t slot = stadium_slot_of(id);
  return slot >= 0 && pool.owner[cell] == slot ? slot : -1;
}

bool stadium_cell_is(VmId id, int64_t cell, uint64_t payload, uint8_t behaviour) {
  return stadium_cell_owner_slot(id, cell) >= 0 && pool.cells[cell].payload == payload &&
         pool.cells[cell].behaviour == behaviour;
}

uint64_t stadium_cell_heat(VmId id, int64_t cell) {
  return stadium_cell_owner_slot(id, cell) >= 0 ? pool.cells[cell].heat : 0;
}

int32_t stadium_cell_set_heat(VmId id, int64_t cell, uint64_t heat) {
  int64_t slot = stadium_cell_owner_slot(id, cell);
  if (slot < 0) return -1;
  StadiumQuota* q = &pool.quotas[slot];
  uint64_t now = pool.cells[cell].heat;
  if (heat > now) {
    uint64_t d = heat - now;
    // A rise must be covered in full. Going from 10 to 25 with 12 in the reservoir fails and
    // changes nothing; going from 10 to 4 puts 6 back.
    if (q->reservoir < d) return -1;
    q->reservoir -= d;
  } else {
    q->reservoir += now - heat;
  }
  pool.cells[cell].heat = heat;
  stadium_changed();
  return 0;
}

// ---- Reservoir, consumed and conservation --------------------------------------

uint64_t stadium_reservoir(VmId id) {
  StadiumQuota* q = quota_of(id);
  return q ? q->reservoir : 0;
}

uint64_t stadium_reservoir_withdraw(VmId id, uint64_t amount) {
  StadiumQuota* q = quota_of(id);
  if (!q) return 0;
  // Grants what there is: a request for 100 from a reservoir of 60 yields 60. Callers must go by
  // the returned amount.
  uint64_t got = amount < q->reservoir ? amount : q->reservoir;
  q->reservoir -= got;
  if (got) stadium_changed();
  return got;
}

void stadium_reservoir_deposit(VmId id, uint64_t amount) {
  StadiumQuota* q = quota_of(id);
  if (!q || !amount) return;
  q->reservoir += amount;
  stadium_changed();
}

uint64_t stadium_consumed(VmId id) {
  StadiumQuota* q = quota_of(id);
  return q ? q->consumed : 0;
}

void stadium_consumed_add(VmId id, uint64_t amount) {
  StadiumQuota* q = quota_of(id);
  // Books heat as used up but leaves the reservoir alone, so the amount must already have been
  // withdrawn.
  if (q) q->consumed += amount;
}

uint64_t stadium_resident_sum(VmId id) {
  int64_t slot = stadium_slot_of(id);
  if (slot < 0) return 0;
  uint64_t sum = 0;
  // Scans the whole pool by bitmap and owner instead of following the resident list, so the time
  // grows with the pool and not with the VM's residents.
  for (uint64_t c = 0; c < pool.cell_count; c++)
    if (bit_set(c) && pool.owner[c] == slot) sum += pool.cells[c].heat;
  return sum;
}

uint64_t stadium_total_resident_heat() {
  if (!pool.ready) return 0;
  uint64_t sum = 0;
  for (uint64_t c = 0; c < pool.cell_count; c++)
    if (bit_set(c)) sum += pool.cells[c].heat;
  return sum;
}

int32_t stadium_conserved(VmId id) {
  StadiumQuota* q = quota_of(id);
  if (!q) return 0;
  // Any wrap-around on the way means the sum is not Q48_ONE.
  uint64_t sum = stadium_resident_sum(id);
  if (__builtin_add_overflow(sum, q->reservoir, &sum)) return 0;
  if (__builtin_add_overflow(sum, q->consumed, &sum)) return 0;
  return sum == Q48_ONE ? 1 : 0;
}

int32_t stadium_conservation_sample(StadiumSampleCursor* cursor, uint64_t n, uint64_t* out) {
  if (!cursor || !out || n == 0 || !pool.ready || pool.cell_count == 0) return 0;
  if (cursor->next_cell >= pool.cell_count) {
    cursor->next_cell = 0;
    cursor->partial_sum = 0;
  }
  // Compares the cells left with n rather than adding first, so a huge n cannot overflow. In a
  // pool of 1000 cells with n of 300, three calls return 0 and the fourth stops at 1000 and
  // delivers the sum.
  uint64_t end = pool.cell_count - cursor->next_cell > n ? cursor->next_cell + n : pool.cell_count;
  for (uint64_t c = cursor->next_cell; c < end; c++)
    if (bit_set(c)) cursor->partial_sum += pool.cells[c].heat;
  cursor->next_cell = end;
  if (end < pool.cell_count) return 0;
  *out = cursor->partial_sum;
  cursor->next_cell = 0;
  cursor->partial_sum = 0;
  return 1;
}

// ---- Quota birth and retirement ---------------------------------------------------

int32_t stadium_quota_birth(VmId child, VmId parent) {
  if (!pool.ready || stadium_slot_of(child) >= 0) return -1;
  int64_t ps = stadium_slot_of(parent);
  if (ps < 0) return -1;
  int64_t ns = -1;
  for (uint64_t s = 0; s < pool.slot_count && ns < 0; s++)
    if (!pool.quotas[s].in_use) ns = static_cast<int64_t>(s);
  StadiumQuota* p = &pool.quotas[ps];
  uint64_t half = p->free_count / 2;
  // Tests for both failures before anything is changed. A parent with 7 free cells gives 3 and
  // keeps 4; with a single one it cannot have a child.
  if (ns < 0 || half == 0) return -1;

  // The first half of the parent's free list moves over as one run.
  int64_t head = p->free_head;
  uint64_t last = static_cast<uint64_t>(head);
  for (uint64_t i = 0;; i++) {
    pool.owner[last] = static_cast<uint16_t>(ns);
    if (i + 1 == half) break;
    last = pool.cells[last].next_free;
  }
  uint32_t after = pool.cells[last].next_free;
  pool.cells[last].next_free = STADIUM_NO_NEXT;
  p->free_head = after == STADIUM_NO_NEXT ? -1 : static_cast<int64_t>(after);
  p->free_count -= half;

  StadiumQuota* q = &pool.quotas[ns];
  q->owner = child;
  q->in_use = 1;
  q->free_head = head;
  q->free_count = half;
  q->resident_head = -1;
  // The child gets a full Q48_ONE of its own; the parent's reservoir is not charged.
  q->reservoir = Q48_ONE;
  q->consumed = 0;
  pool.generation++;
  stadium_changed();
  stadium_words_slot_reset(static_cast<uint64_t>(ns));
  stadium_opcodes_slot_reset(static_cast<uint64_t>(ns));
  stadium_blocks_slot_reset(static_cast<uint64_t>(ns));
  return 0;
}

int32_t stadium_quota_retire(VmId retiring, VmId heir) {
  if (!pool.ready) return -1;
  int64_t rs = stadium_slot_of(retiring);
  int64_t hs = stadium_slot_of(heir);
  // Slot 0 cannot retire, so the <= covers both it and an unknown identity.
  if (rs <= 0 || hs < 0 || rs == hs) return -1;
  StadiumQuota* r = &pool.quotas[rs];
  StadiumQuota* h = &pool.quotas[hs];
  // A pinned or locked resident stops the retirement; those evicted before it stay evicted. Each
  // success moves the head on, so the loop ends.
  while (r->resident_head >= 0)
    if (stadium_evict(r->resident_head) != 0) return -1;

  if (r->free_head >= 0) {
    // The evictions have put the retiring slot's cells on its free list, so this walk passes all
    // its cells to the heir and finds the tail to which the heir's own list is joined.
    uint64_t tail = static_cast<uint64_t>(r->free_head);
    uint64_t n = 1;
    pool.owner[tail] = static_cast<uint16_t>(hs);
    while (pool.cells[tail].next_free != STADIUM_NO_NEXT) {
      tail = pool.cells[tail].next_free;
      pool.owner[tail] = static_cast<uint16_t>(hs);
      n++;
    }
    pool.cells[tail].next_free = h->free_head < 0 ? STADIUM_NO_NEXT : static_cast<uint32_t>(h->free_head);
    h->free_head = r->free_head;
    h->free_count += n;
  }

  r->owner = vm_id_none();
  r->in_use = 0;
  r->free_head = -1;
  r->free_count = 0;
  r->resident_head = -1;
  // What is left here is dropped, not inherited; adding it would lift a heir that holds its full
  // share above Q48_ONE.
  r->reservoir = 0;
  r->consumed = 0;
  pool.generation++;
  stadium_changed();
  stadium_words_slot_reset(static_cast<uint64_t>(rs));
  stadium_opcodes_slot_reset(static_cast<uint64_t>(rs));
  stadium_blocks_slot_reset(static_cast<uint64_t>(rs));
  return 0;
}

VmId stadium_richest_identity() {
  if (!pool.ready) return vm_id_none();
  int64_t best = -1;
  for (uint64_t s = 0; s < pool.slot_count; s++) {
    const StadiumQuota& q = pool.quotas[s];
    // Judges by free cells, not by heat. The strict comparison leaves a tie with the lower slot.
    if (q.in_use && (best < 0 || q.free_count > pool.quotas[best].free_count)) best = static_cast<int64_t>(s);
  }
  return best < 0 ? vm_id_none() : pool.quotas[best].owner;
}

// ---- Patron zero ----------------------------------------------------------------------

int32_t stadium_seat_first_patron(VmId id, const char* session_name) {
  if (!pool.ready) return -1;
  // An occupied cell 0 means the seating was done before, so a second call succeeds without doing
  // anything.
  if (bit_set(0)) return 0;
  StadiumCell rec = stadium_record(0, 0, STADIUM_COOL);
  int64_t cell = stadium_admit(id, &rec);
  if (cell < 0) return -1;
  // Cell 0 heads the free list only until the first admission or birth, as a birth gives away the
  // front of the parent's list. Seating must therefore come before both.
  if (cell != 0) hal_panic("Stadium: the first patron did not land on cell 0 -- patron-zero invariant broken");
  StadiumSession* s = session_register(id, id, session_name);
  if (!s) {
    console_println("Stadium: session_register failed for the first patron (session not yet initialized?)");
    // The patron stays seated without a session. It has no pin then, but evictable still protects
    // cell 0.
    return 0;
  }
  s->cell = 0;
  session_set_pinned(id, 1);
  return 0;
}

int32_t stadium_seat_hera() { return stadium_seat_first_patron(vm_id_mama(), "Hera"); }
