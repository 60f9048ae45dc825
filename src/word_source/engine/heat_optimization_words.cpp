// The heat-optimisation word set: HEAT-PERCENTILES ... COMPARE-LOOKUPS.
//
// Forth's view of the heat-sorted lookup: the three heat percentiles, the
// lookup strategy (0 naive, 1 heat-aware), a reorganisation of the index by
// heat, a status report and a benchmark of both strategies. Every word does
// nothing when the error flag is already set; the words check the stack
// themselves and only set the error flag when it is too full or empty.
#include "drevalcore/rt/rt.h"
#include "engine/heat_buckets.h"
#include "forth/vm.h"
#include "forth/vm_fleet.h"
#include "forth/word_sets.h"

namespace {

// The names one benchmark round looks up.
const char* const kBenchNames[] = {"DUP", "DROP", "SWAP", "@", "!", "EMIT"};

int32_t free_cells(const VM* vm) { return VM_STACK_CELLS - (vm->dsp + 1); }

void w_heat_percentiles(VM* vm) {
  if (vm->error) return;
  if (free_cells(vm) < 3) return vm_set_error(vm);
  vm_push(vm, vm->engine.heat_p25);
  vm_push(vm, vm->engine.heat_p50);
  vm_push(vm, vm->engine.heat_p75);
}

void w_lookup_strategy_fetch(VM* vm) {
  if (vm->error) return;
  if (free_cells(vm) < 1) return vm_set_error(vm);
  vm_push(vm, static_cast<Cell>(vm->engine.lookup_strategy));
}

void w_lookup_strategy_store(VM* vm) {
  if (vm->error) return;
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  if (n == LOOKUP_NAIVE || n == LOOKUP_HEAT_AWARE) vm->engine.lookup_strategy = static_cast<uint32_t>(n);
}

void w_reorg_buckets(VM* vm) {
  if (vm->error) return;
  dict_reorganize_buckets_by_heat(vm);
  dict_heat_percentiles(vm);
}

void w_show_heat_optimization(VM* vm) {
  if (vm->error) return;
  const VmEngineState& es = vm->engine;
  rt::printf("\n=== Dictionary Heat Optimization Status ===\n");
  rt::printf("Lookup Strategy: ");
  if (es.lookup_strategy == LOOKUP_NAIVE)
    rt::printf("NAIVE (newest-first search)\n");
  else if (es.lookup_strategy == LOOKUP_HEAT_AWARE)
    rt::printf("HEAT-AWARE (hot words first)\n");
  else
    rt::printf("UNKNOWN (%d)\n", static_cast<int32_t>(es.lookup_strategy));
  rt::printf("Heat Percentile Thresholds:\n");
  rt::printf("  25th percentile: %lld\n", es.heat_p25);
  rt::printf("  50th percentile: %lld\n", es.heat_p50);
  rt::printf("  75th percentile: %lld\n", es.heat_p75);
  rt::printf("\nHeat Zones:\n");
  rt::printf("  TOP 25%%   (hot)   : >= %lld heat\n", es.heat_p75);
  rt::printf("  MIDDLE 50%% (warm)  : %lld - %lld heat\n", es.heat_p25, es.heat_p75);
  rt::printf("  BOTTOM 25%% (cool)  : < %lld heat\n", es.heat_p25);
  rt::printf("\n");
}

// n rounds of the six lookups; false when the break key ended them. The
// count is the user's, so the break key is polled as in other long words.
bool timed_rounds(VM* vm, Cell n, uint64_t* elapsed) {
  uint64_t t0 = rt::time_monotonic_ns();
  for (Cell i = 0; i < n; i++) {
    if ((i & 255) == 255 && vm_break_poll(vm)) return false;
    for (const char* name : kBenchNames) vm_find_word(vm, name, rt::strlen(name));
  }
  *elapsed = rt::time_monotonic_ns() - t0;
  return true;
}

void w_compare_lookups(VM* vm) {
  if (vm->error) return;
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  if (n <= 0) {
    rt::printf("Need positive iteration count\n");
    return;
  }
  rt::printf("\n=== Dictionary Lookup Comparison ===\n");
  rt::printf("Iterations: %lld\n", n);
  rt::printf("\nNaive (newest-first) lookup:\n");
  uint32_t saved = vm->engine.lookup_strategy;
  uint64_t naive = 0, heat_aware = 0;
  vm->engine.lookup_strategy = LOOKUP_NAIVE;
  bool done = timed_rounds(vm, n, &naive);
  if (done) {
    rt::printf("Heat-aware lookup:\n");
    dict_reorganize_buckets_by_heat(vm);
    vm->engine.lookup_strategy = LOOKUP_HEAT_AWARE;
    done = timed_rounds(vm, n, &heat_aware);
  }
  vm->engine.lookup_strategy = saved;
  if (!done) return;
  rt::printf("\n=== Benchmark Results ===\n");
  rt::printf("Naive time:      %.3f ms\n", static_cast<double>(naive) / 1e6);
  rt::printf("Heat-aware time: %.3f ms\n", static_cast<double>(heat_aware) / 1e6);
  if (heat_aware != 0) {
    double ratio = static_cast<double>(naive) / static_cast<double>(heat_aware);
    if (ratio > 1.0)
      rt::printf("Speedup: %.2f%% faster\n", (ratio - 1.0) * 100.0);
    else
      rt::printf("Slowdown: %.2f%% slower\n", (1.0 - ratio) * 100.0);
  }
  rt::printf("\n");
}

}  // namespace

void register_heat_optimization_words(VM* vm) {
  vm_register_word(vm, "HEAT-PERCENTILES", w_heat_percentiles);
  vm_register_word(vm, "LOOKUP-STRATEGY@", w_lookup_strategy_fetch);
  vm_register_word(vm, "LOOKUP-STRATEGY!", w_lookup_strategy_store);
  vm_register_word(vm, "REORG-BUCKETS", w_reorg_buckets);
  vm_register_word(vm, "SHOW-HEAT-OPTIMIZATION", w_show_heat_optimization);
  vm_register_word(vm, "COMPARE-LOOKUPS", w_compare_lookups);
}
