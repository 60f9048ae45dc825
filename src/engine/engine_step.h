// The engine's share of the per-word step, inline for the fast inner loop.
//
// The fast loop reads the heat clock, the host time and whether the window
// records once per stretch of inline words (at its resume: nothing an inline
// word does can change them). Within a stretch an entry's decay and stamps
// come out the same at every execution after its first, so they are done
// once per entry and mark generation (a new one at every resume), where the
// loop marks the entry (engine_word_stamp). Each execution then only records
// into the window (at the word's end for a word run inline, at its start for
// a call) and steps the temperature, which is skipped where it is a fixed
// point.
#pragma once

#include "engine_state.h"
#include "forth/inner_loop.h"
#include "forth/vm.h"
#include "heat.h"
#include "rolling_window.h"

// Once per entry and generation, before its first heat + 1 in it: the decay
// since its clock stamp and the stamps. (Done again for an entry whose stamps
// already hold the stretch's values, it changes nothing.)
// heat_decay inline: its VM-wide tests are in the stretch's slope (0 while
// the learner has decay off), taken at the resume.
inline void engine_word_stamp(DictEntry* w, const VmFastState* fs) {
  uint64_t clock = fs->engine_clock;
  if (w->heat_clock_stamp != clock) {
    uint64_t d = ((clock - w->heat_clock_stamp) * fs->engine_slope) >> 16;
    if (d != 0 && !(w->flags & DICT_HEAT_FROZEN)) {
      if (d >= static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(d) >= w->execution_heat)
        w->execution_heat = 0;
      else
        w->execution_heat -= static_cast<int64_t>(d);
    }
    w->heat_clock_stamp = clock;
  }
  w->last_exec_ns = fs->engine_now;
  w->last_touch_ns = fs->engine_now;
}

// The marking condition that engine_word_end relies on: an entry marked with
// a temperature at its top fixed point has a heat of 256 or more, which only
// grows while the generation lasts (no decay: its stamp is the clock).
inline bool engine_word_markable(const DictEntry* w) {
  return w->temperature_q8 < HEAT_TEMPERATURE_STEADY || w->execution_heat >= 256;
}

// The temperature step, out of line: each of the fast loop's ops has its own
// copy of the tests below, and the loop's code must stay small.
__attribute__((noinline)) inline void engine_temperature_step(DictEntry* w) {
  w->temperature_q8 = heat_temperature_ema(w->execution_heat, w->temperature_q8);
}

// The ring the fast loop records into, held in its locals: the window's
// ids (null while it records nothing) and the position of the next one.
struct EngineRing {
  uint32_t* ids;
  uint32_t position;
};

// The window record of one word, inline: its id into the ring at the
// position, which moves on. The rest of each record's bookkeeping (the
// window's position, total, warm-up, the size check's count, dirty) is made
// for all of a stretch's records at once when the loop hands over
// (engine_window_settle): nothing reads the window in between. A stretch
// records at most 256 ids, so the position's advance counts them.
inline void engine_ring_put(EngineRing& ring, const DictEntry* w) {
  if (static_cast<uint32_t>(w->word_id) < VM_WORD_IDS) {
    ring.ids[ring.position] = static_cast<uint32_t>(w->word_id);
    ring.position = (ring.position + 1) & (WINDOW_SLOTS - 1);
  }
}

// The window record of a word that calls (its callee's records follow it).
inline void engine_word_record(DictEntry* w, EngineRing& ring) {
  if (ring.ids) engine_ring_put(ring, w);
}

// Before other code runs (the loop's SYNC): the window's position and the
// bookkeeping of the ids put since the last settle or start.
inline void engine_window_settle(VmFastState* fs, const EngineRing& ring) {
  if (RollingWindow* win = fs->engine_window) {
    uint32_t n = (ring.position - fs->engine_position) & (WINDOW_SLOTS - 1);
    win->position = ring.position;
    fs->engine_position = ring.position;
    rolling_window_account(win, n);
  }
}

// At a resume or after other code ran: the window the stretch records into
// (null while L2 is off or it has no ring) and its ring from the position.
inline EngineRing engine_window_start(VmFastState* fs, RollingWindow* win) {
  fs->engine_window = win && win->ring ? win : nullptr;
  fs->engine_position = fs->engine_window ? win->position : 0;
  return EngineRing{fs->engine_window ? win->ring : nullptr, fs->engine_position};
}

// After a word marked in this generation ran inline (nothing between its
// heat + 1 and here records or reads the window): its window record and the
// temperature step, skipped for a temperature at 0xFFFC or more, which
// (engine_word_markable) has a heat of 256 or more and so is a fixed point.
// steady is the stretch's engine_steady: HEAT_TEMPERATURE_STEADY, or 0x10000
// while the window records, so that one comparison tests both.
inline void engine_word_finish(DictEntry* w, EngineRing& ring, uint32_t steady) {
  // Compared as a 32-bit value: a 16-bit compare with an immediate stalls
  // the x86 decoder (a length-changing prefix), on every word.
  uint32_t t = w->temperature_q8;
  if (__builtin_expect(t < steady, 0)) {
    if (ring.ids) engine_ring_put(ring, w);
    if (t < HEAT_TEMPERATURE_STEADY) engine_temperature_step(w);
  }
}

// The stretch's engine_steady for a recording window (or none).
inline uint32_t engine_steady_for(const RollingWindow* window) {
  return window ? 0x10000u : HEAT_TEMPERATURE_STEADY;
}

// The stretch's engine_slope: heat_decay's VM-wide tests, taken once.
inline uint64_t engine_slope_for(const VmEngineState& es) {
  return es.l8_config && !es.l8_config->flag[2] ? 0 : es.decay_slope;
}

// After a colon or DEFER word that this loop called returns (its body may
// have run over several stretches): the temperature and the stamps as
// heat_update_temperature sets them, at the stretch's time.
inline void engine_call_end(DictEntry* w, const VmFastState* fs) {
  if (w->temperature_q8 < HEAT_TEMPERATURE_STEADY || w->execution_heat < 256) engine_temperature_step(w);
  w->last_exec_ns = fs->engine_now;
  w->last_touch_ns = fs->engine_now;
}

// The window the per-word step records into: null while L2 is off.
inline RollingWindow* engine_recording_window(const VmEngineState& es) {
  return es.window && (!es.l8_config || es.l8_config->flag[1]) ? es.window : nullptr;
}
