// The display words over a small host framebuffer: where they are registered,
// PLOT's colours and coordinate checks, FB-WIDTH and FB-HEIGHT, TTF-TEXT's
// failures, glyph placement and advance (checked against the renderer's own
// glyphs from the font capsule), its UTF-8 decoding, and SCROLL-BACK /
// SCROLL-FWD moving the screen terminal's view.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drevalcore/boot/boot_info.h"
#include "drevalcore/capsule/capsule.h"
#include "drevalcore/console/console.h"
#include "drevalcore/display/fb.h"
#include "drevalcore/display/ttf.h"
#include "drevalcore/display/vt100.h"
#include "fixtures/fresh_process.h"
#include "fixtures/vm_session.h"
#include "word_source/core/display_words.h"

namespace {

using vmtest::Result;
using vmtest::Session;

constexpr uint32_t W = 96, H = 64;  // 12 x 4 cells of 8 x 16
constexpr uint64_t TEXT_AT = 0x300000;  // free VM memory for test texts
// The pen's step at size 20 for the font's 600-unit advance: the scale is the
// Q48.16 quotient 20/1000 = 1310/65536, so 600 units come to 11.99 pixels and
// the step is 11 whole pixels.
constexpr int64_t STEP_20 = 11;
typedef std::set<std::pair<int64_t, int64_t>> Pixels;

// The renderer's own pixels for one glyph with its origin at (pen, baseline),
// cut to the screen: what TTF-TEXT must draw for that code point.
class Reference {
 public:
  Reference() : slots_(4) {
    EXPECT_EQ(ttf_load_font_capsule(capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(),
                                    capsule_get_arena(), "fonts:JetBrainsMono-Regular.ttf", &font_),
              0);
    ttf_cache_init(&cache_, slots_.data(), static_cast<uint32_t>(slots_.size()));
  }
  Pixels glyph(uint32_t cp, int64_t pen, int64_t baseline, int64_t size) {
    GlyphBitmap g{};
    EXPECT_EQ(ttf_cache_render(&cache_, &font_, cp, static_cast<uint32_t>(size), &g, nullptr), 0);
    Pixels out;
    for (int64_t i = 0; i < g.height; i++)
      for (int64_t j = 0; j < g.width; j++) {
        const int64_t x = pen + j - 8, y = baseline + i - size - 8;
        if (g.coverage[i * g.width + j] && x >= 0 && x < W && y >= 0 && y < H) out.insert({x, y});
      }
    return out;
  }
  uint32_t advance_units(uint32_t cp) { return ttf_advance_width(&font_, ttf_cmap_lookup(&font_, cp)); }

 private:
  TtfFont font_{};
  GlyphCache cache_{};
  std::vector<GlyphCacheSlot> slots_;
};

Pixels operator|(Pixels a, const Pixels& b) {
  a.insert(b.begin(), b.end());
  return a;
}

class DisplayScreen : public ::testing::Test {
 protected:
  std::vector<uint32_t> px;
  FramebufferInfo info{};
  Session s;

