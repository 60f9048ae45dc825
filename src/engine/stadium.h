// The Stadium: the resident-set manager. A fixed pool of 64-byte cells, sized
// once at start-up from the kernel heap's free memory, divided among VM
// identities, one quota slot each. A cell holds one patron (a hot word, an
// opcode, a block, a held kernel-Zedaru message, a birth patron or patron
// zero in cell 0) with its heat in Q48.16.
//
// Every identity owns exactly Q48_ONE of heat, spread over its resident
// patrons, its reservoir and its consumed total; the operations here only move
// heat between those three places, so stadium_conserved holds unless a caller
// breaks the rule on purpose (the STADIUM words). Callers take a newcomer's
// heat from the reservoir before stadium_admit and give it back when the
// admission is refused; eviction returns a patron's heat to its reservoir.
//
// A slot with no free cell admits a newcomer by evicting its coldest resident
// that is neither pinned nor locked, and only when that one is strictly colder
// than the newcomer; cells are never taken from another slot. Cell 0 (patron
// zero) is never evicted. Every operation refuses (-1, or 0 for getters)
// until stadium_init succeeded. Foreground only; no locks.
//
// Word patrons are in stadium_words.h, opcode and block patrons in
// stadium_opcodes.h, sessions in stadium_session.h; all are included here for
// the interpreters and the start-up.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

// What eviction does with a patron, and what its payload means.
enum StadiumBehaviour : uint8_t {
  STADIUM_MIGRATE = 0,  // payload: LBN; eviction flushes the block
  STADIUM_DELIVER = 1,  // payload: kernel-Zedaru message slot
  STADIUM_EXPIRE = 2,   // no payload user
  STADIUM_COOL = 3,     // payload: word id, opcode tag, or 0 (patron zero, birth patrons)
};

constexpr uint8_t STADIUM_CELL_PINNED = 0x01;  // flags bit 0: never evicted
constexpr uint32_t STADIUM_NO_NEXT = 0xFFFFFFFFu;
constexpr uint64_t STADIUM_OPCODE_TAG = 0x4F50000000000000ull;  // "OP" + opcode
constexpr uint64_t STADIUM_SLOT_BUDGET_BYTES = 5242880;  // half the free heap, per slot
constexpr uint64_t STADIUM_MAX_SLOTS = 65535;

// One cell of the pool. A free cell is all zero but next_free and lock (-1).
struct StadiumCell {
  uint64_t payload;       // see StadiumBehaviour
  uint64_t heat;          // Q48.16
  uint32_t reserved;      // 0
  uint32_t next_free;     // next cell of the owner's free list, STADIUM_NO_NEXT ends
  int32_t lock;           // -1 unlocked; a locked cell is never evicted
  uint16_t touches;       // an admitted record carries 1
  uint8_t flags;          // STADIUM_CELL_PINNED
  uint8_t behaviour;      // StadiumBehaviour
  uint8_t reserved2[32];  // 0
};
static_assert(sizeof(StadiumCell) == 64, "a cell is 64 bytes");
static_assert(__builtin_offsetof(StadiumCell, next_free) == 20, "cell layout");
static_assert(__builtin_offsetof(StadiumCell, touches) == 28, "cell layout");
static_assert(__builtin_offsetof(StadiumCell, reserved2) == 32, "cell layout");

// A newcomer's record for stadium_admit: touches 1, unlocked, every field
// not given 0.
inline StadiumCell stadium_record(uint64_t payload, uint64_t heat, uint8_t behaviour) {
  StadiumCell rec = {};
  rec.payload = payload;
  rec.heat = heat;
  rec.lock = -1;
  rec.touches = 1;
  rec.behaviour = behaviour;
  return rec;
}

// One quota slot, owned by one identity.
struct StadiumQuota {
  VmId owner;             // vm_id_none() while free
  uint32_t in_use;        // 1 owned, 0 free
  int64_t free_head;      // first cell of the free list, -1 empty
  uint64_t free_count;    // cells on the free list
  int64_t resident_head;  // most recently admitted resident, -1 none
  uint64_t reservoir;     // Q48.16 heat held by no cell
  uint64_t consumed;      // Q48.16 heat consumed by message consumption
};

// Cursor of the bounded conservation sampler.
struct StadiumSampleCursor {
  uint64_t next_cell;
  uint64_t partial_sum;
};

// Sizes and creates the pool, all cells and Q48_ONE in slot 0 owned by owner,
// and prints the size line; 0, or -1 when nothing was set up.
int32_t stadium_init(VmId owner);
// stadium_init for Hera's id {0, 0}.
int32_t stadium_init_boot();

// Counts the Stadium's changes that can alter what a word patron's touch does
// (residency, owners, payloads, reservoirs, word rows, slots). While it and a
// VM's heat clock stand still, a touch found to change nothing still would
// (the fast inner loop remembers such touches).
extern uint64_t stadium_epoch;
inline void stadium_changed() { stadium_epoch++; }

