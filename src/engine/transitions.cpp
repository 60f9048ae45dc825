// Word-transition prediction: per-word successor counts, the most likely
// successor and the prefetch decision. The recording step is compiled out
// (ENGINE_PIPELINING), so in this system the blocks are made, reset and
// freed, and keep their zero counts.
#include "drevalcore/rt/rt.h"
#include "engine_state.h"
#include "forth/vm.h"
#include "heat.h"

// Returns 0 even when the context buffer cannot be allocated: the capacity is then 0 and
// transition_context_shift refuses with -1. The assignment drops old pointers without freeing
// them, so a block that still owns buffers must go through transition_metrics_free first.
int32_t transition_metrics_init(TransitionMetrics* tm) {
  if (!tm) return -1;
  *tm = TransitionMetrics{};
  tm->context = static_cast<uint32_t*>(vm_obj_calloc(TRANSITION_CONTEXT, sizeof(uint32_t)));
  tm->context_capacity = tm->context ? TRANSITION_CONTEXT : 0;
  return 0;
}

// Frees the three buffers, not the block itself, which stays with its caller. context_capacity
// keeps its value; the null context pointer is what makes transition_context_shift refuse
// afterwards.
void transition_metrics_free(TransitionMetrics* tm) {
  if (!tm) return;
  vm_obj_free(tm->counts);
  vm_obj_free(tm->context);
  vm_obj_free(tm->spare);
  tm->counts = nullptr;
  tm->context = nullptr;
  tm->spare = nullptr;
}

// The counts table is dropped rather than zeroed, so the next transition_record allocates a fresh
// one. The context buffer is kept and cleared over its full capacity.
void transition_metrics_reset(TransitionMetrics* tm) {
  if (!tm) return;
  vm_obj_free(tm->counts);
  tm->counts = nullptr;
  tm->total = tm->attempts = tm->hits = tm->misses = 0;
  tm->latency_saved = tm->mispredict_cost = tm->best_probability = 0;
  tm->best_successor = 0;
  if (tm->context) rt::memset(tm->context, 0, tm->context_capacity * sizeof(uint32_t));
  tm->context_used = 0;
  vm_obj_free(tm->spare);
  tm->spare = nullptr;
  tm->context_transitions = 0;
}

// The table is allocated on the first record and sized by that call, so later calls for the same
// block must pass the same table_size. On -1 nothing has been counted.
int32_t transition_record(TransitionMetrics* tm, uint32_t successor, uint32_t table_size) {
  if (!tm || successor >= table_size) return -1;
  if (!tm->counts) {
    tm->counts = static_cast<uint64_t*>(vm_obj_calloc(table_size, sizeof(uint64_t)));
    if (!tm->counts) return -1;
  }
  tm->counts[successor]++;
  tm->total++;
  return 0;
}

int64_t transition_div(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }

// Gives count / total in Q48.16: 3 of 4 transitions is (3 << 16) / 4 = 49152, or 0.75. The id
// indexes the table unchecked, so it must lie below the size the table was made with.
int64_t transition_probability(const TransitionMetrics* tm, uint32_t id) {
  if (!tm || tm->total == 0 || !tm->counts) return 0;
  return transition_div(static_cast<int64_t>(tm->counts[id] << 16), static_cast<int64_t>(tm->total));
}

// Rescans the whole table. Without any counts both results are 0, so best_successor 0 names a word
// only when best_probability is above 0.
void transition_best_successor(TransitionMetrics* tm, uint32_t table_size) {
  if (!tm) return;
  int64_t best = 0;
  uint32_t best_id = 0;
  if (tm->counts && tm->total != 0) {
    for (uint32_t id = 0; id < table_size; id++) {
      if (tm->counts[id] == 0) continue;
      int64_t p = transition_probability(tm, id);
      if (p > best) {  // strictly higher: ties stay with the lower id
        best = p;
        best_id = id;
      }
    }
  }
  tm->best_probability = best;
  tm->best_successor = best_id;
}

// Needs at least 10 recorded transitions and a share of at least one half (0x8000). 5 of 10 gives
// 327680 / 10 = 32768 and passes; 8 of 9 fails on the total alone.
int32_t transition_should_prefetch(const TransitionMetrics* tm, uint32_t id) {
  return tm && tm->counts && tm->total >= 10 && transition_probability(tm, id) >= 0x8000 ? 1 : 0;
}

void transition_prefetch_hit(TransitionMetrics* tm, uint64_t ns) {
  if (!tm) return;
  tm->hits++;
  tm->latency_saved += transition_q16_from_ns(static_cast<int64_t>(ns));
}

void transition_prefetch_miss(TransitionMetrics* tm, uint64_t ns) {
  if (!tm) return;
  tm->misses++;
  tm->mispredict_cost += transition_q16_from_ns(static_cast<int64_t>(ns));
}