  void SetUp() override {
    console_set_screen_routing(0);  // error lines must not draw on the screen under test
    vt100_reset_for_tests();
    screen(0);
    register_framebuffer_words(s.vm());
  }
  void screen(uint32_t swap) {
    px.assign(static_cast<size_t>(W) * H, 0);
    info = FramebufferInfo{reinterpret_cast<uint64_t>(px.data()), px.size() * 4, W, H, W, 1};
    fb_init(&info, swap);
  }
  void clear() { std::fill(px.begin(), px.end(), 0); }
  uint32_t at(uint32_t x, uint32_t y) const { return px[static_cast<size_t>(y) * W + x]; }
  Pixels ink(uint32_t colour) const {
    Pixels out;
    for (uint32_t y = 0; y < H; y++)
      for (uint32_t x = 0; x < W; x++) {
        if (at(x, y) == 0) continue;
        EXPECT_EQ(at(x, y), colour) << x << "," << y;
        out.insert({x, y});
      }
    return out;
  }
  void put_text(const std::vector<uint8_t>& bytes, uint64_t addr = TEXT_AT) {
    for (size_t i = 0; i < bytes.size(); i++) vm_store_u8(s.vm(), addr + i, bytes[i]);
  }
  // Runs TTF-TEXT over n bytes at a, pen x, baseline y above the bottom, size 20, green.
  Result text(int64_t a, int64_t n, int64_t x, int64_t y = 20) {
    clear();
    s.clear_stacks();
    return s.run(std::to_string(a) + " " + std::to_string(n) + " " + std::to_string(x) + " " + std::to_string(y) +
                 " 20 65280 TTF-TEXT");
  }
};

TEST(DisplayWords, FramebufferWordsOnlyWhereRegistered) {
  Session s;
  for (const char* w : {"TTF-TEXT", "SCROLL-BACK", "SCROLL-FWD"}) EXPECT_NE(s.find(w), nullptr) << w;
  for (const char* w : {"PLOT", "FB-WIDTH", "FB-HEIGHT"}) EXPECT_EQ(s.find(w), nullptr) << w;
  EXPECT_TRUE(s.run("FB-WIDTH").error);
  register_framebuffer_words(s.vm());
  DictEntry* plot = s.find("PLOT");
  ASSERT_NE(plot, nullptr);
  ASSERT_NE(s.find("FB-WIDTH"), nullptr);
  ASSERT_NE(s.find("FB-HEIGHT"), nullptr);
  EXPECT_LT(plot->word_id, s.find("FB-WIDTH")->word_id);
  EXPECT_LT(s.find("FB-WIDTH")->word_id, s.find("FB-HEIGHT")->word_id);
}

TEST(DisplayWords, WithoutAFramebufferNothingIsDrawn) {
  fresh::run([] {
    Session s;
    register_framebuffer_words(s.vm());
    vm_store_u8(s.vm(), TEXT_AT, 'A');
    Result r = s.run("FB-WIDTH FB-HEIGHT 1 1 255 PLOT " + std::to_string(TEXT_AT) +
                     " 1 0 0 20 255 TTF-TEXT 1000000 SCROLL-BACK 5 SCROLL-FWD");
    EXPECT_FALSE(r.error) << r.output;  // the font loaded; there was just nowhere to draw
    EXPECT_EQ(r.stack, (std::vector<Cell>{0, 0}));
  });
}

TEST_F(DisplayScreen, PlotColoursOnePixelInsideTheScreen) {
  struct Row {
    const char* line;
    int64_t x, y;  // -1: nothing drawn
    uint32_t stored;
  } rows[] = {
      {"10 20 255 PLOT", 10, 20, 0x0000FF},
      {"0 63 -1 PLOT", 0, 63, 0xFFFFFF},  // the top byte is never stored
      {"95 0 1193046 PLOT", 95, 0, 0x123456},
      {"-1 0 255 PLOT", -1, -1, 0},
      {"96 0 255 PLOT", -1, -1, 0},
      {"0 64 255 PLOT", -1, -1, 0},
      // Coordinates outside the u32 range are off every screen, never wrapped onto it.
      {"4294967306 20 255 PLOT", -1, -1, 0},
      {"-4294967286 20 255 PLOT", -1, -1, 0},
      {"10 4294967316 255 PLOT", -1, -1, 0},
  };
  for (const Row& row : rows) {
    clear();
    Result r = s.run(row.line);
    EXPECT_FALSE(r.error) << row.line;
    EXPECT_TRUE(r.stack.empty()) << row.line;
    if (row.x < 0) {
      EXPECT_TRUE(ink(0).empty()) << row.line;
    } else {
      EXPECT_EQ(ink(row.stored), (Pixels{{row.x, row.y}})) << row.line;
    }
  }
  clear();
  Result r = s.run("1 2 PLOT");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("PLOT: Stack underflow"), std::string::npos) << r.output;
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 2}));
  EXPECT_TRUE(ink(0).empty());
  // With red and blue exchanged, blue is stored in the red byte.
  screen(1);
  s.clear_stacks();
  s.run("10 20 255 PLOT");
  EXPECT_EQ(at(10, 20), 0xFF0000u);
}

TEST_F(DisplayScreen, WidthAndHeight) {
  EXPECT_EQ(s.run("FB-WIDTH FB-HEIGHT").stack, (std::vector<Cell>{W, H}));
}

TEST_F(DisplayScreen, TextFailures) {
  struct Row {
    const char* line;
    const char* message;
    std::vector<Cell> stack;
  } rows[] = {
      {"1 2 3 4 5 TTF-TEXT", "TTF-TEXT: Stack underflow", {1, 2, 3, 4, 5}},
      {"7 0 1 0 0 0 255 TTF-TEXT", "TTF-TEXT: size out of range", {7}},
      {"7 0 1 0 0 65 255 TTF-TEXT", "TTF-TEXT: size out of range", {7}},
      {"7 0 1 0 0 -20 255 TTF-TEXT", "TTF-TEXT: size out of range", {7}},
      {"7 0 1 0 0 1 255 TTF-TEXT", nullptr, {7}},
      {"7 0 1 0 0 64 255 TTF-TEXT", nullptr, {7}},
  };
  for (const Row& row : rows) {
    s.clear_stacks();
    Result r = s.run(row.line);
    EXPECT_EQ(r.error, row.message != nullptr) << row.line << "\n" << r.output;
    if (row.message) {
      EXPECT_NE(r.output.find(row.message), std::string::npos) << r.output;
    }
    EXPECT_EQ(r.stack, row.stack) << row.line;
  }
}

