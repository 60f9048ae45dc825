// libFuzzer harness for the TrueType reader and rasteriser: parses the input
// as a font and, when it parses, maps, measures, outlines and renders a few
// glyphs into a slot-sized bitmap. Results are thrown away; only crashes,
// sanitizer reports and hangs count.
//
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -DDREVALCORE_HOST=1 -Iinclude \
//       tests/fuzz/ttf_fuzz.cpp src/drevalcore/display/ttf.cpp src/drevalcore/display/ttf_raster.cpp -o ttf_fuzz
//   ./ttf_fuzz -max_total_time=60 CORPUS_DIR
#include <stddef.h>
#include <stdint.h>

#include "drevalcore/display/ttf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TtfFont font{};
  if (ttf_parse_font(data, size, &font) != 0) return 0;
  static uint8_t coverage[TTF_CACHE_SLOT_SIZE * TTF_CACHE_SLOT_SIZE];
  GlyphBitmap target{coverage, static_cast<int32_t>(TTF_CACHE_SLOT_SIZE), static_cast<int32_t>(TTF_CACHE_SLOT_SIZE)};
  const fx scale = font.units_per_em ? (static_cast<fx>(20) << 32) / (static_cast<fx>(font.units_per_em) << 16) : 0;
  const uint32_t code_points[] = {0, 'A', 'g', 0xE9, 0x2500, 0xFFFF, 0x10000};
  for (uint32_t cp : code_points) {
    uint32_t glyph = ttf_cmap_lookup(&font, cp);
    (void)ttf_advance_width(&font, glyph);
    GlyphHeader h;
    (void)ttf_glyph_header(&font, glyph, &h);
    (void)ttf_rasterize(&font, glyph, scale, fx_from_int(8), fx_from_int(28), 255, &target);
  }
  // A few glyphs by index as well, the last ones first (they end the glyf data).
  for (uint32_t i = 0; i < 4 && i < font.num_glyphs; i++) {
    (void)ttf_rasterize(&font, font.num_glyphs - 1u - i, scale, fx_from_int(8), fx_from_int(28), 255, &target);
    (void)ttf_rasterize(&font, i, scale, fx_from_int(8), fx_from_int(28), 255, &target);
  }
  return 0;
}
