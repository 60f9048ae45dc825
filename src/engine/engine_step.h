// The engine's share of the per-word step, inline for the fast inner loop.
//
// The fast loop reads the heat clock, the host time and whether the window
// records once per stretch of inline words (at its resume: nothing an inline
// word does can change them), and runs these two halves around each word it
// runs itself. Work that is exactly a no-op is skipped: no decay while the
// entry's stamp equals the clock, no temperature step once it sits at its fixed point
// with a heat that keeps it there.
#pragma once

#include "engine_state.h"
#include "forth/inner_loop.h"
#include "forth/vm.h"
#include "heat.h"
#include "rolling_window.h"

// Before the heat + 1: decay since the last touch, the stamps, the window.
// The stretch's clock, time and window are in fs (kept in memory, so that the
// loop's own registers stay its own).
inline void engine_word_begin(VM* vm, DictEntry* w, const VmFastState* fs) {
  uint64_t clock = fs->engine_clock;
  if (__builtin_expect(w->heat_clock_stamp != clock, 0)) {
    heat_decay(w, clock - w->heat_clock_stamp, vm);
    w->heat_clock_stamp = clock;
  }
  w->last_exec_ns = fs->engine_now;
  w->last_touch_ns = fs->engine_now;
  if (fs->engine_window && static_cast<uint32_t>(w->word_id) < VM_WORD_IDS)
    rolling_window_record(fs->engine_window, static_cast<uint32_t>(w->word_id));
}

// After the word ran (in the same stretch, so its stamps already hold now).
// The step is skipped where it is a fixed point (HEAT_TEMPERATURE_STEADY).
inline void engine_word_end(DictEntry* w) {
  if (w->temperature_q8 < HEAT_TEMPERATURE_STEADY || w->execution_heat < 256)
    w->temperature_q8 = heat_temperature_ema(w->execution_heat, w->temperature_q8);
}

// The window the per-word step records into: null while L2 is off.
inline RollingWindow* engine_recording_window(const VmEngineState& es) {
  return es.window && (!es.l8_config || es.l8_config->flag[1]) ? es.window : nullptr;
}