TEST_F(DisplayScreen, TextSitsOnThePenAndBaselineAndAdvances) {
  Reference ref;
  put_text({'A', 'A'});
  ASSERT_FALSE(text(TEXT_AT, 1, 5).error);
  const Pixels one = ink(0x00FF00);
  EXPECT_EQ(one, ref.glyph('A', 5, H - 20, 20));
  ASSERT_FALSE(one.empty());
  int64_t lowest = 0, leftmost = W;
  for (const auto& p : one) {
    lowest = std::max(lowest, p.second);
    leftmost = std::min(leftmost, p.first);
  }
  EXPECT_EQ(lowest, H - 20 - 1) << "'A' stands on the baseline, 20 rows above the bottom";
  EXPECT_GE(leftmost, 5) << "and starts at the pen";
  EXPECT_LT(leftmost, 8);
  // The second glyph follows one whole-pixel advance on.
  ASSERT_EQ(ref.advance_units('A'), 600u);
  text(TEXT_AT, 2, 5);
  EXPECT_EQ(ink(0x00FF00), one | ref.glyph('A', 5 + STEP_20, H - 20, 20));
  // Cut at the edges, never wrapped.
  for (int64_t x : {-7, 90}) {
    text(TEXT_AT, 2, x);
    EXPECT_EQ(ink(0x00FF00), ref.glyph('A', x, H - 20, 20) | ref.glyph('A', x + STEP_20, H - 20, 20)) << x;
  }
  for (int64_t y : {-10, 70}) {
    text(TEXT_AT, 1, 5, y);
    EXPECT_EQ(ink(0x00FF00), ref.glyph('A', 5, H - y, 20)) << y;
  }
  // Far away and beyond the u32 range: nothing, and no error.
  for (int64_t x : {INT64_MIN, INT64_MAX, int64_t{4294967296} + 5}) {
    Result r = text(TEXT_AT, 2, x);
    EXPECT_FALSE(r.error);
    EXPECT_TRUE(ink(0).empty()) << x;
  }
  for (int64_t y : {INT64_MIN, INT64_MAX}) {
    EXPECT_FALSE(text(TEXT_AT, 2, 5, y).error);
    EXPECT_TRUE(ink(0).empty()) << y;
  }
}

TEST_F(DisplayScreen, TextBytesBecomeGlyphs) {
  Reference ref;
  const int64_t base = H - 20;
  ASSERT_EQ(ref.advance_units(0xFFFD), 600u);
  put_text({0xC3, 0xA9, 0x80, 0xE2, 0x82});
  text(TEXT_AT, 2, 5);
  EXPECT_EQ(ink(0x00FF00), ref.glyph(0xE9, 5, base, 20)) << "C3 A9 is one glyph, U+00E9";
  text(TEXT_AT + 2, 1, 5);
  const Pixels replacement = ink(0x00FF00);
  EXPECT_EQ(replacement, ref.glyph(0xFFFD, 5, base, 20)) << "a lone 80";
  EXPECT_NE(replacement, ref.glyph(0xE9, 5, base, 20));
  text(TEXT_AT + 3, 2, 5);
  EXPECT_EQ(ink(0x00FF00), replacement | ref.glyph(0xFFFD, 5 + STEP_20, base, 20)) << "E2 82 with two bytes left";
  // Outside VM memory: a single replacement glyph, however long the text.
  for (int64_t a : {int64_t{VM_MEMORY_SIZE}, int64_t{-1}}) {
    EXPECT_FALSE(text(a, 5, 5).error);
    EXPECT_EQ(ink(0x00FF00), replacement) << a;
  }
  for (int64_t n : {int64_t{0}, int64_t{-3}, INT64_MIN}) {
    EXPECT_FALSE(text(TEXT_AT, n, 5).error);
    EXPECT_TRUE(ink(0).empty()) << n;
  }
}

