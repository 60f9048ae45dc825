// Framebuffer: a host buffer stands in for frame-buffer memory. Covers the
// state before and after fb_init, stride, scale, colour swap, clipping, glyph
// row order, scrolling, the test pattern and the built-in font's repertoire.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "drevalcore/boot/boot_info.h"
#include "drevalcore/display/fb.h"
#include "fixtures/fresh_process.h"

namespace {

constexpr uint32_t SENTINEL = 0xDEADBEEF;

struct Screen {
  std::vector<uint32_t> px;
  FramebufferInfo info{};
  Screen(uint32_t w, uint32_t h, uint32_t stride = 0, uint32_t swap = 0) {
    if (stride == 0) stride = w;
    px.assign(static_cast<size_t>(stride) * h, SENTINEL);
    info.base = reinterpret_cast<uint64_t>(px.data());
    info.size = px.size() * 4;
    info.width = w;
    info.height = h;
    info.pixels_per_scan_line = stride;
    fb_init(&info, swap);
  }
  uint32_t at(uint32_t x, uint32_t y) const { return px[static_cast<size_t>(y) * info.pixels_per_scan_line + x]; }
  size_t count(uint32_t v) const { return static_cast<size_t>(std::count(px.begin(), px.end(), v)); }
};

TEST(Framebuffer, NothingBeforeAUsableDescription) {
  fresh::run([] {
    EXPECT_EQ(fb_ready(), 0u);
    EXPECT_EQ(fb_width(), 0u);
    EXPECT_EQ(fb_height(), 0u);
    fb_put_pixel(0, 0, 0xFFFFFF);
    fb_fill_rect(0, 0, 10, 10, 0xFFFFFF);
    fb_draw_glyph(0, 0, 'A', 0xFFFFFF, 0);
    fb_scroll_up(1, 0);
    fb_test_pattern();
    std::vector<uint32_t> buf(64, SENTINEL);
    FramebufferInfo bad{reinterpret_cast<uint64_t>(buf.data()), 256, 8, 8, 8, 1};
    fb_init(nullptr, 0);
    FramebufferInfo b = bad;
    b.base = 0;
    fb_init(&b, 0);
    b = bad;
    b.width = 0;
    fb_init(&b, 0);
    b = bad;
    b.height = 0;
    fb_init(&b, 0);
    b = bad;
    b.pixels_per_scan_line = 7;  // shorter than the width
    fb_init(&b, 0);
    b = bad;
    b.size = 255;  // cannot hold 8 lines of 8 pixels
    fb_init(&b, 0);
    EXPECT_EQ(fb_ready(), 0u);
    EXPECT_EQ(fb_width(), 0u);
    fb_fill_rect(0, 0, 8, 8, 0x123456);
    EXPECT_EQ(std::count(buf.begin(), buf.end(), SENTINEL), 64);
    fb_init(&bad, 0);
    EXPECT_EQ(fb_ready(), 1u);
    EXPECT_EQ(fb_width(), 8u);
  });
}

TEST(Framebuffer, StrideWiderThanWidth) {
  Screen s(4, 3, 6);
  fb_fill_rect(0, 0, 100, 100, 0x0000FF);
  for (uint32_t y = 0; y < 3; y++) {
    for (uint32_t x = 0; x < 4; x++) EXPECT_EQ(s.at(x, y), 0x0000FFu);
    EXPECT_EQ(s.at(4, y), SENTINEL);
    EXPECT_EQ(s.at(5, y), SENTINEL);
  }
  fb_put_pixel(3, 2, 0x111111);
  EXPECT_EQ(s.px[2 * 6 + 3], 0x111111u);
}

TEST(Framebuffer, ScaleFollowsWidth) {
  std::vector<uint32_t> dummy(1);
  struct {
    uint32_t width, cell_w, cell_h;
  } cases[] = {{3840, 32, 64}, {4000, 32, 64}, {2560, 16, 32}, {3839, 16, 32}, {2559, 8, 16}, {800, 8, 16}};
  for (const auto& c : cases) {
    FramebufferInfo i{reinterpret_cast<uint64_t>(dummy.data()), 0, c.width, 16, c.width, 1};
    fb_init(&i, 0);
    EXPECT_EQ(fb_cell_width(), c.cell_w) << c.width;
    EXPECT_EQ(fb_cell_height(), c.cell_h) << c.width;
  }
}

TEST(Framebuffer, ColourSwapAndTopByte) {
  Screen rgb(2, 1, 0, 1);
  fb_put_pixel(0, 0, 0x123456);
  fb_put_pixel(1, 0, 0xFF123456);
  EXPECT_EQ(rgb.at(0, 0), 0x00563412u);
  EXPECT_EQ(rgb.at(1, 0), 0x00563412u);
  EXPECT_EQ(fb_color(0xAABBCC), 0xCCBBAAu);
  Screen bgr(2, 1, 0, 0);
  fb_put_pixel(0, 0, 0x123456);
  fb_put_pixel(1, 0, 0xFF123456);
  EXPECT_EQ(bgr.at(0, 0), 0x00123456u);
  EXPECT_EQ(bgr.at(1, 0), 0x00123456u);
}

TEST(Framebuffer, EverythingIsClipped) {
  Screen s(10, 5);
  fb_put_pixel(10, 0, 1);
  fb_put_pixel(0, 5, 1);
  fb_put_pixel(0xFFFFFFFF, 0, 1);  // -1 read as signed
  fb_put_pixel(0, 0xFFFFFFFF, 1);
  fb_fill_rect(10, 0, 5, 5, 1);
  fb_fill_rect(0, 5, 5, 5, 1);
  fb_fill_rect(0xFFFFFFF0, 0, 0x20, 2, 1);  // x + w wraps past 2^32
  fb_draw_glyph(0xFFFFFFFC, 0, 0xDB, 1, 1);
  EXPECT_EQ(s.count(SENTINEL), 50u);
  fb_fill_rect(8, 3, 100, 100, 2);  // cut at the edges
  EXPECT_EQ(s.count(2), 4u);
  EXPECT_EQ(s.at(9, 4), 2u);
  EXPECT_EQ(s.at(7, 4), SENTINEL);
  fb_fill_rect(0, 0, 0, 5, 3);
  EXPECT_EQ(s.count(3), 0u);
}

TEST(Framebuffer, GlyphRowsAreStoredBottomFirst) {
  Screen s(24, 40, 26);
  fb_draw_glyph(0, 0, 'A', 0xFFFFFF, 0x000001);
  const uint8_t* g = font_8x16['A'];
  EXPECT_EQ(fb_font_glyph('A'), g);
  EXPECT_EQ(fb_font_glyph(0x141), g);
  for (uint32_t i = 0; i < 16; i++)
    for (uint32_t j = 0; j < 8; j++)
      EXPECT_EQ(s.at(j, 15 - i), (g[i] & (0x80 >> j)) ? 0xFFFFFFu : 1u) << "row byte " << i << " bit " << j;
  // 'A' stands above the descender rows at the bottom of the cell.
  EXPECT_EQ(g[0] | g[1], 0);
  EXPECT_NE(g[3] | g[4], 0);
  // 0x141 draws the same glyph; a glyph at the edge is cut, never wrapped.
  fb_draw_glyph(8, 0, 0x141, 0xFFFFFF, 0x000001);
  for (uint32_t y = 0; y < 16; y++)
    for (uint32_t x = 0; x < 8; x++) EXPECT_EQ(s.at(8 + x, y), s.at(x, y));
  fb_draw_glyph(20, 30, 0xDB, 7, 7);  // full block, 4 columns and 10 rows on screen
  EXPECT_EQ(s.count(7), 40u);
  EXPECT_EQ(s.at(24, 30), SENTINEL);
  EXPECT_EQ(s.at(25, 39), SENTINEL);
}

TEST(Framebuffer, ScaledGlyphFillsItsWholeCell) {
  Screen s(2560, 40);
  fb_draw_glyph(0, 0, 'A', 0xFFFFFF, 0x000001);
  const uint8_t* g = font_8x16['A'];
  size_t lit = 0;
  for (uint32_t i = 0; i < 16; i++)
    for (uint32_t j = 0; j < 8; j++) lit += (g[i] >> (7 - j)) & 1;
  EXPECT_EQ(s.count(0xFFFFFF), lit * 4);
  EXPECT_EQ(s.count(1), (128 - lit) * 4);
  for (uint32_t y = 0; y < 32; y++)
    for (uint32_t x = 0; x < 16; x++) {
      const uint32_t i = 15 - y / 2, j = x / 2;
      EXPECT_EQ(s.at(x, y), (g[i] & (0x80 >> j)) ? 0xFFFFFFu : 1u);
    }
}

TEST(Framebuffer, ScrollUp) {
  Screen s(3, 4, 5);
  for (uint32_t y = 0; y < 4; y++) fb_fill_rect(0, y, 3, 1, 0x10 + y);
  fb_scroll_up(0, 0x99);
  EXPECT_EQ(s.at(0, 0), 0x10u);
  fb_scroll_up(1, 0x99);
  for (uint32_t y = 0; y < 3; y++)
    for (uint32_t x = 0; x < 3; x++) EXPECT_EQ(s.at(x, y), 0x11 + y);
  for (uint32_t x = 0; x < 3; x++) EXPECT_EQ(s.at(x, 3), 0x99u);
  EXPECT_EQ(s.at(3, 1), SENTINEL);
  fb_scroll_up(4, 0x42);
  EXPECT_EQ(s.count(0x42), 12u);
  fb_scroll_up(100, 0x43);
  EXPECT_EQ(s.count(0x43), 12u);
}

TEST(Framebuffer, ScrollRectangleUp) {
  Screen s(6, 6);
  for (uint32_t y = 0; y < 6; y++) fb_fill_rect(0, y, 6, 1, y);
  fb_scroll_rect_up(1, 1, 2, 3, 1, 0x77);  // rows 1..3, columns 1..2
  EXPECT_EQ(s.at(1, 1), 2u);
  EXPECT_EQ(s.at(2, 2), 3u);
  EXPECT_EQ(s.at(1, 3), 0x77u);
  EXPECT_EQ(s.at(0, 1), 1u) << "outside the rectangle";
  EXPECT_EQ(s.at(1, 4), 4u);
  fb_scroll_rect_up(4, 4, 10, 10, 5, 0x66);  // clipped to 2 x 2, n beyond its height
  EXPECT_EQ(s.count(0x66), 4u);
  fb_scroll_rect_up(0, 0, 6, 6, 0, 0x55);
  fb_scroll_rect_up(6, 0, 6, 6, 1, 0x55);
  EXPECT_EQ(s.count(0x55), 0u);
}

TEST(Framebuffer, TestPatternCorners) {
  Screen s(16, 8);
  fb_test_pattern();
  EXPECT_EQ(s.at(0, 0), 0xFF0000u);
  EXPECT_EQ(s.at(1, 0), 0xFF0000u);
  EXPECT_EQ(s.at(2, 0), SENTINEL);
  EXPECT_EQ(s.at(15, 0), 0x00FF00u);
  EXPECT_EQ(s.at(14, 0), 0x00FF00u);
  EXPECT_EQ(s.at(0, 7), 0x0000FFu);
  EXPECT_EQ(s.at(15, 7), 0xFFFF00u);
  EXPECT_EQ(s.count(SENTINEL), 128u - 8u);
  Screen tiny(5, 3);
  fb_test_pattern();  // s and t at least 1
  EXPECT_EQ(tiny.at(0, 0), 0xFF0000u);
  EXPECT_EQ(tiny.at(4, 2), 0xFFFF00u);
}

// The font is generated from the TrueType font at build time, so its
// properties are checked rather than its bitmaps.
TEST(Framebuffer, FontRepertoireAndPalette) {
  auto ink = [](int c, int from, int to) {
    int bits = 0;
    for (int i = from; i < to; i++) bits |= font_8x16[c][i];
    return bits != 0;
  };
  for (int c : {0, 32, 255}) EXPECT_FALSE(ink(c, 0, 16)) << c;
  for (int i = 0; i < 16; i++) EXPECT_EQ(font_8x16[127][i], 0xFF);
  for (int c = 33; c < 127; c++) EXPECT_TRUE(ink(c, 0, 16)) << "glyph " << c << " is blank";
  for (int c : {0x80, 0x82, 0x8E, 0xA4, 0xC4, 0xC5, 0xE0, 0xE3, 0xF1, 0xFB}) EXPECT_TRUE(ink(c, 0, 16)) << c;
  // Bottom row first: the underscore's ink lies in the low bytes, the caret's
  // in the high ones; descenders reach below the baseline capitals stand on.
  EXPECT_TRUE(ink('_', 0, 4));
  EXPECT_FALSE(ink('_', 4, 16));
  EXPECT_TRUE(ink('^', 9, 16));
  EXPECT_FALSE(ink('^', 0, 6));
  EXPECT_TRUE(ink('g', 0, 2));
  EXPECT_FALSE(ink('E', 0, 2));
  // The shades and block elements tile: halves split the cell exactly.
  for (int i = 0; i < 16; i++) {
    EXPECT_EQ(font_8x16[0xDB][i], 0xFF);
    EXPECT_EQ(font_8x16[0xDC][i], i < 8 ? 0xFF : 0x00) << i;
    EXPECT_EQ(font_8x16[0xDF][i], i < 8 ? 0x00 : 0xFF) << i;
    EXPECT_EQ(font_8x16[0xDD][i], 0xF0);
    EXPECT_EQ(font_8x16[0xDE][i], 0x0F);
    EXPECT_EQ(font_8x16[0xB1][i] ^ font_8x16[0xB1][i ^ 1], 0xFF) << "medium shade alternates";
  }
  // Box drawing joins: the single vertical line runs unchanged through every
  // row of 0xB3, and the horizontal one of 0xC4 spans the whole width.
  for (int i = 0; i < 16; i++) {
    EXPECT_NE(font_8x16[0xB3][i], 0) << i;
    EXPECT_EQ(font_8x16[0xB3][i], font_8x16[0xB3][0]) << i;
  }
  bool full_row = false;
  for (int i = 0; i < 16; i++) full_row = full_row || font_8x16[0xC4][i] == 0xFF;
  EXPECT_TRUE(full_row);
  // The two mirrored pointers face each other.
  for (int i = 0; i < 16; i++) {
    uint8_t r = 0;
    for (int j = 0; j < 8; j++)
      if (font_8x16[0x10][i] & (0x80 >> j)) r |= static_cast<uint8_t>(1 << j);
    EXPECT_EQ(font_8x16[0x11][i], r) << i;
  }
  EXPECT_TRUE(ink(0x10, 0, 16));
  const uint32_t expected[16] = {0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA,
                                 0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF};
  for (int i = 0; i < 16; i++) EXPECT_EQ(vga_palette[i], expected[i]) << i;
}

}  // namespace
