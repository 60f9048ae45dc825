// The whole native v4 bring-up, as v4-system and the kernel run it: the ROM
// assembling the node system from the image's sixteen sources, the nucleus,
// Hera taking it in, the kernel words, the Forth capsules, the POST, COLD and
// init.4th. Reports the wall time of the whole bring-up, of each stage, the
// node steps the ROM took to assemble the system (and to start it), and the
// opcodes the system node and Hera executed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/ramdrive.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "fixtures/memmap_builder.h"
#include "fixtures/v4_host_arrays.h"
#include "host/physics.h"
#include "host/v4_host.h"
#include "host/word_accounts.h"

namespace {

constexpr const char* KERNEL_WORDS[] = {"BYE", "MINT-VORN"};
constexpr const char* HOST_CAPSULES[] = {"v4:torvelinos.4th", "v4:centre.4th", "v4:hera.4th", "v4:physics.4th"};

uint64_t printed = 0;
void count_write(const char*, uint32_t length) { printed += length; }

struct Storage : v4test::V4HostArrays, v4test::V4AccountArrays {
  std::vector<uint8_t> area = std::vector<uint8_t>(RAMDRIVE_AREA_SIZE);
  std::unique_ptr<V4Host> host = std::make_unique<V4Host>();

  Storage() {
    V4Host* h = host.get();
    V4HostArrays::attach(h);
    V4AccountArrays::attach(h);
    h->alloc_node = [](uint64_t) -> NodeState* { return nullptr; };  // the bring-up bears no child
    h->free_node = [](uint64_t, NodeState*) {};
    h->write = count_write;
    h->key = [] { return int32_t{-1}; };
    h->kernel_words = KERNEL_WORDS;
    h->kernel_word_count = 2;
    h->kernel_word = [](NodeState*, uint32_t) {};
    h->host_capsules = HOST_CAPSULES;
    h->host_capsule_count = 4;
    h->clock = [](uint64_t) { return uint64_t{0}; };  // the clock starts after the bring-up
    h->alloc = [](uint64_t, uint64_t n) -> void* { return std::calloc(1, n); };
    h->free = [](uint64_t, void* p) { std::free(p); };
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_V4NativeBringUp(benchmark::State& state) {
  static bool ready = memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20);
  if (!ready) {
    state.SkipWithError("no kernel heap");
    return;
  }
  console_serial_init(0);
  klog_set_level(LOG_WARN);
  using stage_fn = int32_t (*)(V4Host*);
  struct Stage {
    const char* name;
    stage_fn run;
    double ms;
  } stages[] = {{"rom_nucleus_ms", v4_bring_up_system, 0},     {"hera_fed_ms", v4_bring_up_mesh, 0},
                {"identity_ms", v4_bring_up_identity, 0},      {"capsules_ms", v4_bring_up_capsules, 0},
                {"post_ms", v4_bring_up_post, 0},              {"cold_init_ms", v4_bring_up_finish, 0}};
  uint64_t assembly_steps = 0, rom_steps = 0, rom_opcodes = 0, hera_opcodes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<Storage>();
    blk_subsys_init(s->area.data(), s->area.size());
    state.ResumeTiming();
    v4_set_current_host(s->host.get());
    for (Stage& st : stages) {
      auto t0 = std::chrono::steady_clock::now();
      int32_t ok = st.run(s->host.get());
      st.ms += ms_since(t0);
      if (!ok) {
        state.SkipWithError(st.name);
        return;
      }
    }
    state.PauseTiming();
    assembly_steps = s->host->boot.assembly_steps;
    rom_steps = s->host->boot.steps;
    rom_opcodes = s->system->hooks.instructions;
    hera_opcodes = s->hera->hooks.instructions;
    state.ResumeTiming();
  }
  double n = static_cast<double>(state.iterations());
  for (const Stage& st : stages) state.counters[st.name] = st.ms / n;
  state.counters["rom_assembly_steps"] = static_cast<double>(assembly_steps);
  state.counters["rom_start_steps"] = static_cast<double>(rom_steps - assembly_steps);
  state.counters["system_opcodes"] = static_cast<double>(rom_opcodes);
  state.counters["hera_opcodes"] = static_cast<double>(hera_opcodes);
}
BENCHMARK(BM_V4NativeBringUp)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
