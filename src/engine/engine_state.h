// The adaptive engine's per-VM state, held in the VM record.
//
// vm_init builds it after the word sets are registered and vm_destroy tears it
// down; every engine hook the interpreters call accepts a VM whose state is not
// built (null pointers, engine_on 0). While engine_available() answers false
// the VM leaves the engine's blocks unallocated and engine_on 0, and the
// interpreters skip the engine's per-word bookkeeping.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct HotWordsCache;
struct RollingWindow;
struct L8State;
struct InferenceOutputs;

// The learner's seven feature flags; flag[1] (L2) gates the rolling window.
struct L8Config {
  uint8_t flag[7];
};

struct VmEngineState {
  HotWordsCache* hotwords;       // hot-words cache, null when not built
  RollingWindow* window;         // 4096-entry ring of executed word ids
  uint32_t lookup_strategy;      // 1 = heat-aware lookup
  uint32_t engine_on;            // 1 while the engine runs for this VM
  uint64_t heat_clock;           // the VM's heat clock
  uint32_t words_since_tick;     // counted words since the last heartbeat tick
  int32_t tuning_lock;
  uint64_t vm_tick_ns;           // 10,000 at start
  const void* external_tick;     // null: the interpreters count words themselves
  uint64_t words_executed;
  uint64_t lookups;
  int64_t decay_slope;           // 0x5555 at start
  L8State* learner;
  L8Config* l8_config;
  InferenceOutputs* inference;   // made lazily by the engine, freed by vm_destroy
  uint64_t heat_p25, heat_p50, heat_p75;  // heat percentiles of the dictionary
};

// false until the engine is part of the system.
bool engine_available();

// Set-up and teardown steps, in the order vm_init and vm_destroy run them.
uint64_t hotwords_cache_size();
void hotwords_cache_init(HotWordsCache* cache);
void hotwords_cache_clear(HotWordsCache* cache);
int32_t rolling_window_init(VmEngineState* state);  // non-zero: allocation failed
void rolling_window_free(VmEngineState* state);
void vm_tuning_snapshot_publish(VM* vm);
uint64_t l8_state_size();
void l8_mode_init(L8State* state, int32_t mode);
void l8_init(L8State* state);
void l8_free(L8State* state);
void inference_outputs_free(VM* vm, InferenceOutputs* outputs);

// The per-VM heartbeat, run once per 256 counted words.
void vm_heartbeat_tick(VM* vm);
