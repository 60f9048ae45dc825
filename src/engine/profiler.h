// The word profiler: call counts and latencies of executed words.
//
// The interpreters call the three hooks around each handler only while
// profiler_active() holds, an inline read of the profiler's enabled flag.
#pragma once

#include "drevalcore/rt/types.h"

struct DictEntry;

// Non-zero while the profiler is enabled; set by the profiler's words.
extern uint32_t profiler_enabled;

inline bool profiler_active() { return profiler_enabled != 0; }

void profiler_word_count(DictEntry* entry);
void profiler_word_enter(DictEntry* entry);
void profiler_word_exit(DictEntry* entry);