TEST(Utf8Decode, LaxButBounded) {
  Session s;
  struct Row {
    std::vector<uint8_t> bytes;
    int64_t count;
    std::vector<std::pair<uint32_t, uint64_t>> decoded;  // code point, bytes stepped over
  } rows[] = {
      {{'A'}, 1, {{0x41, 1}}},
      {{0xC3, 0xA9}, 2, {{0xE9, 2}}},
      {{0xE2, 0x82, 0xAC}, 3, {{0x20AC, 3}}},
      {{0xF0, 0x9F, 0x98, 0x80}, 4, {{0x1F600, 4}}},
      {{0x80}, 1, {{0xFFFD, 1}}},
      {{0xF8, 0xFF}, 2, {{0xFFFD, 1}, {0xFFFD, 1}}},
      {{0xE2, 0x82}, 2, {{0xFFFD, 1}, {0xFFFD, 1}}},
      {{0xE2, 0x82, 0xAC}, 2, {{0xFFFD, 1}, {0xFFFD, 1}}},  // the third byte is past the count
      {{0xC1, 0x81}, 2, {{0x41, 2}}},                       // overlong, accepted
      {{0xC3, 0x41}, 2, {{0xC1, 2}}},                       // continuation not checked
  };
  for (const Row& row : rows) {
    for (size_t i = 0; i < row.bytes.size(); i++) vm_store_u8(s.vm(), TEXT_AT + i, row.bytes[i]);
    uint64_t addr = TEXT_AT;
    int64_t count = row.count;
    std::vector<std::pair<uint32_t, uint64_t>> got;
    while (count >= 1 && got.size() < 10) {
      const uint64_t before = addr;
      const uint32_t cp = utf8_decode(s.vm(), &addr, &count);
      got.push_back({cp, addr - before});
    }
    EXPECT_EQ(got, row.decoded) << row.bytes.size() << " bytes, first " << int(row.bytes[0]);
    EXPECT_EQ(count, 0);
  }
  // A sequence running out of VM memory steps one byte; then the address is
  // outside and the count drops to 0.
  vm_store_u8(s.vm(), VM_MEMORY_SIZE - 1, 0xE2);
  uint64_t addr = VM_MEMORY_SIZE - 1;
  int64_t count = 3;
  EXPECT_EQ(utf8_decode(s.vm(), &addr, &count), 0xFFFDu);
  EXPECT_EQ(addr, VM_MEMORY_SIZE);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(utf8_decode(s.vm(), &addr, &count), 0xFFFDu);
  EXPECT_EQ(addr, VM_MEMORY_SIZE);
  EXPECT_EQ(count, 0);
  for (int64_t c : {int64_t{0}, int64_t{-5}}) {
    addr = TEXT_AT;
    count = c;
    EXPECT_EQ(utf8_decode(s.vm(), &addr, &count), 0xFFFDu);
    EXPECT_EQ(addr, TEXT_AT);
    EXPECT_EQ(count, 0);
  }
  EXPECT_FALSE(s.vm()->error);
}

class DisplayScroll : public DisplayScreen {
 protected:
  void SetUp() override {
    DisplayScreen::SetUp();
    vt100_boot_init();
    // Line k carries one '#' in column k; the screen keeps the last 4 rows.
    for (int k = 0; k < 10; k++) {
      const std::string line = std::string(static_cast<size_t>(k), ' ') + "#\r\n";
      for (char c : line) vt100_putc(static_cast<uint8_t>(c));
    }
    ASSERT_EQ(vt100_state_for_tests()->ring_count, 7u);
  }
  uint32_t view() const { return vt100_state_for_tests()->view_offset; }
  // The cell columns of the top text row that show any ink.
  std::vector<uint32_t> top_row_ink() const {
    std::vector<uint32_t> cols;
    for (uint32_t c = 0; c < W / 8; c++) {
      bool any = false;
      for (uint32_t y = 0; y < 16; y++)
        for (uint32_t x = c * 8; x < c * 8 + 8; x++) any = any || at(x, y) != 0;
      if (any) cols.push_back(c);
    }
    return cols;
  }
};

TEST_F(DisplayScroll, ScrollBackAndForward) {
  const std::vector<uint32_t> live = px;
  EXPECT_EQ(top_row_ink(), std::vector<uint32_t>{7});
  s.run("-5 SCROLL-BACK");
  EXPECT_EQ(view(), 0u);
  EXPECT_EQ(px, live) << "a negative count moves nothing";
  s.run("1000000 SCROLL-BACK");
  EXPECT_EQ(view(), 7u);
  EXPECT_EQ(top_row_ink(), std::vector<uint32_t>{0}) << "the oldest history line is at the top";
  s.run("-1 SCROLL-FWD");
  EXPECT_EQ(view(), 7u);
  s.run("2 SCROLL-FWD");
  EXPECT_EQ(view(), 5u);
  EXPECT_EQ(top_row_ink(), std::vector<uint32_t>{2});
  s.run("1000000 SCROLL-FWD");
  EXPECT_EQ(view(), 0u);
  EXPECT_EQ(px, live);
  // A count beyond the u32 range is the largest count, not its low 32 bits.
  s.run("4294967296 SCROLL-BACK");
  EXPECT_EQ(view(), 7u);
  s.run("4294967297 SCROLL-FWD");
  EXPECT_EQ(view(), 0u);
  // An empty stack is vm_pop's underflow and nothing else.
  Result r = s.run("SCROLL-BACK");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("Stack underflow"), std::string::npos) << r.output;
  EXPECT_EQ(view(), 0u);
}

}  // namespace
