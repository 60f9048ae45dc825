// TrueType renderer: the real JetBrains Mono Regular font from the capsule
// image (metrics, cmap choice, 'A' at the terminal's size, the terminal's
// whole repertoire), the glyph cache's hit and round-robin rules, and every
// error code on truncated and hand-built fonts.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/display/ttf.h"
#include "fixtures/ttf_font_builder.h"

namespace {

using namespace ttftest;

constexpr const char FONT_NAME[] = "fonts:JetBrainsMono-Regular.ttf";

const CapsuleDescriptor* font_capsule() {
  return capsule_find_by_name(capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(), FONT_NAME);
}

int32_t load_real(TtfFont* f) {
  return ttf_load_font_capsule(capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(),
                               capsule_get_arena(), FONT_NAME, f);
}

struct Extent {
  int top = -1, bottom = -1, left = 1000, right = -1;
  bool only_0_and_255 = true;
};
Extent extent(const GlyphBitmap& b) {
  Extent e;
  for (int y = 0; y < b.height; y++)
    for (int x = 0; x < b.width; x++) {
      uint8_t v = b.coverage[y * b.width + x];
      if (v != 0 && v != 255) e.only_0_and_255 = false;
      if (!v) continue;
      if (e.top < 0) e.top = y;
      e.bottom = y;
      e.left = std::min(e.left, x);
      e.right = std::max(e.right, x);
    }
  return e;
}

TEST(TtfRealFont, ParsesWithTheExpectedMetricsAndCmap) {
  TtfFont f{};
  ASSERT_EQ(load_real(&f), 0);
  EXPECT_EQ(f.units_per_em, 1000);
  EXPECT_EQ(f.index_to_loc_format, 0);
  EXPECT_EQ(f.num_glyphs, 1359);
  EXPECT_EQ(f.num_hmetrics, 1359);
  EXPECT_EQ(f.data, capsule_payload(font_capsule(), capsule_get_arena()));
  ASSERT_EQ(f.cmap_usable, 1);
  // The chosen subtable is the one of the (3, 1) record, read here from the cmap directly.
  const uint8_t* d = f.data;
  auto u16 = [&](uint64_t o) { return static_cast<uint32_t>((d[o] << 8) | d[o + 1]); };
  auto u32 = [&](uint64_t o) { return (u16(o) << 16) | u16(o + 2); };
  uint64_t cmap = 0;
  for (uint32_t i = 0; i < u16(4); i++)
    if (u32(12 + 16 * i) == 0x636D6170) cmap = u32(12 + 16 * i + 8);
  ASSERT_NE(cmap, 0u);
  uint64_t want = 0;
  for (uint32_t i = 0; i < u16(cmap + 2); i++) {
    uint64_t r = cmap + 4 + 8 * i;
    if (u16(r) == 3 && u16(r + 2) == 1) want = cmap + u32(r + 4);
  }
  EXPECT_EQ(static_cast<uint64_t>(f.cmap_subtable), want);

  EXPECT_EQ(ttf_cmap_lookup(&f, 'A'), 1u);
  EXPECT_EQ(ttf_advance_width(&f, 1), 600u);
  EXPECT_EQ(ttf_advance_width(&f, 1) * 20 / f.units_per_em, 12u);  // the terminal's 12-pixel cell
  EXPECT_EQ(ttf_cmap_lookup(&f, 0x10000), 0u);
  EXPECT_EQ(ttf_advance_width(&f, 60000), ttf_advance_width(&f, f.num_hmetrics - 1));
}

TEST(TtfRealFont, CapsuleLoadFailures) {
  TtfFont f{};
  const CapsuleDirectory* dir = capsule_get_directory();
  const CapsuleDescriptor* d = capsule_get_descriptors();
  const CapsuleName* n = capsule_get_names();
  const uint8_t* a = capsule_get_arena();
  EXPECT_EQ(ttf_load_font_capsule(dir, d, n, a, "fonts:Missing.ttf", &f), TTF_ERR_MISSING);
  EXPECT_EQ(ttf_load_font_capsule(dir, d, n, a, "fonts:jetbrainsmono-regular.ttf", &f), TTF_ERR_MISSING);
  EXPECT_EQ(ttf_load_font_capsule(nullptr, d, n, a, FONT_NAME, &f), TTF_ERR_MALFORMED);
  EXPECT_EQ(ttf_load_font_capsule(dir, d, n, a, FONT_NAME, nullptr), TTF_ERR_MALFORMED);
  // A damaged payload fails validation before any parsing.
  std::vector<uint8_t> copy(a, a + dir->arena_size);
  const CapsuleDescriptor* fd = font_capsule();
  ASSERT_NE(fd, nullptr);
  copy[fd->payload_offset + 1000] ^= 0x40;
  EXPECT_EQ(ttf_load_font_capsule(dir, d, n, copy.data(), FONT_NAME, &f), TTF_ERR_MALFORMED);
}

TEST(TtfRealFont, LetterAAtTwentyPixelsSitsOnTheBaseline) {
  TtfFont f{};
  ASSERT_EQ(load_real(&f), 0);
  std::vector<GlyphCacheSlot> slots(4);
  GlyphCache c;
  ttf_cache_init(&c, slots.data(), 4);
  GlyphBitmap b{};
  int32_t hit = -1;
  ASSERT_EQ(ttf_cache_render(&c, &f, 'A', 20, &b, &hit), 0);
  EXPECT_EQ(hit, 0);
  ASSERT_EQ(b.width, 80);
  ASSERT_EQ(b.height, 80);
  Extent e = extent(b);
  EXPECT_TRUE(e.only_0_and_255);
  EXPECT_EQ(e.bottom, 27) << "baseline at row 28: the last row sampled above it";
  EXPECT_GE(e.top, 28 - 16);
  EXPECT_LE(e.top, 28 - 12);  // a capital is about 0.73 em tall
  EXPECT_GE(e.left, 8);
  EXPECT_LT(e.right, 8 + 12);
  // Two feet on the bottom row, one bar across the middle.
  auto runs = [&](int y) {
    int n = 0;
    for (int x = 0; x < 80; x++) n += b.coverage[y * 80 + x] && (x == 0 || !b.coverage[y * 80 + x - 1]);
    return n;
  };
  EXPECT_EQ(runs(e.bottom), 2);
  EXPECT_EQ(runs(e.top), 1);
  int bars = 0;
  for (int y = e.top; y <= e.bottom; y++) bars += runs(y) == 1 && y > e.top + 3;
  EXPECT_GE(bars, 1);

  ASSERT_EQ(ttf_cache_render(&c, &f, ' ', 20, &b, &hit), 0);
  EXPECT_EQ(extent(b).bottom, -1) << "space is empty";

  // At the largest size the baseline moves to row 72.
  ASSERT_EQ(ttf_cache_render(&c, &f, 'A', 64, &b, &hit), 0);
  EXPECT_EQ(extent(b).bottom, 71);
  EXPECT_EQ(ttf_cache_render(&c, &f, 'A', 65, &b, &hit), TTF_ERR_UNSUPPORTED);
}

// Every byte the terminal prints renders without error, except DEL: this font
// draws DEL (and the control codes) as a scaled compound, which the renderer
// refuses, so the terminal leaves that cell blank.
TEST(TtfRealFont, TerminalRepertoireRenders) {
  TtfFont f{};
  ASSERT_EQ(load_real(&f), 0);
  std::vector<GlyphCacheSlot> slots(1);
  GlyphCache c;
  ttf_cache_init(&c, slots.data(), 1);
  for (uint32_t cp = 32; cp < 256; cp++) {
    GlyphBitmap b{};
    int32_t rc = ttf_cache_render(&c, &f, cp, 20, &b, nullptr);
    if (cp == 127) {
      EXPECT_EQ(rc, TTF_ERR_UNSUPPORTED);
      EXPECT_EQ(slots[0].valid, 0);
      continue;
    }
    ASSERT_EQ(rc, 0) << cp;
    if ((cp > 0x20 && cp < 0x7F) || (cp > 0xA0 && cp != 0xAD)) {
      EXPECT_GE(extent(b).bottom, 0) << cp;
    }
  }
}

TEST(TtfCache, HitsAndRoundRobinReplacement) {
  TtfFont f{};
  ASSERT_EQ(load_real(&f), 0);
  std::vector<GlyphCacheSlot> slots(3);
  GlyphCache c;
  ttf_cache_init(&c, slots.data(), 3);
  GlyphBitmap b1{}, b2{};
  int32_t hit = -1;
  ASSERT_EQ(ttf_cache_render(&c, &f, 'a', 20, &b1, &hit), 0);
  EXPECT_EQ(hit, 0);
  ASSERT_EQ(ttf_cache_render(&c, &f, 'a', 20, &b2, &hit), 0);
  EXPECT_EQ(hit, 1);
  EXPECT_EQ(b1.coverage, b2.coverage);
  EXPECT_EQ(slots[0].hits, 1);
  // A different size or font is a different entry.
  ASSERT_EQ(ttf_cache_render(&c, &f, 'a', 21, &b2, &hit), 0);
  EXPECT_EQ(hit, 0);
  EXPECT_EQ(b2.coverage, slots[1].coverage);
  TtfFont g = f;
  ASSERT_EQ(ttf_cache_render(&c, &g, 'a', 20, &b2, &hit), 0);
  EXPECT_EQ(b2.coverage, slots[2].coverage);
  // All valid now: misses replace slots 0, 1, 2, 0 in turn, however often slot 0 was hit.
  for (int i = 0; i < 5; i++) ASSERT_EQ(ttf_cache_render(&c, &f, 'a', 20, &b2, &hit), 0);
  const uint32_t next[] = {'b', 'c', 'd', 'e'};
  const int slot_of[] = {0, 1, 2, 0};
  for (int i = 0; i < 4; i++) {
    ASSERT_EQ(ttf_cache_render(&c, &f, next[i], 20, &b2, &hit), 0);
    EXPECT_EQ(hit, 0);
    EXPECT_EQ(b2.coverage, slots[slot_of[i]].coverage) << i;
    EXPECT_EQ(slots[slot_of[i]].code_point, next[i]);
    EXPECT_EQ(slots[slot_of[i]].hits, 0);
  }
  EXPECT_EQ(ttf_cache_render(nullptr, &f, 'a', 20, &b2, &hit), TTF_ERR_MALFORMED);
  EXPECT_EQ(ttf_cache_render(&c, &f, 'a', 20, nullptr, &hit), TTF_ERR_MALFORMED);
}

// ---- Hand-built fonts -------------------------------------------------------

TtfFont parsed(Bytes&&) = delete;  // the font must outlive the record
TtfFont parsed(const Bytes& bytes) {
  TtfFont f{};
  EXPECT_EQ(ttf_parse_font(bytes.data(), bytes.size(), &f), 0);
  return f;
}

Font two_glyphs() {
  Font f;
  f.glyphs = {Bytes{}, simple_glyph({rect(100, 0, 900, 800)})};
  return f;
}

TEST(TtfParse, ErrorCodes) {
  Bytes good = two_glyphs().build();
  TtfFont f{};
  EXPECT_EQ(ttf_parse_font(good.data(), good.size(), &f), 0);
  EXPECT_EQ(ttf_parse_font(good.data(), 11, &f), TTF_ERR_ARG);
  EXPECT_EQ(ttf_parse_font(nullptr, good.size(), &f), TTF_ERR_ARG);
  EXPECT_EQ(ttf_parse_font(good.data(), good.size(), nullptr), TTF_ERR_ARG);
  Bytes otto = good;
  otto[0] = 'O';
  EXPECT_EQ(ttf_parse_font(otto.data(), otto.size(), &f), TTF_ERR_ARG);
  Bytes tru = good;
  std::memcpy(tru.data(), "true", 4);
  EXPECT_EQ(ttf_parse_font(tru.data(), tru.size(), &f), 0);
  // The directory runs past the end.
  EXPECT_EQ(ttf_parse_font(good.data(), 12 + 16 * 3, &f), TTF_ERR_BOUNDS);

  struct Case {
    const char* what;
    void (*edit)(Font&);
    int32_t expected;
  } cases[] = {
      {"no hhea", [](Font& x) { x.omit["hhea"] = true; }, TTF_ERR_MISSING},
      {"no head", [](Font& x) { x.omit["head"] = true; }, TTF_ERR_MISSING},
      {"no glyf", [](Font& x) { x.omit["glyf"] = true; }, TTF_ERR_MISSING},
      {"short head", [](Font& x) { x.overrides["head"] = Bytes(53, 0); }, TTF_ERR_MALFORMED},
      {"loc format 2", [](Font& x) { x.loc_format = 2; }, TTF_ERR_MALFORMED},
      {"short maxp", [](Font& x) { x.overrides["maxp"] = Bytes(5, 0); }, TTF_ERR_MALFORMED},
      {"short loca", [](Font& x) { x.overrides["loca"] = Bytes(8, 0); }, TTF_ERR_MALFORMED},
      {"short hhea", [](Font& x) { x.overrides["hhea"] = Bytes(35, 0); }, TTF_ERR_MALFORMED},
      {"no long metrics", [](Font& x) { x.advances.clear(); }, TTF_ERR_MALFORMED},
      {"no cmap", [](Font& x) { x.omit["cmap"] = true; }, 0},
  };
  for (const Case& c : cases) {
    Font x = two_glyphs();
    c.edit(x);
    Bytes b = x.build();
    EXPECT_EQ(ttf_parse_font(b.data(), b.size(), &f), c.expected) << c.what;
  }

  // Tables whose directory lengths run past the data.
  for (const char* t : {"loca", "glyf"}) {
    Bytes b = good;
    size_t e = dir_entry(b, t);
    put16(b, e + 12, 0x7FFF);
    put16(b, e + 14, 0xFFF0);
    EXPECT_EQ(ttf_parse_font(b.data(), b.size(), &f), t == std::string("loca") ? 0 : TTF_ERR_BOUNDS) << t;
  }
  Bytes far = good;
  size_t e = dir_entry(far, "loca");
  put16(far, e + 8, 0x00FF);  // loca's offset far outside the data
  EXPECT_EQ(ttf_parse_font(far.data(), far.size(), &f), TTF_ERR_BOUNDS);
  // Every truncation of a good font fails cleanly or parses; none reads past the end.
  for (size_t n = 0; n < good.size(); n++) {
    Bytes cut(good.begin(), good.begin() + static_cast<long>(n));
    TtfFont g{};
    int32_t rc = ttf_parse_font(cut.data(), cut.size(), &g);
    EXPECT_LE(rc, 0);
    if (rc == 0) {
      GlyphHeader h;
      ttf_glyph_header(&g, 1, &h);
    }
  }
}

TEST(TtfParse, CmapChoiceAndLookup) {
  Bytes sub31 = cmap_format4({{65, 66, static_cast<uint16_t>(1 - 65), {}}});
  Bytes sub03 = cmap_format4({{65, 66, static_cast<uint16_t>(2 - 65), {}}});
  Bytes fmt6 = {0, 6, 0, 10, 0, 0, 0, 65, 0, 1, 0, 1};
  for (bool reversed : {false, true}) {
    Font x = two_glyphs();
    x.glyphs.push_back(simple_glyph({rect(0, 0, 10, 10)}));
    std::vector<CmapRecord> recs = {{0, 3, sub03}, {3, 1, sub31}};
    if (reversed) std::swap(recs[0], recs[1]);
    x.cmap = cmap_table(recs);
    Bytes fb = x.build();
    TtfFont f = parsed(fb);
    EXPECT_EQ(ttf_cmap_lookup(&f, 'A'), 1u) << "(3, 1) wins whatever the order";
  }
  {
    Font x = two_glyphs();
    x.cmap = cmap_table({{3, 0, sub31}, {0, 3, sub03}});
    Bytes fb = x.build();
    TtfFont f = parsed(fb);
    EXPECT_EQ(ttf_cmap_lookup(&f, 'A'), 2u) << "platform 0 beats (3, 0)";
  }
  {
    Font x = two_glyphs();
    x.cmap = cmap_table({{3, 1, fmt6}});
    Bytes fb = x.build();
    TtfFont f = parsed(fb);
    EXPECT_EQ(f.cmap_usable, 0);
    EXPECT_EQ(ttf_cmap_lookup(&f, 'A'), 0u);
  }
  {
    // idRangeOffset: 'a'..'c' through a glyph array whose middle entry is 0.
    Font x = two_glyphs();
    x.cmap = cmap_table({{3, 1, cmap_format4({{97, 99, 10, {5, 0, 7}}, {200, 210, 0, {}}})}});
    Bytes fb = x.build();
    TtfFont f = parsed(fb);
    EXPECT_EQ(ttf_cmap_lookup(&f, 'a'), 15u);
    EXPECT_EQ(ttf_cmap_lookup(&f, 'b'), 0u);
    EXPECT_EQ(ttf_cmap_lookup(&f, 'c'), 17u);
    EXPECT_EQ(ttf_cmap_lookup(&f, 'd'), 0u) << "below the next segment's start";
    EXPECT_EQ(ttf_cmap_lookup(&f, 205), 205u);
    EXPECT_EQ(ttf_cmap_lookup(&f, 0x10000), 0u);
    EXPECT_EQ(ttf_cmap_lookup(&f, 0x10041), 0u);
  }
}

TEST(TtfParse, AdvanceWidthUsesTheLastLongMetric) {
  Font x = two_glyphs();
  x.glyphs.push_back(simple_glyph({rect(0, 0, 10, 10)}));
  x.advances = {300, 450};
  Bytes fb = x.build();
    TtfFont f = parsed(fb);
  EXPECT_EQ(ttf_advance_width(&f, 0), 300u);
  EXPECT_EQ(ttf_advance_width(&f, 1), 450u);
  EXPECT_EQ(ttf_advance_width(&f, 2), 450u);
  EXPECT_EQ(ttf_advance_width(&f, 1000), 450u);
}

TEST(TtfGlyph, HeaderErrors) {
  Bytes b = two_glyphs().build();
  TtfFont f = parsed(b);
  GlyphHeader h;
  EXPECT_EQ(ttf_glyph_header(&f, 0, &h), 0);
  EXPECT_EQ(h.length, 0);
  EXPECT_EQ(ttf_glyph_header(&f, 1, &h), 0);
  EXPECT_EQ(h.num_contours, 1);
  EXPECT_EQ(ttf_glyph_header(&f, 2, &h), TTF_ERR_GLYPH_INDEX);
  EXPECT_EQ(ttf_glyph_header(&f, 1, nullptr), TTF_ERR_MALFORMED);
  EXPECT_EQ(ttf_glyph_header(nullptr, 1, &h), TTF_ERR_MALFORMED);
  // Long loca offsets: glyph 1 starts at loca + 4 and ends at loca + 8.
  const size_t e = dir_entry(b, "loca");
  const size_t loca = (static_cast<size_t>(b[e + 8]) << 24) | (b[e + 9] << 16) | (b[e + 10] << 8) | b[e + 11];
  auto set32 = [](Bytes& x, size_t at, uint32_t v) {
    put16(x, at, v >> 16);
    put16(x, at + 2, v & 0xFFFF);
  };
  Bytes back = b;
  set32(back, loca + 4, 0x100);  // past glyph 1's end
  f = parsed(back);
  EXPECT_EQ(ttf_glyph_header(&f, 1, &h), TTF_ERR_MALFORMED);
  Bytes out = b;
  set32(out, loca + 4, 0x7FFF0000);
  set32(out, loca + 8, 0x7FFF0010);
  f = parsed(out);
  EXPECT_EQ(ttf_glyph_header(&f, 1, &h), TTF_ERR_BOUNDS);
}

GlyphOutline make_outline(std::vector<OutlinePoint>& pts, std::vector<uint16_t>& ends) {
  return GlyphOutline{pts.data(), static_cast<uint32_t>(pts.size()), 0, ends.data(),
                      static_cast<uint32_t>(ends.size()), 0};
}

int32_t outline_rc(const Font& x, uint32_t glyph, uint32_t cap_points = 512, uint32_t cap_contours = 512) {
  Bytes b = x.build();
  TtfFont f = parsed(b);
  std::vector<OutlinePoint> pts(cap_points);
  std::vector<uint16_t> ends(cap_contours);
  GlyphOutline o = make_outline(pts, ends);
  return ttf_glyph_outline(&f, glyph, &o);
}

TEST(TtfGlyph, SimpleGlyphLimits) {
  Font x;
  Contour big;
  for (int i = 0; i < 513; i++) big.push_back({i, i % 7, true});
  Contour max512(big.begin(), big.begin() + 512);
  std::vector<Contour> many(513, Contour{{0, 0, true}});
  std::vector<Contour> seventeen(17, Contour{{0, 0, true}, {5, 0, true}, {0, 5, true}});
  x.glyphs = {Bytes{}, simple_glyph({big}), simple_glyph({max512}), simple_glyph(many), simple_glyph(seventeen)};
  EXPECT_EQ(outline_rc(x, 1), TTF_ERR_POINTS);
  EXPECT_EQ(outline_rc(x, 2), 0);
  EXPECT_EQ(outline_rc(x, 2, 511), TTF_ERR_POINTS) << "outline capacity";
  EXPECT_EQ(outline_rc(x, 3), TTF_ERR_CONTOURS);
  EXPECT_EQ(outline_rc(x, 4, 512, 16), TTF_ERR_CONTOURS) << "outline contour capacity";

  // Zero contours with data.
  Bytes zero = simple_glyph({rect(0, 0, 1, 1)});
  put16(zero, 0, 0);
  // A flag repeat that runs past the point count.
  Bytes repeat = simple_glyph({rect(0, 0, 10, 10)});
  // Layout: 10 header, 2 end point, 2 instruction length, then 4 flags.
  repeat[14] = 0x01 | 0x08;
  repeat[15] = 4;
  // Contour ends that fall back.
  Bytes falling = simple_glyph({rect(0, 0, 10, 10), rect(20, 20, 30, 30)});
  put16(falling, 10, 8);  // the first contour would end past the second
  Bytes truncated = simple_glyph({rect(0, 0, 10, 10)});
  truncated.resize(20);
  Font y;
  y.glyphs = {Bytes{}, zero, repeat, falling, truncated};
  EXPECT_EQ(outline_rc(y, 1), TTF_ERR_CONTOURS);
  EXPECT_EQ(outline_rc(y, 2), TTF_ERR_POINTS);
  EXPECT_EQ(outline_rc(y, 3), TTF_ERR_POINTS);
  // The last glyph is the last thing in glyf but glyf is followed by other
  // tables; its coordinate reads stay inside the data, so cut the font itself.
  Bytes b = y.build();
  TtfFont f = parsed(b);
  GlyphHeader h;
  ASSERT_EQ(ttf_glyph_header(&f, 4, &h), 0);
  f.size = h.offset + 20;
  std::vector<OutlinePoint> pts(512);
  std::vector<uint16_t> ends(512);
  GlyphOutline o = make_outline(pts, ends);
  EXPECT_EQ(ttf_glyph_outline(&f, 4, &o), TTF_ERR_BOUNDS);
}

TEST(TtfGlyph, CompoundComponents) {
  Font x;
  x.glyphs = {
      Bytes{},
      simple_glyph({rect(0, 0, 100, 100)}),
      compound_glyph({{0x3, 1, 0, 0, {}}, {0x3, 1, 200, -50, {}}}),  // two offset copies
      compound_glyph({{0x3 | 0x08, 1, 0, 0, {0x2000}}}),             // half scale
      compound_glyph({{0x3 | 0x08, 1, 0, 0, {0x4000}}}),             // scale 1.0 is accepted
      compound_glyph({{0x1, 1, 0, 0, {}}}),                          // point matching
      compound_glyph({{0x3, 6, 0, 0, {}}}),                          // glyph 6 refers to itself
      compound_glyph({{0x2, 1, 5, -3, {}}}),                         // byte arguments
      compound_glyph({{0x3 | 0x80, 1, 0, 0, {0x4000, 0, 0x100, 0x4000}}}),
  };
  Bytes b = x.build();
  TtfFont f = parsed(b);
  std::vector<OutlinePoint> pts(64);
  std::vector<uint16_t> ends(8);
  GlyphOutline o = make_outline(pts, ends);
  ASSERT_EQ(ttf_glyph_outline(&f, 2, &o), 0);
  ASSERT_EQ(o.point_count, 8u);
  ASSERT_EQ(o.contour_count, 2u);
  EXPECT_EQ(o.contour_ends[0], 3);
  EXPECT_EQ(o.contour_ends[1], 7);
  EXPECT_EQ(o.points[5].x, fx_from_int(300));
  EXPECT_EQ(o.points[5].y, fx_from_int(-50));
  EXPECT_EQ(ttf_glyph_outline(&f, 3, &o), TTF_ERR_UNSUPPORTED);
  EXPECT_EQ(ttf_glyph_outline(&f, 4, &o), 0);
  EXPECT_EQ(ttf_glyph_outline(&f, 5, &o), TTF_ERR_UNSUPPORTED);
  EXPECT_EQ(ttf_glyph_outline(&f, 6, &o), TTF_ERR_NESTING);
  ASSERT_EQ(ttf_glyph_outline(&f, 7, &o), 0);
  EXPECT_EQ(o.points[0].x, fx_from_int(5));
  EXPECT_EQ(o.points[0].y, fx_from_int(-3));
  EXPECT_EQ(ttf_glyph_outline(&f, 8, &o), TTF_ERR_UNSUPPORTED);
}

// Components that fan out over empty glyphs would take for ever without the
// component budget.
TEST(TtfGlyph, FanOutOfComponentsIsBounded) {
  Font x;
  x.glyphs = {Bytes{}};
  std::vector<Component> parts(200, Component{0x3, 0, 0, 0, {}});
  for (uint16_t level = 1; level <= 8; level++) {
    for (Component& c : parts) c.glyph = static_cast<uint16_t>(level - 1);
    x.glyphs.push_back(compound_glyph(parts));
  }
  EXPECT_EQ(outline_rc(x, 8), TTF_ERR_NESTING);
  EXPECT_EQ(outline_rc(x, 1), 0) << "200 empty components are fine";
}

// Rasterising hand-built outlines into a bitmap of the test's own size.
struct Raster {
  std::vector<uint8_t> px;
  GlyphBitmap bmp;
  explicit Raster(int w, int h) : px(static_cast<size_t>(w * h), 0), bmp{px.data(), w, h} {}
  uint8_t at(int x, int y) const { return px[static_cast<size_t>(y * bmp.width + x)]; }
};

TEST(TtfRaster, FillsSquaresWithTheEvenOddRule) {
  Font x;
  x.units_per_em = 100;
  x.glyphs = {Bytes{}, simple_glyph({rect(10, 10, 90, 90), rect(30, 30, 70, 70)}), Bytes{}};
  Bytes b = x.build();
  TtfFont f = parsed(b);
  Raster r(100, 100);
  // Scale 1: one font unit per pixel; the baseline at row 100.
  ASSERT_EQ(ttf_rasterize(&f, 1, fx_from_int(1), 0, fx_from_int(100), 7, &r.bmp), 0);
  EXPECT_EQ(r.at(20, 50), 7);
  EXPECT_EQ(r.at(50, 50), 0) << "the inner square is a hole";
  EXPECT_EQ(r.at(5, 50), 0);
  EXPECT_EQ(r.at(10, 10), 7);
  EXPECT_EQ(r.at(89, 89), 7);
  EXPECT_EQ(r.at(90, 50), 0) << "spans end exclusive";
  EXPECT_EQ(r.at(50, 9), 0);
  EXPECT_EQ(r.at(50, 90), 0);
  Raster empty(10, 10);
  EXPECT_EQ(ttf_rasterize(&f, 2, fx_from_int(1), 0, 0, 7, &empty.bmp), 0);
  EXPECT_EQ(ttf_rasterize(&f, 1, fx_from_int(1), 0, 0, 7, nullptr), TTF_ERR_MALFORMED);
  GlyphBitmap nopix{nullptr, 10, 10};
  EXPECT_EQ(ttf_rasterize(&f, 1, fx_from_int(1), 0, 0, 7, &nopix), TTF_ERR_MALFORMED);
  // A glyph hanging out of the bitmap on every side is cut, never written outside.
  Raster small(40, 40);
  ASSERT_EQ(ttf_rasterize(&f, 1, fx_from_int(1), fx_from_int(-20), fx_from_int(80), 9, &small.bmp), 0);
  EXPECT_EQ(small.at(0, 20), 9);
  EXPECT_EQ(small.at(39, 5), 9);
  EXPECT_EQ(small.at(39, 39), 0) << "inside the hole";
}

TEST(TtfRaster, AllOffCurveContourStartsAndClosesAtAMidpoint) {
  Font x;
  x.glyphs = {Bytes{}, simple_glyph({{{0, 0, false}, {80, 0, false}, {80, 80, false}, {0, 80, false}}})};
  Bytes b = x.build();
  TtfFont f = parsed(b);
  Raster r(80, 80);
  ASSERT_EQ(ttf_rasterize(&f, 1, fx_from_int(1), 0, fx_from_int(80), 1, &r.bmp), 0);
  // Quadratics through the edge midpoints: a rounded shape touching the middle of every side.
  EXPECT_EQ(r.at(40, 40), 1);
  EXPECT_EQ(r.at(1, 40), 1);
  EXPECT_EQ(r.at(78, 40), 1);
  EXPECT_EQ(r.at(40, 1), 1);
  EXPECT_EQ(r.at(2, 2), 0);
  EXPECT_EQ(r.at(77, 77), 0);
  int filled = 0;
  for (uint8_t v : r.px) filled += v;
  EXPECT_GT(filled, 80 * 80 / 2);
  EXPECT_LT(filled, 80 * 80);
}

TEST(TtfRaster, RowUsesOnlyTheFirst64Crossings) {
  // A comb of 34 teeth: 68 crossings on the rows through the teeth, recorded
  // left to right.
  Contour comb = {{0, 0, true}};
  for (int t = 0; t < 34; t++) {
    int x0 = 2 * t;
    comb.push_back({x0, 10, true});
    comb.push_back({x0 + 1, 10, true});
    comb.push_back({x0 + 1, 0, true});
  }
  comb.push_back({68, 0, true});
  comb.push_back({68, -5, true});
  comb.push_back({0, -5, true});
  Font x;
  x.glyphs = {Bytes{}, simple_glyph({comb})};
  Bytes b = x.build();
  TtfFont f = parsed(b);
  Raster r(70, 20);
  ASSERT_EQ(ttf_rasterize(&f, 1, fx_from_int(1), 0, fx_from_int(12), 1, &r.bmp), 0);
  // Row 5 lies inside the teeth (font y 6.5); tooth t covers column 2t.
  EXPECT_EQ(r.at(0, 5), 1);
  EXPECT_EQ(r.at(62, 5), 1) << "tooth 31: crossings 63 and 64";
  EXPECT_EQ(r.at(64, 5), 0) << "tooth 32 lies beyond the 64th crossing";
  EXPECT_EQ(r.at(66, 5), 0);
  EXPECT_EQ(r.at(66, 14), 1) << "the base below the teeth is whole";
}

// Edges whose ends lie far outside the bitmap (here 128,000 pixels away) still
// cross each row exactly where the straight line does.
TEST(TtfRaster, FarOffPointsKeepExactCrossings) {
  Font x;
  x.glyphs = {Bytes{}, simple_glyph({{{-16000, -16000, true}, {16000, 16000, true}, {16000, -16000, true}}}),
              simple_glyph({{{16000, -16000, true}, {-16000, 16000, true}, {-16000, -16000, true}}})};
  Bytes b = x.build();
  TtfFont f = parsed(b);
  Raster right(80, 80), left(80, 80);
  // Right of the line x = y, and (mirrored, origin at column 80) left of x = -y.
  ASSERT_EQ(ttf_rasterize(&f, 1, fx_from_int(8), 0, fx_from_int(80), 1, &right.bmp), 0);
  ASSERT_EQ(ttf_rasterize(&f, 2, fx_from_int(8), fx_from_int(80), fx_from_int(80), 1, &left.bmp), 0);
  for (int j = 0; j < 80; j++) {
    int first = -1, filled = 0;
    for (int p = 0; p < 80; p++) {
      if (right.at(p, j) && first < 0) first = p;
      filled += left.at(p, j);
    }
    EXPECT_EQ(first, 79 - j) << "row " << j;
    EXPECT_EQ(right.at(79, j), 1) << "row " << j;
    EXPECT_EQ(filled, j) << "row " << j;
    if (j > 0) {
      EXPECT_EQ(left.at(j - 1, j), 1) << "row " << j;
    }
  }
}

TEST(TtfRaster, CapacityErrors) {
  // 300 points fit a glyph but not the rasteriser's 256-point outline.
  Contour many;
  for (int i = 0; i < 300; i++) many.push_back({i, (i % 2) * 10, true});
  // 256 off-curve points make 256 quadratics of 8 points: with the start point
  // one more than the 2048-point polyline holds.
  Contour curvy;
  for (int i = 0; i < 256; i++) curvy.push_back({i, (i % 2) * 10, false});
  Font x;
  x.glyphs = {Bytes{}, simple_glyph({many}), simple_glyph({curvy}),
              simple_glyph(std::vector<Contour>(17, rect(0, 0, 5, 5)))};
  Bytes b = x.build();
  TtfFont f = parsed(b);
  Raster r(20, 20);
  EXPECT_EQ(ttf_rasterize(&f, 1, fx_from_int(1), 0, 0, 1, &r.bmp), TTF_ERR_POINTS);
  EXPECT_EQ(ttf_rasterize(&f, 2, fx_from_int(1), 0, 0, 1, &r.bmp), TTF_ERR_POINTS);
  EXPECT_EQ(ttf_rasterize(&f, 3, fx_from_int(1), 0, 0, 1, &r.bmp), TTF_ERR_CONTOURS);
}

}  // namespace
