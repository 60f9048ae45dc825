// A held view of one identity's word-patron row, for a caller that makes many
// word touches in a row (the fast inner loop): the touch of a word whose
// patron is valid, made inline, with the slot look-up done once.
//
// stadium_word_view takes the view; it stays good while stadium_epoch has
// moved only through touches made with it (every change of slot ownership,
// of the pool or of the rows moves the epoch). stadium_word_touch_held does
// exactly what stadium_word_touch_step does when that step's answer is NOOP
// or SETTLED; every other case (no patron yet, a stale patron, a reservoir
// left above the floor) it leaves untouched and answers STADIUM_TOUCH_SLOW,
// for the caller to make the full step.
#pragma once

#include "stadium.h"

struct StadiumWordView {
  StadiumWordSlot* row;      // the identity's 1024 word slots
  StadiumQuota* quota;       // its quota slot
  StadiumCell* cells;        // the pool
  const uint8_t* occupied;   // the pool's occupancy bitmap
  const uint16_t* owners;    // each cell's owner slot
  uint64_t cell_count;
  int64_t slot;
};

// true with the view of id's row; false (view unchanged) when the identity
// has no word patrons.
bool stadium_word_view(VmId id, StadiumWordView* view);

constexpr StadiumTouch STADIUM_TOUCH_SLOW = static_cast<StadiumTouch>(3);

inline StadiumTouch stadium_word_touch_held(const StadiumWordView& v, uint32_t word_id, uint64_t clock) {
  if (word_id >= STADIUM_WORD_IDS) return STADIUM_TOUCH_NOOP;
  StadiumWordSlot& ws = v.row[word_id];
  int64_t cell = ws.cell;
  if (static_cast<uint64_t>(cell) >= v.cell_count) return STADIUM_TOUCH_SLOW;  // none yet (-1)
  uint64_t i = static_cast<uint64_t>(cell);
  if (!((v.occupied[i / 8] >> (i % 8)) & 1) || v.owners[i] != v.slot) return STADIUM_TOUCH_SLOW;
  StadiumCell* c = &v.cells[i];
  if (c->payload != word_id || c->behaviour != STADIUM_COOL) return STADIUM_TOUCH_SLOW;
  // The decay since the row clock, back to the reservoir, then the draw.
  uint64_t heat = c->heat, reservoir = v.quota->reservoir;
  uint64_t elapsed = clock - ws.clock;
  uint32_t changes = 0;
  if (elapsed != 0) {
    uint64_t per_tick = static_cast<uint64_t>((static_cast<unsigned __int128>(heat) * STADIUM_WORD_DECAY_Q16) >> 16);
    uint64_t loss;
    if (__builtin_mul_overflow(per_tick, elapsed, &loss) || loss > heat) loss = heat;
    heat -= loss;
    reservoir += loss;
    changes = (loss != 0) + 1;
  }
  uint64_t got = 0;
  if (reservoir > STADIUM_WORD_RESERVOIR_FLOOR) {
    uint64_t avail = reservoir - STADIUM_WORD_RESERVOIR_FLOOR;
    got = STADIUM_WORD_DRAW < avail ? STADIUM_WORD_DRAW : avail;
    reservoir -= got;
    changes += got != 0;
  }
  if (elapsed == 0 && got == 0) return STADIUM_TOUCH_NOOP;
  if (reservoir > STADIUM_WORD_RESERVOIR_FLOOR) return STADIUM_TOUCH_SLOW;
  c->heat = heat + got;
  v.quota->reservoir = reservoir;
  ws.clock = clock;
  stadium_epoch += changes;
  return STADIUM_TOUCH_SETTLED;
}
