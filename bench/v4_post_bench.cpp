// The v4 POST over the node system: the whole table run by the POST runner
// over Hera as the node-system harness boots her (sources assembled by the
// cross-assembler, the nucleus taken in, the capsules loaded before the POST
// and the seal). Reports Hera's opcodes and the mesh
// ticks of one POST, and its native wall time; under QEMU's emulated core the
// boot tests report the guest time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "host/post.h"
#include "v4/v4_system_harness.h"

namespace {

struct Runner {
  v4sys::System* s;
  static int32_t run_line(void* user, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                          uint32_t* out_length) {
    v4sys::Answer a = static_cast<Runner*>(user)->s->line(std::string(text, length));
    for (size_t i = 0; i < a.out.size() && i < capacity; i++) out[i] = static_cast<uint8_t>(a.out[i]);
    *out_length = static_cast<uint32_t>(a.out.size());
    return a.result >= 0 && a.result <= 2 ? a.result : POST_LINE_LOST;
  }
  static void write(void*, const char*, uint32_t) {}
};

void BM_V4PostOverTheNodeSystem(benchmark::State& state) {
  const std::vector<std::string> sources =
      v4sys::read_sources(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4/sys");
  uint32_t count = 0;
  const PostCase* cases = v4_post_table(&count);
  uint64_t opcodes = 0, ticks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto s = std::make_unique<v4sys::System>(v4sys::map_source(), sources);
    if (!s->ok() || !s->bring_up_to_post(std::string(DREVALCORE_SOURCE_DIR) + "/capsules/v4").empty()) {
      state.SkipWithError("the node system did not boot");
      break;
    }
    uint64_t ops0 = s->hera()->hooks.instructions, ticks0 = s->steps();
    Runner r{s.get()};
    PostRunner pr{&r, s->hera(), Runner::run_line, Runner::write, 1};
    PostTotals t{};
    state.ResumeTiming();
    int32_t ok = v4_post_run(&pr, cases, count, &t);
    state.PauseTiming();
    if (!ok) state.SkipWithError("the POST failed");
    opcodes = s->hera()->hooks.instructions - ops0;
    ticks = s->steps() - ticks0;
    state.ResumeTiming();
  }
  state.counters["cases"] = static_cast<double>(count);
  state.counters["hera_opcodes"] = static_cast<double>(opcodes);
  state.counters["mesh_ticks"] = static_cast<double>(ticks);
}
BENCHMARK(BM_V4PostOverTheNodeSystem)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
