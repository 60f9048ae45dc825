// Execution heat and word metadata: the engine's fields of a DictEntry.
//
// Heat is a plain execution count that decays lazily: every touch charges
// the heat-clock ticks since the entry's last touch at the VM's decay slope.
// The dictionary calls the initialisers when it creates an entry; the
// interpreters run the per-word step (vm_heat_touch in vm.h and the fast
// loop's copy of it) around every execution.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct DictEntry;
struct HotWordsCache;

// Decay slope of a fresh VM: about one third of a heat unit per tick (Q48.16).
constexpr uint64_t HEAT_DEFAULT_SLOPE = 21845;

void heat_word_fields_init(DictEntry* entry, uint64_t alloc_size);
void heat_apply_name_defaults(DictEntry* entry);
uint8_t heat_state_bits(const DictEntry* entry);
void heat_refresh_state_bits(DictEntry* entry);
// Charges elapsed heat-clock ticks against the entry's heat (never below 0);
// nothing for a frozen entry or while the VM's learner has decay (L3) off.
void heat_decay(DictEntry* entry, uint64_t elapsed, VM* vm);
uint64_t vm_decay_slope(VM* vm);
void heat_count_execution(DictEntry* entry);
// A quarter of the way from old towards min(heat x 256, 0xFFFF); 0 for heat <= 0.
// Heat of 256 or more targets 0xFFFF before any product is formed, so no heat
// wraps it.
inline uint16_t heat_temperature_ema(int64_t heat, uint16_t old) {
  if (heat <= 0) return 0;
  uint32_t target = heat >= 256 ? 0xFFFFu : static_cast<uint32_t>(heat) * 256u;
  if (target > 0xFFFF) target = 0xFFFF;
  return static_cast<uint16_t>((3u * old + target) / 4u);
}
// With a heat of 256 or more the target is 0xFFFF, and (3 x old + 0xFFFF) / 4
// equals old exactly when old >= 0xFFFF - 3: the temperature settles at
// 0xFFFC..0xFFFF (the division rounds down), and the step leaves it there.
constexpr uint16_t HEAT_TEMPERATURE_STEADY = 0xFFFC;
void heat_update_temperature(DictEntry* entry, int64_t heat, uint64_t now_ns);
void heat_update_latency(DictEntry* entry, uint64_t sample_ns);
void heat_set_mass(DictEntry* entry, uint32_t mass);
// The engine's own copy of the per-word step, in two halves; no interpreter
// calls it (they inline the step).
void heat_on_execute(VM* vm, DictEntry* entry, DictEntry* previous);
void heat_after_execute(VM* vm, DictEntry* entry);

// ---- Word-transition prediction --------------------------------------------------
// One block per entry: successor counts by word id (allocated at the first
// recorded transition), prefetch counts and a small context window. The step
// that records transitions is compiled out (ENGINE_PIPELINING is false), so
// the blocks keep their initial zero counts.
constexpr bool ENGINE_PIPELINING = false;
constexpr bool ENGINE_HOTWORDS_CACHE = false;
constexpr uint32_t TRANSITION_IDS = 1024;
constexpr uint32_t TRANSITION_CONTEXT = 8;

struct TransitionMetrics {
  uint64_t* counts;          // [table size], null until the first transition
  uint64_t total;
  uint64_t attempts;
  uint64_t hits;
  uint64_t misses;
  int64_t latency_saved;     // ns, Q48.16
  int64_t mispredict_cost;   // ns, Q48.16
  int64_t best_probability;  // Q48.16
  uint32_t best_successor;
  uint32_t* context;         // [context_capacity]
  uint32_t context_used;
  void* spare;               // always null
  uint64_t context_transitions;
  uint32_t context_capacity; // 8, 0 when the window could not be allocated
};

int32_t transition_metrics_init(TransitionMetrics* tm);
void transition_metrics_free(TransitionMetrics* tm);
void transition_metrics_reset(TransitionMetrics* tm);
int32_t transition_record(TransitionMetrics* tm, uint32_t successor, uint32_t table_size);
int64_t transition_div(int64_t a, int64_t b);
int64_t transition_probability(const TransitionMetrics* tm, uint32_t id);
void transition_best_successor(TransitionMetrics* tm, uint32_t table_size);
int32_t transition_should_prefetch(const TransitionMetrics* tm, uint32_t id);
void transition_prefetch_hit(TransitionMetrics* tm, uint64_t ns);
void transition_prefetch_miss(TransitionMetrics* tm, uint64_t ns);
inline int64_t transition_q16_from_ns(int64_t ns) { return ns << 16; }
inline int64_t transition_ns_from_q16(int64_t q) { return q >> 16; }
int32_t transition_context_shift(TransitionMetrics* tm, uint32_t id);
int32_t transition_context_record(TransitionMetrics* tm, const uint32_t* window, uint32_t length, uint32_t next,
                                  uint32_t table_size);
uint32_t transition_context_grow(uint32_t size);
// Allocated texts (rt::malloc; the caller frees them), null when out of memory.
char* transition_stats_text(const TransitionMetrics* tm);
char* transition_context_status_text(const TransitionMetrics* tm);
void heat_on_transition(VM* vm, DictEntry* from, DictEntry* to);
// The transition step of the inner interpreter: runs only with ENGINE_PIPELINING.
void transition_step(VM* vm, DictEntry* previous, DictEntry* current);

// ---- Hot-words cache ----------------------------------------------------------------
constexpr uint32_t HOTWORDS_CAPACITY = 32;

struct HotWordsStats {
  uint64_t lookups;
  uint64_t cache_hits, bucket_hits, misses;
  uint64_t evictions, promotions, reorders;
  int64_t hit_sum, bucket_sum;      // ns, Q48.16
  uint64_t hit_samples, bucket_samples;
  int64_t hit_min, hit_max, bucket_min, bucket_max;  // whole ns
  int64_t hit_sumsq, bucket_sumsq;  // ns^2 x 65536
};

struct HotWordsCache {
  DictEntry* entries[HOTWORDS_CAPACITY];
  uint32_t used;
  uint32_t replace;
  HotWordsStats stats;
  uint32_t enabled;
};

uint64_t hotwords_cache_size();
void hotwords_cache_init(HotWordsCache* cache);
void hotwords_cache_clear(HotWordsCache* cache);
void hotwords_cache_enable(HotWordsCache* cache, uint32_t flag);
void hotwords_cache_promote(HotWordsCache* cache, DictEntry* entry);
void hotwords_cache_remove(HotWordsCache* cache, DictEntry* entry);
void hotwords_cache_remove_at(HotWordsCache* cache, uint32_t index);
// Drops cached entries of that name; a null cache is accepted.
void hotwords_cache_remove_name(HotWordsCache* cache, const char* name, uint64_t len);
void hotwords_sort_by_heat(DictEntry** entries, uint32_t count);
void hotwords_stats_reset(HotWordsStats* stats);
// The Bayesian report of the cache's effect against a baseline without it
// (PHYSICS-BAYESIAN-REPORT); nothing when either is missing.
void hotwords_bayesian_report(const HotWordsStats* with, const HotWordsStats* baseline);

// The lookup of strategy 1: the name's first-character bucket of the shared
// index, newest visible match.
DictEntry* dict_lookup_heat_aware(VM* vm, const char* name, uint64_t len);
// Stores the 25th, 50th and 75th heat percentiles in the engine state.
void dict_heat_percentiles(VM* vm);
