// The word profiler: call counts and latencies of executed words.
//
// The interpreters call the three hooks around each handler only while
// profiler_active() holds, an inline read of the profiler's enabled flag.
// Nothing in the system enables it; the reports answer "Profiler not enabled".
#pragma once

#include "drevalcore/rt/types.h"

struct DictEntry;

constexpr uint32_t PROFILER_TRACKED = 256;

struct ProfilerStats {
  DictEntry* word;
  uint64_t calls;
  uint64_t total_ns;
  uint64_t min_ns;  // all ones until the first timing
  uint64_t max_ns;
};

// Non-zero while the profiler is enabled.
extern uint32_t profiler_enabled;

inline bool profiler_active() { return profiler_enabled != 0; }

int32_t profiler_init(int32_t level);
void profiler_shutdown();
void profiler_set_level(int32_t level);
void profiler_reset();
void profiler_word_count(DictEntry* entry);
void profiler_word_enter(DictEntry* entry);
void profiler_word_exit(DictEntry* entry);
void profiler_count_lookup();
void profiler_count_stack_op();
void profiler_count_read(uint64_t bytes);
void profiler_count_write(uint64_t bytes);
ProfilerStats* profiler_stats_for(DictEntry* entry);
uint64_t profiler_now();
void profiler_report();
void profiler_hot_word_report();
int32_t profiler_cmp_total(const void* a, const void* b);
int32_t profiler_cmp_count(const void* a, const void* b);
void profiler_print_word_name(const DictEntry* entry);
// The number of words tracked and the global counters (tests and reports).
uint32_t profiler_tracked();
uint64_t profiler_lookups();
