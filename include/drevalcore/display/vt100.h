// The screen terminal: a character terminal drawn on the framebuffer that
// understands a vt100/ANSI subset (cursor movement, erase, save and restore,
// reverse index, SGR with 16, 256 and 24-bit colours), keeps the screen's text
// in a grid and the lines scrolled off the top in a scrollback ring, and can
// show any part of that history.
//
// The console starts it with vt100_boot_init (font_8x16 cells, scaled like the
// framebuffer), feeds it every output byte while screen routing is on and
// asks once for vt100_switch_to_ttf (TrueType glyphs of 20 pixels in 12 x 24
// cells; the boot history stays viewable as a frozen prefix). In TrueType
// mode the terminal can step aside (vt100_toggle_view) so that programs draw
// on the framebuffer; output then still updates the text but paints nothing.
// Before vt100_boot_init nothing is stored or drawn. Foreground only.
#pragma once

#include "ttf.h"
#include "drevalcore/rt/types.h"

constexpr uint32_t VT100_MAX_PARAMS = 16;
constexpr uint32_t VT100_BOOT_RING_LINES = 4096;
constexpr uint32_t VT100_TTF_RING_LINES = 1000;
constexpr uint32_t VT100_TTF_CACHE_SLOTS = 96;
constexpr uint32_t VT100_TTF_CELL_WIDTH = 12;
constexpr uint32_t VT100_TTF_CELL_HEIGHT = 24;
constexpr uint32_t VT100_TTF_PIXEL_SIZE = 20;
constexpr const char VT100_FONT_CAPSULE[] = "fonts:JetBrainsMono-Regular.ttf";

struct Vt100State {
  uint32_t mode;          // 0 boot mode (font_8x16 cells), 1 TrueType mode
  uint32_t view_visible = 1;  // 1: the terminal draws; 0: graphics view
  uint32_t ready;         // 1 once vt100_boot_init ran on a ready framebuffer
  uint32_t columns, rows;
  uint32_t cursor_col, cursor_row;
  uint32_t saved_col, saved_row;
  uint32_t fg, bg;
  uint32_t default_fg, default_bg;
  uint32_t bold, underline, reverse;
  uint32_t parser_state;  // 0 normal, 1 after ESC, 2 CSI, 3 after ESC #, 4 after ESC ( or )
  int32_t params[VT100_MAX_PARAMS];  // -1 when absent
  uint32_t param_count;
  uint32_t param_started;  // a digit was seen for the current parameter
  uint32_t stride;         // bytes per stored line: columns + 1
  uint8_t* grid;           // rows x stride: the live screen's text
  uint8_t* ring;           // scrollback, ring_capacity lines of stride bytes
  uint32_t ring_capacity, ring_count, ring_head;
  uint8_t* frozen_ring;  // the boot-mode history kept at the switch
  uint32_t frozen_capacity, frozen_count, frozen_head, frozen_stride;
  uint8_t* frozen_grid;
  uint32_t frozen_rows;
  uint32_t view_offset;  // lines the view is scrolled back from the live screen
  uint32_t font_loaded;  // the TrueType font and its cache exist
  TtfFont font;
  GlyphCache glyph_cache;
};

void vt100_boot_init();
void vt100_switch_to_ttf();
void vt100_putc(uint8_t c);
void vt100_puts(const char* s);
// Blank screen, empty history (the frozen boot history too), cursor home,
// attributes and parser reset, view visible.
void vt100_clear();
// Moves the view n lines into the history, or back towards the live screen.
void vt100_scroll_back(uint32_t n);
void vt100_scroll_forward(uint32_t n);
// TrueType mode only: terminal view <-> graphics view.
void vt100_toggle_view();
// TrueType mode with the view visible: the cursor bar, and its removal.
void vt100_cursor_draw();
void vt100_cursor_erase();
// Repaints every row from the history at the current view offset.
void vt100_redraw();
uint32_t vt100_columns();
uint32_t vt100_rows();

#if defined(DREVALCORE_HOST)
// Host tests only: the terminal's record, and a return to the load state
// (its heap blocks are abandoned).
const Vt100State* vt100_state_for_tests();
void vt100_reset_for_tests();
// Line k of the viewable history (frozen ring, frozen grid, ring, live grid).
const uint8_t* vt100_history_line_for_tests(uint32_t k);
#endif