// Keeps the newest id in the last slot and drops the oldest from slot 0: with capacity 4, shifting
// 5 into 1 2 3 4 leaves 2 3 4 5.
int32_t transition_context_shift(TransitionMetrics* tm, uint32_t id) {
  if (!tm || !tm->context || tm->context_capacity == 0) return -1;
  for (uint32_t i = 0; i + 1 < tm->context_capacity; i++) tm->context[i] = tm->context[i + 1];
  tm->context[tm->context_capacity - 1] = id;
  return 0;
}

int32_t transition_context_record(TransitionMetrics* tm, const uint32_t* window, uint32_t length, uint32_t next,
                                  uint32_t table_size) {
  if (!tm || !window || length == 0 || next >= table_size) return -1;
  tm->context_transitions++;
  return 0;
}

// Cycles 1, 2, 4, 8 and back to 1. Anything above 8 also restarts at 1, while 0, 3, 5, 6 and 7
// come back unchanged.
uint32_t transition_context_grow(uint32_t size) {
  switch (size) {
    case 1: return 2;
    case 2: return 4;
    case 4: return 8;
    default: return size >= 8 ? 1 : size;
  }
}

// The caller owns the returned rt::malloc buffer; null means no metrics or no memory.
char* transition_stats_text(const TransitionMetrics* tm) {
  if (!tm) return nullptr;
  char* text = static_cast<char*>(rt::malloc(2048));
  if (!text) return nullptr;
  double rate = tm->attempts ? 100.0 * static_cast<double>(tm->hits) / static_cast<double>(tm->attempts) : 0.0;
  // The totals are Q48.16, so the shift drops the fraction: 98304 (1.5 ns) prints as 1.
  int32_t saved = static_cast<int32_t>(tm->latency_saved >> 16);
  int32_t cost = static_cast<int32_t>(tm->mispredict_cost >> 16);
  rt::snprintf(text, 2048,
               "Transition Statistics:\n  Total Transitions: %lu\n  Prefetch Attempts: %lu\n  Prefetch Hits: %lu (%.1f%% "
               "hit rate)\n  Prefetch Misses: %lu\n  Latency Saved: %d ns\n  Misprediction Cost: %d ns\n  Net Benefit: %d "
               "ns\n  Most Likely Next: word[%u] (P=0x%lx Q48.16)\n",
               tm->total, tm->attempts, tm->hits, rate, tm->misses, saved, cost, saved - cost, tm->best_successor,
               static_cast<uint64_t>(tm->best_probability));
  return text;
}

char* transition_context_status_text(const TransitionMetrics* tm) {
  if (!tm) return nullptr;
  char* text = static_cast<char*>(rt::malloc(1024));
  if (!text) return nullptr;
  rt::snprintf(text, 1024,
               "Context Metrics Status:\n  Actual Window Size: %u\n  Total Context Transitions: %lu\n  Status: [Phase 1 "
               "Collection - Phase 2 Analysis Pending]\n",
               tm->context_capacity, tm->context_transitions);
  return text;
}

namespace {
// Decay must come before the new stamp: it works on the heat-clock distance since the old one,
// which stamping first would make 0. The added unit of heat is therefore not decayed itself. The
// caller holds dict_lock.
void touch_for_transition(VM* vm, DictEntry* e, uint64_t now) {
  heat_decay(e, vm->engine.heat_clock - e->heat_clock_stamp, vm);
  e->heat_clock_stamp = vm->engine.heat_clock;
  e->last_exec_ns = now;
  e->last_touch_ns = now;
  e->execution_heat++;
}
}  // namespace

void heat_on_transition(VM* vm, DictEntry* from, DictEntry* to) {
  if (!vm || !from) return;
  rt::lock_acquire(&vm->dict_lock);
  uint64_t now = rt::time_monotonic_ns();
  touch_for_transition(vm, from, now);
  // A word followed by itself is touched once, so it gains one unit of heat and not two.
  if (to && to != from) {
    touch_for_transition(vm, to, now);
    heat_update_temperature(to, to->execution_heat, now);
  }
  rt::lock_release(&vm->dict_lock);
}

