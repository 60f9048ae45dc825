// The cost of one inference step of a v3 VM (it runs once per 1000 heat-clock
// ticks, 256,000 counted words): a full run over a warm window of 4096 ids
// with window and slope inference on, and an early exit on the same window;
// and the word Q.VARIANCE over 4096 cells.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "fixtures/blk_fixture.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "engine/inference.h"
#include "engine/rolling_window.h"
#include "forth/vm.h"
#include "fixtures/vm_session.h"

namespace {

// A VM whose window holds 4096 ids of 64 words with spread heats.
VM* warm_vm() {
  static bool heap = blktest::kernel_heap_ready();
  if (!heap) return nullptr;
  console_serial_init(0);
  klog_set_level(LOG_ERROR);
  VM* vm = static_cast<VM*>(std::calloc(1, sizeof(VM)));
  if (vm_init(vm, vmtest::test_host()) != 0) return nullptr;
  vm->error = 0;
  vm_mark_bootstrap_complete(vm);
  vm->engine.l8_config->flag[4] = vm->engine.l8_config->flag[5] = 1;
  int32_t ids[64];
  for (int k = 0; k < 64; k++) {
    char name[8];
    std::snprintf(name, sizeof name, "BW%d", k);
    DictEntry* e = vm_create_word(vm, name, std::strlen(name), nullptr);
    if (!e) return nullptr;
    e->execution_heat = 65536 + 4099 * k;
    ids[k] = e->word_id;
  }
  uint32_t x = 1;
  for (int i = 0; i < 4096; i++) {
    x = x * 1103515245u + 12345u;
    rolling_window_record(vm->engine.window, static_cast<uint32_t>(ids[(x >> 16) % 64]));
  }
  return vm;
}

void BM_InferRunFull(benchmark::State& state) {
  VM* vm = warm_vm();
  if (!vm) return state.SkipWithError("no VM");
  InferenceInput in{vm, vm->engine.window};
  for (auto _ : state) {
    InferenceOutputs out{};  // no kept variance: always a full run
    infer_run(&in, &out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InferRunFull)->Unit(benchmark::kMicrosecond);

void BM_InferRunEarlyExit(benchmark::State& state) {
  VM* vm = warm_vm();
  if (!vm) return state.SkipWithError("no VM");
  InferenceInput in{vm, vm->engine.window};
  InferenceOutputs out{};
  infer_run(&in, &out);
  for (auto _ : state) {
    infer_run(&in, &out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_InferRunEarlyExit)->Unit(benchmark::kMicrosecond);

void BM_QVarianceWord(benchmark::State& state) {
  VM* vm = warm_vm();
  if (!vm) return state.SkipWithError("no VM");
  for (auto _ : state) {
    vm_interpret(vm, "1048576 4096 Q.VARIANCE DROP");
    benchmark::DoNotOptimize(vm->dsp);
  }
}
BENCHMARK(BM_QVarianceWord)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
