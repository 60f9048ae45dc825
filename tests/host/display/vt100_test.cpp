// vt100 terminal on a small host framebuffer: cursor movement and CSI
// parameters, SGR colours (drawn and recorded), printing, wrapping and
// scrolling into the ring, erasing (pixels only), the history view, the
// switch to TrueType with the built-in font capsule, the graphics view, the
// cursor bar, and allocation failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drevalcore/boot/boot_info.h"
#include "drevalcore/console/console.h"
#include "drevalcore/display/fb.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/display/vt100.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"

namespace {

constexpr uint32_t BG = 0x000000;
constexpr uint32_t FG = 0xAAAAAA;

void ensure_kernel_heap() {
  static bool ready = memtest::kernel_heap_over_low_ram(128ull << 20, 64ull << 20);
  ASSERT_TRUE(ready);
}

class Term : public ::testing::Test {
 protected:
  std::vector<uint32_t> px;
  FramebufferInfo info{};

  void start(uint32_t w, uint32_t h) {
    ensure_kernel_heap();
    console_serial_init(0);
    fake::uart_clear();
    px.assign(static_cast<size_t>(w) * h, 0x123456);
    info = FramebufferInfo{reinterpret_cast<uint64_t>(px.data()), px.size() * 4, w, h, w, 1};
    vt100_reset_for_tests();
    fb_init(&info, 0);
    vt100_boot_init();
  }
  void SetUp() override { start(640, 96); }  // 80 x 6 cells of 8 x 16

