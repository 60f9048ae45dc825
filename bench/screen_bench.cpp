// Screen benchmarks: TrueType glyphs rasterised per second, and a full-screen
// redraw of 80x25 cells in the built-in 8x16 font and in TrueType (12x24).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/console/console.h"
#include "drevalcore/display/fb.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/display/ttf.h"
#include "drevalcore/display/vt100.h"
#include "fakes/fake_arch_extra.h"
#include "fixtures/memmap_builder.h"

namespace {

// Glyph rasterising is timed directly on a font taken from the capsules, while both redraw
// benchmarks go through redraw(), which needs this heap first. That function sets up the terminal
// over a framebuffer in ordinary memory, fills it with text and then times vt100_redraw alone.
bool heap_ready() {
  console_serial_init(0);
  return memtest::kernel_heap_over_low_ram();
}

void BM_GlyphRasterise(benchmark::State& state) {
  static TtfFont font;
  if (ttf_load_font_capsule(capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(),
                            capsule_get_arena(), "fonts:JetBrainsMono-Regular.ttf", &font) != 0) {
    state.SkipWithError("font capsule not loaded");
    return;
  }
  static uint8_t pixels[80 * 80];
  GlyphBitmap target{pixels, 80, 80};
  // Pixels per font unit with 16 fraction bits, for 20 pixels per em: an em of 1000 units gives
  // 1310720 / 1000 = 1310, about 0.02.
  fx scale = static_cast<fx>((static_cast<int64_t>(20) << 16) / font.units_per_em);
  uint32_t c = 33;
  for (auto _ : state) {
    // Clearing removes the previous glyph's pixels; its cost is part of the measured time, as is
    // the character lookup.
    std::memset(pixels, 0, sizeof pixels);
    uint32_t glyph = ttf_cmap_lookup(&font, c);
    benchmark::DoNotOptimize(ttf_rasterize(&font, glyph, scale, fx_from_int(8), fx_from_int(28), 255, &target));
    // Cycles through the 94 printable characters 33 to 126.
    c = c == 126 ? 33 : c + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GlyphRasterise);

// Fills the terminal with 25 rows of 80 printable characters, then measures
// one full redraw of the grid.
void redraw(benchmark::State& state, bool truetype) {
  if (!heap_ready()) {
    state.SkipWithError("no heap");
    return;
  }
  // 80 columns by 25 rows: 12x24 cells need 960x600 pixels, 8x16 cells 640x400.
  const uint32_t w = truetype ? 960 : 640, h = truetype ? 600 : 400;
  std::vector<uint32_t> px(static_cast<size_t>(w) * h);
  FramebufferInfo info{reinterpret_cast<uint64_t>(px.data()), px.size() * 4, w, h, w, 1};
  // Terminal state outlives a benchmark run, so it is reset before the new framebuffer is set.
  vt100_reset_for_tests();
  fb_init(&info, 0);
  vt100_boot_init();
  if (truetype) vt100_switch_to_ttf();
  for (uint32_t r = 0; r < 24; r++) {
    // Each row starts 7 characters further on: row 0 at 33, row 1 at 40. Row 3 starts at 54 and
    // wraps to 33 at column 73.
    for (uint32_t i = 0; i < 80; i++) vt100_putc(static_cast<uint8_t>(33 + (r * 7 + i) % 94));
    vt100_putc('\r');
    vt100_putc('\n');
  }
  for (auto _ : state) vt100_redraw();
  state.SetItemsProcessed(state.iterations());
  state.counters["cells"] = 80 * 25;
}

void BM_Redraw8x16(benchmark::State& state) { redraw(state, false); }
void BM_RedrawTrueType(benchmark::State& state) { redraw(state, true); }
BENCHMARK(BM_Redraw8x16);
BENCHMARK(BM_RedrawTrueType);

}  // namespace

BENCHMARK_MAIN();
