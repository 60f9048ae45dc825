// The v3 inner interpreter's cost of the Stadium's per-word step: the same
// Forth loop run by a VM while the Stadium's word patrons are off and while
// they are on (Hera's quota slot, patron zero seated), in executed words per
// second, in the fast inner loop and in the checked one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>

#include "fixtures/blk_fixture.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "engine/stadium.h"
#include "forth/vm.h"
#include "fixtures/vm_session.h"

namespace {

constexpr const char* DEFINE = ": STEP 1+ ; : RUN 0 SWAP 0 DO STEP LOOP DROP ;";
constexpr int64_t LOOPS = 100000;
constexpr int64_t WORDS_PER_LOOP = 4;  // STEP, 1+, EXIT, LOOP

VM* fresh_vm(bool checked = false) {
  static bool heap = blktest::kernel_heap_ready();
  if (!heap) return nullptr;
  console_serial_init(0);
  klog_set_level(LOG_ERROR);
  VM* vm = static_cast<VM*>(std::calloc(1, sizeof(VM)));
  if (vm_init(vm, vmtest::test_host()) != 0) return nullptr;
  vm->error = 0;
  vm->identity = vm_id_mama();
  vm->checked_loop = checked ? 1 : 0;
  vm_mark_bootstrap_complete(vm);
  vm_interpret(vm, DEFINE);
  return vm->error ? nullptr : vm;
}

void run(benchmark::State& state, VM* vm) {
  if (!vm) {
    state.SkipWithError("no VM");
    return;
  }
  char line[64];
  std::snprintf(line, sizeof line, "%lld RUN", static_cast<long long>(LOOPS));
  for (auto _ : state) {
    vm_interpret(vm, line);
    if (vm->error) state.SkipWithError("the loop failed");
  }
  state.SetItemsProcessed(state.iterations() * LOOPS * WORDS_PER_LOOP);
}

// The Stadium, once made, stays on: the benchmarks with it off run first.
bool stadium_on() {
  static bool on = [] {
    if (!blktest::kernel_heap_ready()) return false;
    if (stadium_init_boot() != 0 || session_table_init() != 0) return false;
    stadium_seat_hera();
    stadium_words_init();
    return stadium_words_active();
  }();
  return on;
}

void BM_InnerLoopStadiumOff(benchmark::State& state) { run(state, fresh_vm()); }
void BM_CheckedLoopStadiumOff(benchmark::State& state) { run(state, fresh_vm(true)); }

void BM_InnerLoopStadiumOn(benchmark::State& state) {
  if (!stadium_on()) return state.SkipWithError("no Stadium");
  run(state, fresh_vm());
}

void BM_CheckedLoopStadiumOn(benchmark::State& state) {
  if (!stadium_on()) return state.SkipWithError("no Stadium");
  run(state, fresh_vm(true));
}

}  // namespace

BENCHMARK(BM_InnerLoopStadiumOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedLoopStadiumOff)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_InnerLoopStadiumOn)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckedLoopStadiumOn)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