  const Vt100State& st() { return *vt100_state_for_tests(); }
  void feed(const std::string& s) {
    for (char c : s) vt100_putc(static_cast<uint8_t>(c));
  }
  std::string grid_row(uint32_t r) {
    const uint8_t* line = st().grid + static_cast<size_t>(r) * st().stride;
    return std::string(reinterpret_cast<const char*>(line));
  }
  std::string history(uint32_t k) {
    const uint8_t* l = vt100_history_line_for_tests(k);
    return l ? std::string(reinterpret_cast<const char*>(l)) : "<null>";
  }
  uint32_t at(uint32_t x, uint32_t y) { return px[static_cast<size_t>(y) * info.width + x]; }
  // Pixels of cell (c, r) that differ from the colour.
  int differing(uint32_t c, uint32_t r, uint32_t colour) {
    const uint32_t cw = st().mode ? 12 : fb_cell_width(), ch = st().mode ? 24 : fb_cell_height();
    int n = 0;
    for (uint32_t y = r * ch; y < (r + 1) * ch; y++)
      for (uint32_t x = c * cw; x < (c + 1) * cw; x++) n += at(x, y) != colour;
    return n;
  }
  size_t count(uint32_t v) { return static_cast<size_t>(std::count(px.begin(), px.end(), v)); }
  void to_ttf() {
    vt100_switch_to_ttf();
    ASSERT_EQ(st().mode, 1u);
  }
};

TEST_F(Term, BootStartClearsTheScreenAndTheGrid) {
  EXPECT_EQ(st().ready, 1u);
  EXPECT_EQ(st().columns, 80u);
  EXPECT_EQ(st().rows, 6u);
  EXPECT_EQ(st().stride, 81u);
  EXPECT_EQ(st().ring_capacity, 4096u);
  EXPECT_EQ(st().default_fg, FG);
  EXPECT_EQ(count(BG), px.size());
  EXPECT_EQ(grid_row(5), std::string(80, ' '));
}

TEST_F(Term, CursorMovement) {
  struct Case {
    const char* input;
    uint32_t row, col;
  } cases[] = {
      {"\x1b[5;10H", 4, 9},      {"\x1b[H", 0, 0},          {"\x1b[0;0H", 0, 0},       {"\x1b[999;999H", 5, 79},
      {"\x1b[2;5f", 1, 4},       {"\x1b[;5H", 0, 4},        {"\x1b[3H", 2, 0},         {"\x1b[4;4H\x1b[2A", 1, 3},
      {"\x1b[9A", 0, 0},         {"\x1b[B", 1, 0},          {"\x1b[0B", 1, 0},         {"\x1b[99B", 5, 0},
      {"\x1b[3C", 0, 3},         {"\x1b[200C", 0, 79},      {"\x1b[9C\x1b[4D", 0, 5},  {"\x1b[99D", 0, 0},
      {"ab\x1b" "7\x1b[4;4H\x1b" "8", 0, 2}, {"abc\x1b[s\x1b[H\x1b[u", 0, 3},
      {"\b", 0, 0},              {"abc\b", 0, 2},           {"abc\r", 0, 0},       {"\t", 0, 8},
      {"abc\t", 0, 8},           {"\x1b[1;76H\t", 1, 0},    {"\x1b[1;73H\t", 1, 0}, {"\n\n", 2, 0},
      {"ab\n", 1, 2},            {"\x1b[?25l", 0, 0},       {"\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17H", 0, 1},
  };
  for (const Case& c : cases) {
    start(640, 96);
    feed(c.input);
    EXPECT_EQ(st().cursor_row, c.row) << c.input;
    EXPECT_EQ(st().cursor_col, c.col) << c.input;
  }
}

TEST_F(Term, CsiParameters) {
  feed("\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;16;17m");
  EXPECT_EQ(st().param_count, 16u);
  EXPECT_EQ(st().params[15], 1617);
  EXPECT_EQ(st().params[14], 15);
  EXPECT_EQ(st().bold, 1u);
  // Absurdly long numbers saturate instead of overflowing.
  feed("\x1b[99999999999999999999C");
  EXPECT_EQ(st().cursor_col, 79u);
  // A byte that is neither parameter nor final abandons the sequence; it is not printed.
  start(640, 96);
  feed("\x1b[3\x01X");
  EXPECT_EQ(st().parser_state, 0u);
  EXPECT_EQ(grid_row(0).substr(0, 2), "X ");
  // ESC # and ESC ( drop the next byte.
  start(640, 96);
  feed("\x1b#8\x1b(BY\x1bZQ");
  EXPECT_EQ(grid_row(0).substr(0, 3), "YQ ");
}

TEST_F(Term, SgrColours) {
  struct Case {
    const char* seq;
    uint32_t fg, bg, bold, underline, reverse;
  } cases[] = {
      {"\x1b[31m", 0xAA0000, BG, 0, 0, 0},
      {"\x1b[1;31m", 0xAA0000, BG, 1, 0, 0},
      {"\x1b[31;1m\x1b[22m", 0xAA0000, BG, 0, 0, 0},
      {"\x1b[38;5;196m", 0xFF0000, BG, 0, 0, 0},
      {"\x1b[38;5;100m", 0x878700, BG, 0, 0, 0},
      {"\x1b[38;5;21m", 0x0000FF, BG, 0, 0, 0},
      {"\x1b[38;5;9m", 0xFF5555, BG, 0, 0, 0},
      {"\x1b[38;5;232m", 0x080808, BG, 0, 0, 0},
      {"\x1b[38;5;255m", 0xEEEEEE, BG, 0, 0, 0},
      {"\x1b[48;2;1;2;3m", FG, 0x010203, 0, 0, 0},
      {"\x1b[48;5;16;4m", FG, 0x000000, 0, 1, 0},
      {"\x1b[38;2;1;2m", FG, BG, 1, 0, 0},
      {"\x1b[38;2;;;9m", 0x000009, BG, 0, 0, 0},
      {"\x1b[38m", FG, BG, 0, 0, 0},
      {"\x1b[31;44m\x1b[m", FG, BG, 0, 0, 0},
      {"\x1b[31;44;1;4;7m\x1b[0m", FG, BG, 0, 0, 0},
      {"\x1b[31;44m\x1b[39m", FG, 0x0000AA, 0, 0, 0},
      {"\x1b[31;44m\x1b[49m", 0xAA0000, BG, 0, 0, 0},
      {"\x1b[97;107m", 0xFFFFFF, 0xFFFFFF, 0, 0, 0},
      {"\x1b[90;100m", 0x555555, 0x555555, 0, 0, 0},
      {"\x1b[7m", FG, BG, 0, 0, 1},
      {"\x1b[7;4m\x1b[27;24m", FG, BG, 0, 0, 0},
      {"\x1b[5;66;200m", FG, BG, 0, 0, 0},
  };
  for (const Case& c : cases) {
    start(640, 96);
    feed(c.seq);
    EXPECT_EQ(st().fg, c.fg) << c.seq;
    EXPECT_EQ(st().bg, c.bg) << c.seq;
    EXPECT_EQ(st().bold, c.bold) << c.seq;
    EXPECT_EQ(st().underline, c.underline) << c.seq;
    EXPECT_EQ(st().reverse, c.reverse) << c.seq;
  }
}

TEST_F(Term, DrawnColoursBoldReverseAndUnderline) {
  feed("\x1b[1;31mX");
  EXPECT_GT(std::count(px.begin(), px.begin() + 8, 0xFF5555) + count(0xFF5555), 0) << "bold red is drawn brightened";
  EXPECT_EQ(count(0xAA0000), 0u);
  EXPECT_EQ(grid_row(0)[0], 'X');
  // Reverse: the cell's background is the foreground colour.
  feed("\x1b[0;7;32m ");
  EXPECT_EQ(differing(1, 0, 0x00AA00), 0);
  // Underline in boot mode: one row at 14 below the cell top, across the cell.
  feed("\x1b[0;4;33m ");
  for (uint32_t x = 16; x < 24; x++) EXPECT_EQ(at(x, 14), 0xAA5500u);
  EXPECT_EQ(at(16, 13), BG);
  EXPECT_EQ(at(16, 15), BG);
}

TEST_F(Term, PrintingWrapsAndScrollsIntoTheRing) {
  feed("\x1b[6;80H");
  feed("Z");
  EXPECT_EQ(st().cursor_row, 5u) << "the last cell scrolls at once";
  EXPECT_EQ(st().cursor_col, 0u);
  EXPECT_EQ(st().ring_count, 1u);
  EXPECT_EQ(grid_row(4), std::string(79, ' ') + "Z");
  EXPECT_EQ(grid_row(5), std::string(80, ' '));
  // The Z moved up one cell row on the screen too.
  EXPECT_GT(differing(79, 4, BG), 0);
  EXPECT_EQ(differing(79, 5, BG), 0);
  // Long text wraps to the next row.
  start(640, 96);
  feed(std::string(85, 'q'));
  EXPECT_EQ(grid_row(1).substr(0, 6), "qqqqq ");
  EXPECT_EQ(st().cursor_col, 5u);
  // Bytes 128..255 are printed (cp437 glyphs in boot mode), control bytes are not.
  start(640, 96);
  feed("\x7f\xe9\x07\x01");
  EXPECT_EQ(grid_row(0).substr(0, 3), "\x7f\xe9 ");
  EXPECT_EQ(differing(0, 0, BG), 8 * 16) << "DEL is the full block";
}

TEST_F(Term, RingKeepsTheNewestLines) {
  start(24, 32);  // 3 x 2 cells: from the second row on every line feed scrolls
  auto line = [](int i) { return std::string{static_cast<char>('A' + i % 26), static_cast<char>('a' + (i / 26) % 26)}; };
  feed("\n");
  for (int i = 0; i < 4097; i++) feed(line(i) + "\r\n");
  // 4097 scrolls: the blank first row, then lines 0..4095, went into the ring;
  // it keeps the newest 4096 and the blank row is gone.
  EXPECT_EQ(st().ring_count, 4096u);
  EXPECT_EQ(history(0), line(0) + " ");
  EXPECT_EQ(history(4095), line(4095) + " ");
  EXPECT_EQ(history(4096), line(4096) + " ") << "the live grid follows the ring";
  EXPECT_EQ(history(4097), "   ");
  EXPECT_EQ(history(9999), "   ") << "past the live grid: its last row";
}

TEST_F(Term, EraseIsPixelsOnly) {
  feed("hello\x1b[2J");
  EXPECT_EQ(st().cursor_row, 0u);
  EXPECT_EQ(st().cursor_col, 0u);
  EXPECT_EQ(count(BG), px.size());
  EXPECT_EQ(grid_row(0).substr(0, 5), "hello");
  // A redraw (scroll back and forward over one scrolled line) shows it again.
  feed("\x1b[6;1H\n");
  vt100_scroll_back(1);
  vt100_scroll_forward(1);
  EXPECT_EQ(grid_row(0).substr(0, 6), std::string(6, ' '));
  EXPECT_EQ(history(0).substr(0, 5), "hello");
  vt100_scroll_back(1);
  EXPECT_GT(differing(0, 0, BG), 0) << "hello is back on the top row";
  vt100_scroll_forward(1);
  // Erase line modes paint with the current background.
  start(640, 96);
  feed("abcdefgh\x1b[1;4H\x1b[44m\x1b[K");
  EXPECT_EQ(differing(3, 0, 0x0000AA), 0);
  EXPECT_EQ(differing(79, 0, 0x0000AA), 0);
  EXPECT_GT(differing(2, 0, 0x0000AA), 0);
  EXPECT_EQ(grid_row(0).substr(0, 8), "abcdefgh");
  feed("\x1b[41m\x1b[1K");
  EXPECT_EQ(differing(0, 0, 0xAA0000), 0);
  EXPECT_EQ(differing(3, 0, 0xAA0000), 0);
  EXPECT_EQ(differing(4, 0, 0xAA0000), 8 * 16);
  feed("\x1b[42m\x1b[2;1H\x1b[0J");
  EXPECT_EQ(differing(0, 1, 0x00AA00), 0);
  EXPECT_EQ(differing(79, 5, 0x00AA00), 0);
  EXPECT_EQ(differing(0, 0, 0x00AA00), 8 * 16);
  feed("\x1b[43m\x1b[3;2H\x1b[1J");
  EXPECT_EQ(differing(0, 0, 0xAA5500), 0);
  EXPECT_EQ(differing(1, 2, 0xAA5500), 0);
  EXPECT_EQ(differing(2, 2, 0xAA5500), 8 * 16);
  // vt100_clear empties the text as well.
  vt100_clear();
  EXPECT_EQ(grid_row(0), std::string(80, ' '));
  EXPECT_EQ(st().ring_count, 0u);
  EXPECT_EQ(st().bg, BG);
  EXPECT_EQ(count(BG), px.size());
}

TEST_F(Term, ReverseIndexAndReset) {
  feed("abc\x1b[3;1H\x1bM");
  EXPECT_EQ(st().cursor_row, 1u);
  feed("\x1b[H\x1b[44m\x1bM");  // on the top row: paint the top cell row, keep the text
  EXPECT_EQ(st().cursor_row, 0u);
  EXPECT_EQ(differing(0, 0, BG), 0);
  EXPECT_EQ(grid_row(0).substr(0, 3), "abc");
  feed("\x1b[5;5H\x1b[1mx\x1b" "c");
  EXPECT_EQ(st().cursor_row, 0u);
  EXPECT_EQ(st().bold, 0u);
  EXPECT_EQ(st().bg, BG);
  EXPECT_EQ(count(BG), px.size());
}

TEST_F(Term, ScrollBackStopsAtTheEnds) {
  for (int i = 0; i < 8; i++) feed("line\r\n");
  ASSERT_EQ(st().ring_count, 3u);
  std::vector<uint32_t> before = px;
  vt100_scroll_back(0);
  EXPECT_EQ(px, before) << "n = 0 draws nothing";
  vt100_scroll_back(100);
  EXPECT_EQ(st().view_offset, 3u);
  feed("more");
  EXPECT_EQ(st().view_offset, 3u) << "output never moves the view";
  vt100_scroll_forward(1);
  EXPECT_EQ(st().view_offset, 2u);
  vt100_scroll_forward(100);
  EXPECT_EQ(st().view_offset, 0u);
  // Boot mode has no graphics view and no cursor bar.
  before = px;
  vt100_toggle_view();
  vt100_cursor_draw();
  EXPECT_EQ(st().view_visible, 1u);
  EXPECT_EQ(px, before);
}

TEST_F(Term, SwitchToTrueTypeKeepsTheBootHistory) {
  start(120, 72);  // boot 15 x 4; TrueType 10 x 3
  feed("boot one\r\nboot two\r\n\n\n\nlast");
  ASSERT_EQ(st().ring_count, 2u);
  to_ttf();
  EXPECT_EQ(st().font_loaded, 1u);
  EXPECT_EQ(st().columns, 10u);
  EXPECT_EQ(st().rows, 3u);
  EXPECT_EQ(st().ring_capacity, 1000u);
  EXPECT_EQ(st().frozen_count, 2u);
  EXPECT_EQ(st().frozen_rows, 4u);
  EXPECT_EQ(count(BG), px.size());
  EXPECT_EQ(history(0).substr(0, 8), "boot one");
  EXPECT_EQ(history(5).substr(0, 4), "last");
  EXPECT_EQ(history(6), std::string(10, ' '));
  // A second request does nothing.
  feed("x");
  vt100_switch_to_ttf();
  EXPECT_EQ(grid_row(0)[0], 'x');
  // Scrolling back to the oldest line shows the frozen boot lines, cut to the new width.
  vt100_scroll_back(100);
  EXPECT_EQ(st().view_offset, 6u);
  EXPECT_GT(differing(0, 0, BG), 0);
  EXPECT_EQ(differing(9, 0, BG), 0) << "\"boot one\" has no tenth character";
  vt100_scroll_forward(100);
}

TEST_F(Term, TrueTypeGlyphsSitOnTheBaseline) {
  start(120, 72);
  to_ttf();
  feed("A");
  int lowest = -1, leftmost = 99;
  for (uint32_t y = 0; y < 24; y++)
    for (uint32_t x = 0; x < 12; x++)
      if (at(x, y) == FG) {
        lowest = std::max(lowest, static_cast<int>(y));
        leftmost = std::min(leftmost, static_cast<int>(x));
      }
  EXPECT_EQ(lowest, 19) << "baseline 20 pixels below the cell top";
  EXPECT_GE(leftmost, 0);
  EXPECT_EQ(differing(0, 0, BG), static_cast<int>(std::count(px.begin(), px.end(), FG)));
  // Byte 0xE9 is the Latin-1 e-acute here; DEL has no glyph and stays blank.
  feed("\xe9\x7f");
  EXPECT_GT(differing(1, 0, BG), 0);
  EXPECT_EQ(differing(2, 0, BG), 0);
  // Underline: 1 pixel at 22 below the cell top; bold brightens.
  feed("\x1b[1;4;34m_");
  for (uint32_t x = 36; x < 48; x++) EXPECT_EQ(at(x, 22), 0x5555FFu);
  // The cursor bar: 1 pixel wide, one cell high, in the effective foreground.
  feed("\x1b[0m");
  vt100_cursor_draw();
  for (uint32_t y = 0; y < 24; y++) EXPECT_EQ(at(48, y), FG);
  EXPECT_EQ(at(49, 5), BG);
  vt100_cursor_erase();
  EXPECT_EQ(differing(4, 0, BG), 0);
}

TEST_F(Term, GraphicsViewHidesOutputUntilToggledBack) {
  start(120, 72);
  to_ttf();
  vt100_toggle_view();
  EXPECT_EQ(st().view_visible, 0u);
  std::fill(px.begin(), px.end(), 0x00FF00);  // a program draws
  feed("one\r\ntwo\r\nthree and more text\x1b[2J\x1b[K");
  vt100_cursor_draw();
  EXPECT_EQ(count(0x00FF00), px.size()) << "nothing painted while hidden";
  vt100_toggle_view();
  EXPECT_EQ(st().view_visible, 1u);
  EXPECT_EQ(count(0x00FF00), 0u);
  EXPECT_GT(differing(0, 0, BG), 0);
  EXPECT_EQ(grid_row(1).substr(0, 10), "three and ");
  EXPECT_EQ(history(st().frozen_count + st().frozen_rows).substr(0, 3), "one") << "after the frozen boot rows";
  vt100_clear();
  EXPECT_EQ(st().frozen_count, 0u);
  EXPECT_EQ(st().frozen_rows, 0u);
  EXPECT_EQ(st().view_visible, 1u);
}

TEST_F(Term, TrueTypeRingLimit) {
  start(12, 24);  // one cell
  to_ttf();
  for (int i = 0; i < 1005; i++) feed(i % 2 ? "a\n" : "b\n");
  EXPECT_EQ(st().ring_count, 1000u);
}

TEST_F(Term, BootBufferAllocationFailure) {
  ensure_kernel_heap();
  std::vector<void*> hog;
  for (uint64_t size = 1ull << 24; size >= 16; size /= 2)
    while (void* p = kmalloc(size)) hog.push_back(p);
  start(640, 96);
  EXPECT_NE(fake::uart_output().find("vt100: boot scrollback buffer allocation failed, unavailable"),
            std::string::npos);
  EXPECT_EQ(st().grid, nullptr);
  EXPECT_EQ(st().ring, nullptr);
  feed("still draws");
  EXPECT_GT(differing(0, 0, BG), 0);
  vt100_scroll_back(1);  // no text storage: nothing to view
  EXPECT_EQ(st().view_offset, 0u);
  // The TrueType cache cannot be had either: boot mode stays, and a later request succeeds.
  vt100_switch_to_ttf();
  EXPECT_EQ(st().mode, 0u);
  EXPECT_NE(fake::uart_output().find("vt100: TTF cache allocation failed, staying on font_8x16"), std::string::npos);
  for (void* p : hog) kfree(p);
  vt100_switch_to_ttf();
  EXPECT_EQ(st().mode, 1u);
  EXPECT_EQ(st().frozen_rows, 0u);
  EXPECT_NE(st().grid, nullptr);
}

TEST_F(Term, NothingBeforeBootStart) {
  ensure_kernel_heap();
  vt100_reset_for_tests();
  px.assign(64, 0x42);
  feed("abc");
  vt100_switch_to_ttf();
  vt100_clear();
  EXPECT_EQ(st().ready, 0u);
  EXPECT_EQ(st().mode, 0u);
  EXPECT_EQ(st().cursor_col, 0u);
}

}  // namespace
