// The word profiler.
//
// Not built yet: it is never enabled and records nothing.
#include "profiler.h"

constinit uint32_t profiler_enabled = 0;

void profiler_word_count(DictEntry*) {}
void profiler_word_enter(DictEntry*) {}
void profiler_word_exit(DictEntry*) {}