uint32_t stadium_ready();
uint64_t stadium_cell_count();
uint64_t stadium_slot_count();
StadiumCell* stadium_cells();
const uint8_t* stadium_occupancy_bitmap();
// The owner slot of every cell (null before stadium_init).
const uint16_t* stadium_cell_owners();
// 1 while the cell is resident, else 0 (also out of range).
int32_t stadium_cell_occupied(int64_t cell);

// The index of the in-use slot owned by id, else -1.
int64_t stadium_slot_index(VmId id);
int64_t stadium_slot_of(VmId id);

// Admits a complete cell record (touches 1, lock -1 or a cell index) into
// id's slot, evicting its coldest evictable resident when the slot is full;
// the cell index, or -1. Moves no heat.
int64_t stadium_admit(VmId id, const StadiumCell* record);
// Evicts a resident cell: runs its behaviour, returns its heat to its owner's
// reservoir and frees it; 0, or -1 for cell 0, a pinned, locked, free or
// out-of-range cell. Takes no identity: the Stadium's own feeders use it on
// cells they have checked; callers acting for a VM use stadium_evict_own.
int32_t stadium_evict(int64_t cell);
// stadium_evict of a cell resident in id's own slot; -1 for any other cell,
// so no identity can evict another's patron.
int32_t stadium_evict_own(VmId id, int64_t cell);
// heat / touches; 0 out of range or without touches.
uint64_t stadium_cell_avg_heat(int64_t cell);
// The slot when the cell is resident and owned by id, else -1.
int64_t stadium_cell_owner_slot(VmId id, int64_t cell);
// True when the cell is resident, owned by id and carries that payload and
// behaviour: the check every holder of a cell index makes before acting on
// it, because an unpinned patron can be evicted and its cell reused.
bool stadium_cell_is(VmId id, int64_t cell, uint64_t payload, uint8_t behaviour);
// The cell's heat when resident and owned by id, else 0.
uint64_t stadium_cell_heat(VmId id, int64_t cell);
// Sets an owned resident cell's heat, the difference going through the
// reservoir; -1 (nothing changed) when not owned or the reservoir is short.
int32_t stadium_cell_set_heat(VmId id, int64_t cell, uint64_t heat);

uint64_t stadium_reservoir(VmId id);
// Takes min(amount, reservoir) out and returns it; 0 without a slot.
uint64_t stadium_reservoir_withdraw(VmId id, uint64_t amount);
void stadium_reservoir_deposit(VmId id, uint64_t amount);
uint64_t stadium_consumed(VmId id);
void stadium_consumed_add(VmId id, uint64_t amount);
// Heat of every resident cell of id's slot (a scan of the pool).
uint64_t stadium_resident_sum(VmId id);
uint64_t stadium_total_resident_heat();
// 1 when resident sum + reservoir + consumed is exactly Q48_ONE, else 0.
int32_t stadium_conserved(VmId id);
// Adds the resident heat of at most n cells from the cursor; 1 when a whole
// pass ended and its sum was stored in *out (the cursor restarts), else 0.
int32_t stadium_conservation_sample(StadiumSampleCursor* cursor, uint64_t n, uint64_t* out);

// Gives child the lowest free slot with the first half of parent's free
// cells and its own Q48_ONE; 0, or -1.
int32_t stadium_quota_birth(VmId child, VmId parent);
// Evicts every resident of retiring's slot, hands its free cells to heir and
// frees the slot; 0, or -1 (slot 0 never retires).
int32_t stadium_quota_retire(VmId retiring, VmId heir);
// The owner of the in-use slot with the most free cells (lowest index on
// ties); vm_id_none() when there is none.
VmId stadium_richest_identity();
// Seats patron zero for id in cell 0 and registers its pinned session; 0
// (also when cell 0 is already held), or -1.
int32_t stadium_seat_first_patron(VmId id, const char* session_name);
// stadium_seat_first_patron of {0, 0} as "Hera".
int32_t stadium_seat_hera();

// For the Stadium's own feeders (word, block and opcode patrons): the quota
// record of a slot index (null out of range or before stadium_init), and the
// slot whose lists hold a cell, free or resident (-1 out of range).
StadiumQuota* stadium_quota_at(uint64_t slot);
int64_t stadium_cell_slot(int64_t cell);
// The per-word step's lookups in one call each: an identity's slot and its
// quota (slot -1 and null without one; returned in registers), and the cell
// when it is resident in that slot holding that payload and behaviour (null
// otherwise).
struct StadiumSlotQuota {
  StadiumQuota* quota;
  int64_t slot;
};
StadiumSlotQuota stadium_quota_for(VmId id);
StadiumCell* stadium_patron_at(int64_t cell, int64_t slot, uint64_t payload, uint8_t behaviour);

// The pool's arrays as they are, read-only, for consistency checks (null
// and 0 before stadium_init).
struct StadiumPoolView {
  const StadiumCell* cells;
  const uint8_t* bitmap;
  const uint16_t* owner;  // slot of each cell
  const int32_t* next;    // resident list links
  const int32_t* prev;
  uint64_t cell_count;
  const StadiumQuota* quotas;
  uint64_t slot_count;
};
StadiumPoolView stadium_pool_view();

#include "stadium_opcodes.h"
#include "stadium_session.h"
#include "stadium_words.h"
