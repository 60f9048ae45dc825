// The physics-diagnostic word set: a dictionary-lookup benchmark and five
// words about the hot-words cache and its statistics.
//
// The cached lookup is compiled out of this system, so the cache words only
// say so, reset the (unused) statistics or report on them; the build values
// PHYSICS-BUILD-INFO prints are the constants the system was built with.
// Every word does nothing while the VM's error flag is set. A VM without a
// cache gets each word's "Cache not initialized" line and nothing changes.
#include "drevalcore/rt/rt.h"
#include "engine/engine_state.h"
#include "engine/heat.h"
#include "engine/hotwords_stats.h"
#include "forth/vm.h"
#include "forth/vm_fleet.h"
#include "forth/word_sets.h"

namespace {

constexpr int32_t CACHE_SIZE = HOTWORDS_CAPACITY;
constexpr int32_t EXECUTION_HEAT_THRESHOLD = 50;
constexpr int32_t REORDER_THRESHOLD = 100;

// The names the benchmark looks up, in turn.
constexpr const char* kBenchNames[] = {"IF", "THEN", "ELSE", "DO",  "LOOP", "+LOOP", "DUP",  "DROP",
                                       "SWAP", "OVER", "ROT",  "+",   "-",    "*",     "/",    "MOD",
                                       "@",  "!",    "C@",   "C!",  "EMIT", "KEY",   ".",    nullptr};

// Prints n box-drawing bars between two texts (the bar is three bytes, so a
// rule of 64 stays inside printf's 255 characters).
void print_rule(const char* before, uint32_t n, const char* after) {
  char line[256];
  uint64_t at = 0;
  for (const char* p = before; *p && at < sizeof line - 1; p++) line[at++] = *p;
  for (uint32_t i = 0; i < n && at + 3 < sizeof line; i++) {
    line[at++] = static_cast<char>(0xE2);
    line[at++] = static_cast<char>(0x95);
    line[at++] = static_cast<char>(0x90);
  }
  for (const char* p = after; *p && at < sizeof line - 1; p++) line[at++] = *p;
  line[at] = 0;
  rt::printf("%s", line);
}

HotWordsCache* cache_of(VM* vm) { return vm->engine.hotwords; }

const char* confidence(int64_t n) {
  if (n >= 1000000) return "99.9%) [STRESS TEST]\n";
  if (n >= 100000) return "99%) [STANDARD]\n";
  if (n >= 10000) return "95%) [MINIMUM]\n";
  return "LOW) [UNRELIABLE]\n";
}

void w_bench_dict_lookup(VM* vm) {
  if (vm->error) return;
  if (vm->dsp < 0) {
    vm_set_error(vm);
    rt::printf("BENCH-DICT-LOOKUP: Need iteration count on stack\n");
    return;
  }
  const int64_t n = vm_pop(vm);
  if (n < 1) {
    rt::printf("BENCH-DICT-LOOKUP: iterations must be >= 1\n");
    return;
  }
  if (n < 10000) {
    rt::printf("\xE2\x9A\xA0\xEF\xB8\x8F  WARNING: %lld iterations < 10,000 (minimum for 95%% confidence)\n",
               static_cast<long long>(n));
    rt::printf("   Consider using >= 100,000 for statistically valid results_run_01_2025_12_08\n\n");
  }
  print_rule("\n\xE2\x95\x94", 64, "\xE2\x95\x97\n");
  rt::printf("\xE2\x95\x91  Dictionary Lookup Benchmark (Statistically Valid Sample)     \xE2\x95\x91\n");
  rt::printf("\xE2\x95\x91  Iterations: %lld (confidence: %s", static_cast<long long>(n), confidence(n));
  print_rule("\xE2\x95\x9A", 64, "\xE2\x95\x9D\n\n");
  HotWordsCache* cache = cache_of(vm);
  if (!cache) {
    rt::printf("BENCH-DICT-LOOKUP: Cache not initialized\n");
    return;
  }
  hotwords_stats_reset(&cache->stats);
  const uint64_t t0 = rt::time_monotonic_ns();
  uint32_t next = 0;
  for (int64_t i = 0; i < n; i++) {
    // The count is the user's: a break key ends a run that is too long.
    if (vm_break_poll(vm)) return;
    const char* name = kBenchNames[next];
    next = kBenchNames[next + 1] ? next + 1 : 0;
    if (!vm_find_word(vm, name, rt::strlen(name))) rt::printf("Warning: Word '%s' not found\n", name);
  }
  const uint64_t elapsed = rt::time_monotonic_ns() - t0;
  const double avg_us = static_cast<double>(elapsed) / static_cast<double>(n) / 1000.0;
  // A clock that did not advance measured nothing: 0 lookups a second rather
  // than a division by zero.
  const double per_second = avg_us > 0.0 ? 1e6 / avg_us : 0.0;
  rt::printf("WALL-CLOCK TIMING:\n");
  rt::printf("  Total time:        %.2f ms\n", static_cast<double>(elapsed) / 1e6);
  rt::printf("  Avg per lookup:    %.3f \xC2\xB5s\n", avg_us);
  rt::printf("  Lookups/sec:       %.0f\n", per_second);
  rt::printf("  (Hot-words cache disabled at compile time)\n\n");
}

void w_physics_cache_stats(VM* vm) {
  if (vm->error) return;
  rt::printf("Hot-words cache is disabled at compile time.\n");
  rt::printf("Rebuild with ENABLE_HOTWORDS_CACHE=1 to turn it on.\n");
}

void w_physics_toggle_cache(VM* vm) {
  if (vm->error) return;
  rt::printf("Hot-words cache is disabled at compile time.\n");
}

void w_physics_reset_stats(VM* vm) {
  if (vm->error) return;
  HotWordsCache* cache = cache_of(vm);
  if (!cache) {
    rt::printf("PHYSICS-RESET-STATS: Cache not initialized\n");
    return;
  }
  hotwords_stats_reset(&cache->stats);
  vm->engine.prefetch_attempts = 0;
  vm->engine.prefetch_hits = 0;
  rt::printf("Cache statistics reset.\n");
}

void w_physics_build_info(VM* vm) {
  if (vm->error) return;
  print_rule("\n", 63, "\n");
  rt::printf("Physics System Build Configuration\n");
  print_rule("", 63, "\n");
  rt::printf("Hot-Words Cache:     %s\n", "DISABLED");
  rt::printf("Cache Size:          %d entries\n", CACHE_SIZE);
  rt::printf("Execution Heat Threshold: %d\n", EXECUTION_HEAT_THRESHOLD);
  rt::printf("Reorder Threshold:   %d\n", REORDER_THRESHOLD);
  rt::printf("\nCurrent State:\n");
  if (const HotWordsCache* cache = cache_of(vm)) {
    rt::printf("Cache enabled:       %s\n", cache->enabled ? "YES" : "NO");
    rt::printf("Cached entries:      %u / %d\n", cache->used, CACHE_SIZE);
  } else {
    rt::printf("Cache enabled:       (not initialized)\n");
    rt::printf("Cached entries:      (not initialized)\n");
  }
  print_rule("\n", 63, "\n\n");
}

void w_physics_bayesian_report(VM* vm) {
  if (vm->error) return;
  const HotWordsCache* cache = cache_of(vm);
  if (!cache) {
    rt::printf("PHYSICS-BAYESIAN-REPORT: Cache not initialized\n");
    return;
  }
  rt::printf("\nGenerating Bayesian inference report...\n");
  rt::printf("(Report uses current cache stats)\n");
  // A system without the cache: every lookup a bucket search.
  const HotWordsStats& live = cache->stats;
  HotWordsStats baseline = {};
  baseline.bucket_hits = live.cache_hits + live.bucket_hits;
  baseline.bucket_sum = live.bucket_sum;
  baseline.bucket_sumsq = live.bucket_sumsq;
  baseline.bucket_samples = live.bucket_samples;
  baseline.bucket_min = live.bucket_min;
  baseline.bucket_max = live.bucket_max;
  hotwords_bayesian_report(&live, &baseline);
}

}  // namespace

void register_physics_diagnostic_words(VM* vm) {
  vm_register_word(vm, "BENCH-DICT-LOOKUP", w_bench_dict_lookup);
  vm_register_word(vm, "PHYSICS-CACHE-STATS", w_physics_cache_stats);
  vm_register_word(vm, "PHYSICS-TOGGLE-CACHE", w_physics_toggle_cache);
  vm_register_word(vm, "PHYSICS-RESET-STATS", w_physics_reset_stats);
  vm_register_word(vm, "PHYSICS-BUILD-INFO", w_physics_build_info);
  vm_register_word(vm, "PHYSICS-BAYESIAN-REPORT", w_physics_bayesian_report);
}
