// gen_font_8x16: writes the built-in 8x16 bitmap font, a C++ unit defining
// font_8x16, from the TrueType font with the system's own renderer.
//
//   gen_font_8x16 --font JetBrainsMono-Regular.ttf --out font_8x16_generated.cpp
//
// Each code page 437 character is mapped to its Unicode code point and its
// glyph rasterised four times over (a 32 x 64 bitmap for the 8 x 16 cell):
// 8 pixels per advance of 0.6 em (13.33 pixels per em), the baseline 3 rows
// above the cell's bottom, so that descenders and the accents over capitals
// fit. A cell pixel is set when at
// least THRESHOLD of its 16 samples are covered. Glyphs 0, 32 and 255 are
// blank, 127 is a full block; the shades and the block elements are drawn
// here so that they tile exactly. The font builds two glyphs as mirror images
// of others, a scaled component the renderer does not draw; those two are
// mirrored here from the other glyph. A character the font lacks stays blank.
// Rows are written bottom row first, bit 7 the leftmost pixel.
//
// The output is written to a temporary file and renamed, so a failed run never
// leaves a half-written unit behind. Exit status 0 on success, 1 on an error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drevalcore/display/ttf.h"

namespace {

constexpr int32_t SS = 4;             // samples per cell pixel along each axis
constexpr int32_t CELL_W = 8, CELL_H = 16;
constexpr int32_t BASELINE = 3;       // cell rows below the baseline (descenders reach 0.2 em)
constexpr int32_t ADVANCE_PIXELS = 8; // one advance fills the cell's width
constexpr int32_t THRESHOLD = 6;      // covered samples of 16 that set a pixel

// Unicode code point of every code page 437 character; 0 for the blank ones.
constexpr uint16_t CP437[256] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 0x00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 0x10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
    0x0000, 0x0021, 0x0022, 0x0023, 0x0024, 0x0025, 0x0026, 0x0027,  // 0x20
    0x0028, 0x0029, 0x002A, 0x002B, 0x002C, 0x002D, 0x002E, 0x002F,
    0x0030, 0x0031, 0x0032, 0x0033, 0x0034, 0x0035, 0x0036, 0x0037,  // 0x30
    0x0038, 0x0039, 0x003A, 0x003B, 0x003C, 0x003D, 0x003E, 0x003F,
    0x0040, 0x0041, 0x0042, 0x0043, 0x0044, 0x0045, 0x0046, 0x0047,  // 0x40
    0x0048, 0x0049, 0x004A, 0x004B, 0x004C, 0x004D, 0x004E, 0x004F,
    0x0050, 0x0051, 0x0052, 0x0053, 0x0054, 0x0055, 0x0056, 0x0057,  // 0x50
    0x0058, 0x0059, 0x005A, 0x005B, 0x005C, 0x005D, 0x005E, 0x005F,
    0x0060, 0x0061, 0x0062, 0x0063, 0x0064, 0x0065, 0x0066, 0x0067,  // 0x60
    0x0068, 0x0069, 0x006A, 0x006B, 0x006C, 0x006D, 0x006E, 0x006F,
    0x0070, 0x0071, 0x0072, 0x0073, 0x0074, 0x0075, 0x0076, 0x0077,  // 0x70
    0x0078, 0x0079, 0x007A, 0x007B, 0x007C, 0x007D, 0x007E, 0x2588,
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 0x80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 0x90
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // 0xA0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // 0xB0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // 0xC0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // 0xD0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // 0xE0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // 0xF0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x0000,
};

typedef uint8_t Glyph[CELL_H];  // byte 0 the bottom row

// Glyphs the font draws as a mirrored component of another glyph.
struct Mirrored {
  uint32_t code;    // code page 437
  uint16_t source;  // the code point whose glyph is mirrored
  bool vertical;    // flipped top to bottom, else left to right
};
constexpr Mirrored MIRRORED[] = {
    {0x11, 0x25BA, false},  // left-pointing pointer from the right-pointing one
    {0xEF, 0x222A, true},   // intersection from union
};

[[noreturn]] void die(const std::string& msg) {
  std::fprintf(stderr, "gen_font_8x16: %s\n", msg.c_str());
  std::exit(1);
}

std::vector<uint8_t> read_file(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) die("cannot open " + path);
  std::vector<uint8_t> data;
  uint8_t buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) die("cannot read " + path);
  return data;
}

// The shades and block elements, and 127: patterns that must tile.
bool draw_geometric(uint32_t code, Glyph g) {
  for (int32_t i = 0; i < CELL_H; i++) {
    const int32_t top_row = CELL_H - 1 - i;  // counted from the top
    switch (code) {
      case 0x7F:
      case 0xDB: g[i] = 0xFF; break;                                  // full block
      case 0xB0: g[i] = top_row % 4 == 0 ? 0x88 : top_row % 4 == 2 ? 0x22 : 0x00; break;  // light shade
      case 0xB1: g[i] = top_row % 2 == 0 ? 0xAA : 0x55; break;      // medium shade
      case 0xB2: g[i] = top_row % 2 == 0 ? 0xDD : 0x77; break;      // dark shade
      case 0xDC: g[i] = i < CELL_H / 2 ? 0xFF : 0x00; break;        // lower half
      case 0xDD: g[i] = 0xF0; break;                                  // left half
      case 0xDE: g[i] = 0x0F; break;                                  // right half
      case 0xDF: g[i] = i >= CELL_H / 2 ? 0xFF : 0x00; break;       // upper half
      default: return false;
    }
  }
  return true;
}