void transition_step(VM* vm, DictEntry* previous, DictEntry* current) {
  if (!ENGINE_PIPELINING || !vm || !previous || !current || !previous->transitions) return;
  if (current->word_id < 0 || current->word_id >= static_cast<int32_t>(TRANSITION_IDS)) return;
  TransitionMetrics* tm = previous->transitions;
  VmEngineState& es = vm->engine;
  uint32_t id = static_cast<uint32_t>(current->word_id);
  // Scores the prediction made before this transition, so it has to run before the record and
  // rescan below change best_successor. The attempts test keeps a fresh block, whose
  // best_successor is 0, from scoring word 0 as a hit.
  if (tm->best_successor == id && tm->attempts > 0) {
    transition_prefetch_hit(tm, 0);
    es.prefetch_hits++;
  }
  transition_record(tm, id, TRANSITION_IDS);
  transition_best_successor(tm, TRANSITION_IDS);
  if (tm->best_successor < TRANSITION_IDS && transition_should_prefetch(tm, tm->best_successor)) {
    DictEntry* next = vm_dictionary_entry_by_id(vm, static_cast<int32_t>(tm->best_successor));
    if (next && es.hotwords && ENGINE_HOTWORDS_CACHE) {
      next->execution_heat = 51;
      hotwords_cache_promote(es.hotwords, next);
      tm->attempts++;
      es.prefetch_attempts++;
    }
  }
}

// ---- Hot-words cache: life cycle and record operations ---------------------------

uint64_t hotwords_cache_size() { return sizeof(HotWordsCache); }

void hotwords_stats_reset(HotWordsStats* s) {
  if (!s) return;
  *s = HotWordsStats{};
  // The extremes start at the opposite ends of the range, so the first value compared with them
  // replaces both.
  s->hit_min = s->bucket_min = INT64_MAX;
  s->hit_max = s->bucket_max = INT64_MIN;
}

void hotwords_cache_init(HotWordsCache* c) {
  if (!c) return;
  *c = HotWordsCache{};
  hotwords_stats_reset(&c->stats);
}

// Zeroes every byte, the enabled flag and the statistics included. The minima and maxima become 0
// here, unlike after hotwords_cache_init.
void hotwords_cache_clear(HotWordsCache* c) {
  if (c) rt::memset(c, 0, sizeof *c);
}

void hotwords_cache_enable(HotWordsCache* c, uint32_t flag) {
  if (c) c->enabled = flag;
}

// While there is room, an entry already present is left alone and a new one is appended. Once
// full, slots are overwritten round-robin at replace, whatever the heat of the entry that leaves.
void hotwords_cache_promote(HotWordsCache* c, DictEntry* e) {
  if (!c || !e) return;
  if (c->used < HOTWORDS_CAPACITY) {
    for (uint32_t i = 0; i < c->used; i++)
      if (c->entries[i] == e) return;
    c->entries[c->used++] = e;
    c->stats.promotions++;
    return;
  }
  c->entries[c->replace] = e;
  c->replace = (c->replace + 1) % HOTWORDS_CAPACITY;
  c->stats.evictions++;
}

// Closes the gap so that the used slots stay contiguous and in order: removing index 1 from A B C
// leaves A C and a null, with used 2. A replace index that now lies past the end goes back to 0.
void hotwords_cache_remove_at(HotWordsCache* c, uint32_t index) {
  if (!c || index >= c->used) return;
  for (uint32_t i = index; i + 1 < c->used; i++) c->entries[i] = c->entries[i + 1];
  c->entries[--c->used] = nullptr;
  if (c->replace >= c->used) c->replace = 0;
}

void hotwords_cache_remove(HotWordsCache* c, DictEntry* e) {
  if (!c || !e) return;
  // Runs from the end because each removal shifts the later slots down; those have been examined
  // already, so none is skipped. Pointers are only compared, never followed.
  for (uint32_t i = c->used; i-- > 0;)
    if (c->entries[i] == e) hotwords_cache_remove_at(c, i);
}

// Reads the name of each cached entry, so the entries must still be allocated when this is called.
void hotwords_cache_remove_name(HotWordsCache* c, const char* name, uint64_t len) {
  if (!c || !name) return;
  for (uint32_t i = c->used; i-- > 0;) {
    DictEntry* e = c->entries[i];
    if (e && e->name_len == len && rt::memcmp(dict_entry_name(e), name, len) == 0) hotwords_cache_remove_at(c, i);
  }
}

// Bubble sort, hottest first: heats 2 9 5 become 9 5 2. The strict comparison leaves equal heats
// in their order, and writing i + 1 < count avoids a wrap when count is 0.
void hotwords_sort_by_heat(DictEntry** entries, uint32_t count) {
  if (!entries) return;
  for (uint32_t i = 0; i + 1 < count; i++)
    for (uint32_t j = 0; j + 1 < count - i; j++)
      if (entries[j]->execution_heat < entries[j + 1]->execution_heat) {
        DictEntry* t = entries[j];
        entries[j] = entries[j + 1];
        entries[j + 1] = t;
      }
}

// The statistical reports are not built yet: the report says so and prints
// no figures.
void hotwords_bayesian_report(const HotWordsStats* with, const HotWordsStats* baseline) {
  if (!with || !baseline) return;
  rt::printf("Bayesian report: not available\n");
}
