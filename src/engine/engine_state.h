// The adaptive engine's per-VM state, held in the VM record, and the VM's
// heat clock with its heartbeat chain.
//
// vm_init builds it after the word sets are registered and vm_destroy tears it
// down; every engine hook the interpreters call accepts a VM whose state is not
// built (null pointers, engine_on 0).
#pragma once

#include "drevalcore/rt/types.h"
#include "rolling_window.h"

struct VM;
struct HotWordsCache;
struct L8State;
struct InferenceOutputs;

// The learner's seven feature flags: [0] L1 hot-words cache, [1] L2 rolling-
// window recording, [2] L3 heat decay, [3] L4 transition step, [4] L5 window
// inference, [5] L6 decay-slope inference, [6] L7. All 0 when a VM starts.
struct L8Config {
  uint8_t flag[7];
};

struct TuningSnapshot {
  uint64_t heat_clock;
  uint64_t host_ns;
  uint32_t window_size;
  uint64_t decay_slope;
  uint64_t hot_words;
  uint64_t stale_words;
  uint64_t total_heat;
};

struct VmMetricsSnapshot {
  uint32_t tick;
  uint64_t elapsed_ns;
  uint64_t interval_ns;
  uint32_t cache_hits;
  uint32_t bucket_hits;
  uint32_t words_executed;
  uint64_t hot_words;
  double mean_heat;
  uint32_t window_width;
  uint32_t window_fill;
  uint32_t early_exits;
  double jitter;
};

struct VmEngineState {
  HotWordsCache* hotwords;       // hot-words cache, null when not built
  RollingWindow* window;         // 4096-entry ring of executed word ids
  int64_t heat_p25, heat_p50, heat_p75;  // heat percentiles of the dictionary
  uint64_t last_reorganisation_ns;
  uint32_t lookup_strategy;      // 1 = heat-aware lookup
  uint64_t heat_clock;           // the VM's heat clock
  uint64_t clock_at_inference;   // heat clock when an inference run last completed
  uint32_t words_since_tick;     // counted words since the last heartbeat tick
  uint32_t engine_on;            // 1 while the engine runs for this VM
  uint64_t vm_tick_ns;           // 10,000 at start
  uint32_t snapshot_index;
  TuningSnapshot snapshots[2];
  uint64_t* external_tick;       // null: the interpreters count words themselves
  uint64_t inference_runs;
  uint64_t inference_early_exits;
  uint64_t words_executed;
  uint64_t lookups;
  int32_t decay_cursor;          // word id where the next decay sweep starts; -1 = LATEST
  uint64_t prefetch_attempts, prefetch_hits;
  uint64_t decay_slope;          // Q48.16, 21845 at start
  uint64_t last_total_heat;
  uint64_t hot_words;
  uint64_t last_stale_count;
  uint32_t word_count;
  int32_t slope_direction;
  int32_t tuning_lock;
  InferenceOutputs* inference;   // made lazily by the engine, freed by vm_destroy
  L8State* learner;
  L8Config* l8_config;
  uint64_t prng_seed;            // SEED and RANDOM: per VM, so no VM steers another's
  uint64_t beat_now;             // the host time the last heartbeat read ...
  uint64_t beat_clock;           // ... and the heat clock it left
  uint32_t prefetch_last_window;    // the prefetch window tuner's last check (dormant)
  double prefetch_last_accuracy;
  uint64_t prefetch_window_checks;
};

// true: the engine is part of the system (vm_init builds its blocks).
bool engine_available();
// The engine's fields as a fresh VM has them (after its window is made).
void vm_engine_fields_init(VM* vm);

// Set-up and teardown steps, in the order vm_init and vm_destroy run them.
void vm_tuning_snapshot_publish(VM* vm);
// The same with the host time already read.
void vm_tuning_snapshot_publish_at(VM* vm, uint64_t now);
void vm_tuning_snapshot_read(VM* vm, TuningSnapshot* out);
uint64_t l8_state_size();
void l8_mode_init(L8State* state, int32_t mode);
void l8_init(L8State* state);
void l8_free(L8State* state);
// The learner's current context (0..7); -1 when the mode state has no learner.
int32_t l8_learner_context(const L8State* state);
void inference_outputs_free(VM* vm, InferenceOutputs* outputs);
// The early-exit flag of the VM's inference outputs; 0 while it has none.
uint32_t inference_outputs_early_exit(const VM* vm);

// One heat-clock tick: the clock, inference when due, the fleet tick.
void vm_tick(VM* vm);
// The per-VM heartbeat, run once per 256 counted words.
void vm_heartbeat_tick(VM* vm);
void heat_decay_sweep(VM* vm, uint64_t now_ns);
void vm_metrics_snapshot(VM* vm, VmMetricsSnapshot* out);
void vm_metrics_print_csv(void* stream, const VmMetricsSnapshot* s);
// What vm_metrics_snapshot leaves of itself when its snapshot is not used:
// the previous values of the deltas move on to the current ones.
void vm_metrics_advance(VM* vm);
// Forgets the previous values the metrics deltas are taken against.
void vm_metrics_reset_previous();

// Services of the engine's second half, called through where they live.
void vm_inference_step(VM* vm);
void dict_tune_lookup_strategy(VM* vm);
void l8_heartbeat_step(VM* vm);
void heartbeat_emit_telemetry(VM* vm, const VmMetricsSnapshot* s);
// true while HB-ON has telemetry rows printed.
bool heartbeat_telemetry_on();
