// Execution heat and word metadata: the engine's fields of a DictEntry.
//
// The dictionary calls the initialisers when it creates an entry and the
// interpreters call heat_decay and heat_update_temperature around executions
// (only while the VM's engine runs). TransitionMetrics is the per-word block of
// the transition predictor; vm_create_word allocates it, FORGET frees it.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct DictEntry;
struct HotWordsCache;

struct TransitionMetrics {
  uint64_t counters[4];
  void* buffers[3];
  uint32_t window_capacity;
  uint32_t window_length;
};

void heat_word_fields_init(DictEntry* entry, uint64_t alloc_size);
void heat_apply_name_defaults(DictEntry* entry);
void heat_refresh_state_bits(DictEntry* entry);
void heat_decay(DictEntry* entry, uint64_t elapsed, VM* vm);
void heat_update_temperature(DictEntry* entry, int64_t heat, uint64_t now_ns);
void heat_set_mass(DictEntry* entry, uint32_t mass);

void transition_metrics_init(TransitionMetrics* tm);
void transition_metrics_free(TransitionMetrics* tm);

// Drops cached entries of that name; a null cache is accepted.
void hotwords_cache_remove_name(HotWordsCache* cache, const char* name, uint64_t len);

// The lookup of strategy 1: the name's first-character bucket of the shared
// index, newest visible match.
DictEntry* dict_lookup_heat_aware(VM* vm, const char* name, uint64_t len);
// Stores the 25th, 50th and 75th heat percentiles in the engine state.
void dict_heat_percentiles(VM* vm);
