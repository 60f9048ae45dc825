// Stadium word patrons: every executed word with an id below 1024 is a patron
// candidate in its VM's quota slot.
//
// Per slot a row of 1024 word slots indexed by word id remembers the word's
// patron cell and the clock of its last touch. The first run of a word admits
// it as a COOL patron with heat drawn from the VM's reservoir; every later run
// first decays it by one third of its heat per clock tick since the last touch
// (back to the reservoir), then draws another 2048. Word draws never take the
// reservoir below a third of Q48_ONE. A word slot whose patron was evicted
// meanwhile is found stale at its next look-up and counted as an eviction.
//
// stadium_word_touch is on the inner interpreter's path: constant time (the
// slot look-up is memoised, the row indexed by id) except when a new word must
// displace a resident, which walks that slot's resident list once.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

struct StadiumCell;
struct StadiumQuota;

constexpr uint32_t STADIUM_WORD_IDS = 1024;
constexpr uint64_t STADIUM_WORD_DRAW = 2048;            // per touch, 1/32 of Q48_ONE
constexpr uint64_t STADIUM_WORD_RESERVOIR_FLOOR = 21845;  // a third of Q48_ONE
constexpr uint64_t STADIUM_WORD_DECAY_Q16 = 21845;      // a third per clock tick

struct StadiumWordSlot {
  int64_t cell;    // the patron's cell, -1 none
  uint64_t clock;  // the clock at the last touch or decay
};

// Non-zero once the word rows exist.
extern uint32_t stadium_words_ready;
inline bool stadium_words_active() { return stadium_words_ready != 0; }

// Creates the rows once from the slot count (after stadium_init).
void stadium_words_init();
// The slot's valid patron cell for the word, or -1; a stale entry is cleared
// and counted as an eviction.
int64_t stadium_word_cell(uint64_t slot, uint32_t word_id);
// The per-word step: ids 0xFFFFFFFF and 1024 or more are ignored.
void stadium_word_touch(VmId id, uint32_t word_id, uint64_t clock);
// What one per-word step changed:
// - NOOP: nothing at all;
// - SETTLED: only the word's own patron (its heat and its row clock) and the
//   reservoir, which is at or below the floor afterwards: another word whose
//   touch was a NOOP before still has a NOOP touch, and so has this word at
//   the same clock;
// - CHANGED: anything else (an admission, which may evict, a stale slot
//   cleared, a reservoir left above the floor).
enum StadiumTouch : uint32_t { STADIUM_TOUCH_NOOP = 0, STADIUM_TOUCH_SETTLED = 1, STADIUM_TOUCH_CHANGED = 2 };
// stadium_word_touch, telling what it changed.
StadiumTouch stadium_word_touch_step(VmId id, uint32_t word_id, uint64_t clock);
// true when the identity's touches can change anything at all (the rows
// exist and it holds a slot that has a row).
bool stadium_word_patrons_on(VmId id);
// min(amount, reservoir - floor) withdrawn and returned.
uint64_t stadium_word_draw(VmId id, uint64_t amount);
// A patron's decay over elapsed clock ticks, as word, opcode and block
// patrons decay: a third of its heat per tick, at most all of it, back to
// its quota's reservoir.
void stadium_patron_decay(StadiumQuota* q, StadiumCell* c, uint64_t elapsed);
// The batch step of the v4 host: counts of n word ids at one clock.
void stadium_word_touch_batch(VmId id, const uint32_t* ids, const uint64_t* counts, uint64_t n, uint64_t clock);
// Evicts the word's patron; 0, or -1 when it had none or the eviction was
// refused (callers ignore it).
int32_t stadium_word_evict(VmId id, uint32_t word_id);
// Heat of the identity's valid word patrons.
uint64_t stadium_word_heat_sum(VmId id);
// The slot's promotion and eviction counts (0 without a slot); either out
// may be null.
void stadium_word_counters(VmId id, uint64_t* promotions, uint64_t* evictions);
// Prints the counters and the identity's conservation, three lines.
void stadium_words_report(VmId id);
// Clears a slot's row and counters (a slot given to a new identity).
void stadium_words_slot_reset(uint64_t slot);
