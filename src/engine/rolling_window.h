// The rolling window: each VM's ring of the last 4096 executed word ids, with
// an adaptive effective size (256..4096) and a double-buffered published copy
// that readers take through sync and snapshot. The active index and the dirty
// flag are the system's only atomics (acquire/release), so a reader on another
// core could take a consistent snapshot while the VM keeps recording.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct VmEngineState;

constexpr uint32_t WINDOW_SLOTS = 4096;
constexpr uint32_t WINDOW_MIN_SIZE = 256;
constexpr uint64_t WINDOW_WARM_AT = 1024;
constexpr uint32_t WINDOW_CHECK_EVERY = 512;
constexpr uint64_t WINDOW_GROWTH_Q16 = 3276;  // 5 %

struct RollingWindow {
  uint32_t* ring;
  uint32_t* snapshot[2];
  uint32_t position;
  uint64_t total;
  uint32_t warm;
  uint32_t window_size;
  uint64_t last_diversity;
  uint64_t checks;
  int32_t active;  // atomic
  int32_t dirty;   // atomic
  uint32_t snap_position[2];
  uint64_t snap_total[2];
  uint32_t snap_size[2];
  uint32_t snap_warm[2];
  uint32_t since_check;
  uint32_t check_requested;
  // rolling_window_reset's count, and its value when each copy was made: a
  // copy made since the last reset differs from the ring only in the slots
  // recorded after it, which is all a publication copies then.
  uint32_t resets;
  uint32_t snap_resets[2];
};

struct RollingWindowSnapshot {
  const uint32_t* ring;
  uint32_t position;
  uint64_t total;
  uint32_t window_size;
  uint32_t warm;
};

// Allocates the VM's window record and its three arrays; non-zero (nothing
// left allocated) when any allocation fails.
int32_t rolling_window_init(VmEngineState* state);
void rolling_window_free(VmEngineState* state);
// The same for a window record the caller owns.
int32_t rolling_window_init_record(RollingWindow* w);
void rolling_window_free_record(RollingWindow* w);

// Appends one id: a store, two increments and a flag.
inline int32_t rolling_window_record(RollingWindow* w, uint32_t word_id) {
  if (!w || !w->ring) return -1;
  w->ring[w->position] = word_id;
  w->position = (w->position + 1) & (WINDOW_SLOTS - 1);
  w->total++;
  if (__builtin_expect(!w->warm, 0) && w->total >= WINDOW_WARM_AT) w->warm = 1;
  w->dirty = 1;
  if (w->warm && ++w->since_check >= WINDOW_CHECK_EVERY) {
    w->since_check = 0;
    w->check_requested = 1;
  }
  return 0;
}

// The bookkeeping of n records whose ids are already in the ring (a caller
// that stores them itself and advances position): total, warm-up, the size
// check's count and dirty come out as n rolling_window_record calls leave them.
inline void rolling_window_account(RollingWindow* w, uint64_t n) {
  if (n == 0) return;
  uint64_t before = w->total;
  w->total = before + n;
  w->dirty = 1;
  uint64_t warm_records = n;  // records made with the window warm
  if (!w->warm) {
    if (w->total < WINDOW_WARM_AT) return;
    w->warm = 1;
    uint64_t first = before + 1 > WINDOW_WARM_AT ? before + 1 : WINDOW_WARM_AT;  // total after the first warm one
    warm_records = w->total - first + 1;
  }
  // Each warm record counts since_check up; reaching WINDOW_CHECK_EVERY
  // requests a check and starts the count again from 0.
  uint64_t to_first = w->since_check + 1 >= WINDOW_CHECK_EVERY ? 1 : WINDOW_CHECK_EVERY - w->since_check;
  if (warm_records < to_first) {
    w->since_check += static_cast<uint32_t>(warm_records);
  } else {
    w->check_requested = 1;
    w->since_check = static_cast<uint32_t>((warm_records - to_first) % WINDOW_CHECK_EVERY);
  }
}

void rolling_window_publish(RollingWindow* w);
void rolling_window_sync(RollingWindow* w);
void rolling_window_snapshot(const RollingWindow* w, RollingWindowSnapshot* view);
uint32_t rolling_window_copy_last(RollingWindow* w, uint32_t n, uint32_t* dest);
// dest holds dest_size ids; the copy never writes past it.
uint32_t rolling_window_copy_chronological(RollingWindow* w, uint32_t* dest, uint32_t dest_size);
uint64_t rolling_window_count_changes(const RollingWindowSnapshot* view);
uint64_t rolling_window_diversity(RollingWindow* w);
void rolling_window_tick(RollingWindow* w);
void rolling_window_check_if_requested(RollingWindow* w);
void rolling_window_adapt_size(RollingWindow* w, const RollingWindowSnapshot* view);
void rolling_window_request_check(RollingWindow* w);
uint32_t rolling_window_warm(const RollingWindow* w);
void rolling_window_reset(RollingWindow* w);
uint32_t rolling_window_most_frequent(RollingWindow* w, uint32_t bound);
uint32_t rolling_window_bigram_count(RollingWindow* w, uint32_t a, uint32_t b);
double rolling_window_ngram_diversity(RollingWindow* w, uint32_t n);
// An allocated text (rt::malloc; the caller frees it), null when out of memory.
char* rolling_window_status_text(RollingWindow* w);
void rolling_window_seed_hot_cache(RollingWindow* w, VM* vm);
void rolling_window_seed_pipelining(RollingWindow* w, VM* vm);
