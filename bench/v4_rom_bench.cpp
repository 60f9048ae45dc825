// The host ROM's assembly speed: a generated text of the size of the node
// system (dictionary entries laid by a macro, short words of opcodes,
// literals and calls, a comment line for each) assembled by the ROM on a bare
// node as the engine's ROM boot runs it. Reports node steps and opcodes per
// assembly and bytes of text per second; the cross-assembler's time for the
// same text alongside.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "fixtures/v4_rom_fixture.h"

namespace {

std::string system_like_text() {
  std::mt19937 rng(1);
  const char* ops[] = {"dup", "drop", "over", "+", "and", "xor", "inv", "2*", "2/", "push", "pop", "a!", "@+", "!+"};
  std::string s =
      "\\ A text of the node system's size and shape, for timing.\n"
      "set link 0\nset id 0\nset nm 0\n"
      "macro entry  set nm here  ,name ~  , id  , 0  , nm  , link  set link here  set id [ id 1 + ] endmacro\n"
      "macro word  entry ~ : ~ endmacro\norg 100\n";
  for (int i = 0; i < 1500; i++) {
    s += "\\ word " + std::to_string(i) + ": what it does, in a line of comment as the sources have\n";
    s += "word W" + std::to_string(i) + " ";
    int n = 3 + static_cast<int>(rng() % 10);
    for (int j = 0; j < n; j++) {
      uint32_t r = rng() % 20;
      if (r < 12)
        s += ops[rng() % 14];
      else if (r < 15)
        s += std::to_string(rng() % 30000);
      else if (r < 17 && i > 0)
        s += "W" + std::to_string(rng() % static_cast<uint32_t>(i));
      else
        s += "(PORT)";
      s += ' ';
    }
    s += ";   \\ ( a b -- c )\n";
  }
  return s + ": idle jump idle\nstore [ (IMG) 1 + ] & idle\nstart idle\n";
}

void BM_RomAssemblesASystemSizedText(benchmark::State& state) {
  const std::string feed = f18::asm_feed({v4rom::map_source(), system_like_text()});
  uint64_t steps = 0, opcodes = 0;
  for (auto _ : state) {
    v4rom::RomRun r;
    v4rom::rom_run(r, feed, 400000000);
    if (!r.started) state.SkipWithError("the ROM did not start the text");
    steps = r.steps;
    opcodes = r.hooks.instructions;
  }
  state.counters["node_steps"] = static_cast<double>(steps);
  state.counters["opcodes"] = static_cast<double>(opcodes);
  state.counters["text_bytes"] = static_cast<double>(feed.size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_RomAssemblesASystemSizedText)->Unit(benchmark::kMillisecond);

void BM_CrossAssemblerSameText(benchmark::State& state) {
  const std::string feed = f18::asm_feed({v4rom::map_source(), system_like_text()});
  for (auto _ : state) benchmark::DoNotOptimize(f18::asm_system(feed).error);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * feed.size()));
}
BENCHMARK(BM_CrossAssemblerSameText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