// Rasterises the glyph of a code point oversampled and thresholds it into the
// cell.
void draw_outline(const TtfFont& font, uint32_t code_point, Glyph g) {
  const uint32_t glyph = ttf_cmap_lookup(&font, code_point);
  if (glyph == 0) return;
  const uint32_t advance = ttf_advance_width(&font, glyph);
  if (advance == 0) die("glyph without an advance width");
  static uint8_t samples[CELL_W * SS * CELL_H * SS];
  std::memset(samples, 0, sizeof samples);
  GlyphBitmap target{samples, CELL_W * SS, CELL_H * SS};
  // Scale: ADVANCE_PIXELS * SS pixels per advance, in 16.16.
  const fx scale = static_cast<fx>((static_cast<int64_t>(ADVANCE_PIXELS) * SS << 16) / advance);
  const int32_t rc = ttf_rasterize(&font, glyph, scale, 0, fx_from_int((CELL_H - BASELINE) * SS), 1, &target);
  if (rc != 0) {
    std::fprintf(stderr, "gen_font_8x16: U+%04X not rendered (%d), left blank\n", code_point, rc);
    return;
  }
  for (int32_t r = 0; r < CELL_H; r++) {
    uint8_t bits = 0;
    for (int32_t c = 0; c < CELL_W; c++) {
      int32_t covered = 0;
      for (int32_t y = 0; y < SS; y++)
        for (int32_t x = 0; x < SS; x++) covered += samples[(r * SS + y) * CELL_W * SS + c * SS + x];
      if (covered >= THRESHOLD) bits |= static_cast<uint8_t>(0x80u >> c);
    }
    g[CELL_H - 1 - r] = bits;
  }
}

// Mirrors a rendered cell: columns about the cell's centre (the advance's
// middle), or the rows that carry ink about their own middle.
void mirror(Glyph g, bool vertical) {
  if (!vertical) {
    for (int32_t i = 0; i < CELL_H; i++) {
      uint8_t r = 0;
      for (int32_t c = 0; c < CELL_W; c++)
        if (g[i] & (0x80u >> c)) r |= static_cast<uint8_t>(0x01u << c);
      g[i] = r;
    }
    return;
  }
  int32_t lo = 0, hi = CELL_H - 1;
  while (lo < CELL_H && g[lo] == 0) lo++;
  while (hi > lo && g[hi] == 0) hi--;
  for (; lo < hi; lo++, hi--) {
    const uint8_t t = g[lo];
    g[lo] = g[hi];
    g[hi] = t;
  }
}

void draw(const TtfFont& font, uint32_t code, Glyph g) {
  if (CP437[code] == 0) return;  // 0, 32 and 255 stay blank
  if (draw_geometric(code, g)) return;
  for (const Mirrored& m : MIRRORED) {
    if (m.code != code) continue;
    draw_outline(font, m.source, g);
    mirror(g, m.vertical);
    return;
  }
  draw_outline(font, CP437[code], g);
}

void write_unit(const std::string& out, const Glyph* glyphs) {
  const std::string tmp = out + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) die("cannot write " + tmp);
  std::fprintf(f,
               "// The built-in 8x16 bitmap font, generated by tools/gen_font_8x16 from\n"
               "// JetBrains Mono Regular (SIL Open Font License 1.1). Do not edit.\n"
               "#include \"drevalcore/display/fb.h\"\n\n"
               "constinit const uint8_t font_8x16[256][16] = {\n");
  for (uint32_t c = 0; c < 256; c++) {
    std::fprintf(f, "    {");
    for (int32_t i = 0; i < CELL_H; i++) std::fprintf(f, "0x%02X%s", glyphs[c][i], i + 1 < CELL_H ? ", " : "");
    std::fprintf(f, "},  // 0x%02X U+%04X\n", c, CP437[c]);
  }
  std::fprintf(f, "};\n");
  const bool failed = std::ferror(f) != 0;
  if (std::fclose(f) != 0 || failed) die("cannot write " + tmp);
  if (std::rename(tmp.c_str(), out.c_str()) != 0) die("cannot rename " + tmp);
}

}  // namespace

int main(int argc, char** argv) {
  std::string font_path, out;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    if (a == "--font" && i + 1 < argc) font_path = argv[++i];
    else if (a == "--out" && i + 1 < argc) out = argv[++i];
    else die("usage: gen_font_8x16 --font FONT.ttf --out FILE.cpp");
  }
  if (font_path.empty() || out.empty()) die("usage: gen_font_8x16 --font FONT.ttf --out FILE.cpp");

  const std::vector<uint8_t> data = read_file(font_path);
  TtfFont font{};
  const int32_t rc = ttf_parse_font(data.data(), data.size(), &font);
  if (rc != 0) die("cannot parse " + font_path + " (" + std::to_string(rc) + ")");
  if (!font.cmap_usable) die(font_path + " has no usable character map");

  static Glyph glyphs[256];
  std::memset(glyphs, 0, sizeof glyphs);
  for (uint32_t c = 0; c < 256; c++) draw(font, c, glyphs[c]);
  write_unit(out, glyphs);
  return 0;
}
