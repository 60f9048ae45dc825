// vt100 terminal: its record, the two modes (boot mode in font_8x16 cells,
// TrueType mode in 12 x 24 cells), the scrollback ring and history view, the
// graphics view and the cursor bar.
//
// History, oldest first: the frozen boot ring, the frozen boot grid, the ring,
// then the live grid. Text storage comes from the kernel heap; when it cannot
// be had the terminal still draws but keeps no text. The boot buffers become
// the frozen history at the switch and are never released.
#include "drevalcore/capsule/capsule.h"
#include "drevalcore/display/fb.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "vt100_internal.h"

// The one terminal record, reached as vt in both halves. constinit fixes its initial value at
// compile time, so it can be used before any runtime constructor has run. Calls are not locked
// here.
constinit Vt100State vt100_state = {};

namespace {

Vt100State& vt = vt100_state;

void fill_screen_default() { fb_fill_rect(0, 0, fb_width(), fb_height(), vt.default_bg); }

// Grid and ring for the current geometry, both or neither.
bool alloc_text(uint32_t ring_lines) {
  // Each line has one extra byte for its closing NUL; code that needs the text width takes stride
  // - 1.
  vt.stride = vt.columns + 1;
  vt.ring_capacity = ring_lines;
  // The old pointers are overwritten without being released, so vt100_switch_to_ttf must hand its
  // boot buffers to the frozen fields before calling this.
  vt.grid = static_cast<uint8_t*>(kmalloc(static_cast<uint64_t>(vt.rows) * vt.stride));
  vt.ring = static_cast<uint8_t*>(kmalloc(static_cast<uint64_t>(ring_lines) * vt.stride));
  if (vt.grid == nullptr || vt.ring == nullptr) {
    kfree(vt.grid);
    kfree(vt.ring);
    vt.grid = nullptr;
    vt.ring = nullptr;
    return false;
  }
  // Only the grid needs blanking: a ring line is copied in full before ring_count makes it
  // reachable.
  vt100_blank_lines(vt.grid, vt.rows, vt.stride);
  return true;
}

// Lines above the live grid. This is both the history index of live row 0 and the furthest
// view_offset may go.
uint32_t history_length() { return vt.frozen_count + vt.frozen_rows + vt.ring_count; }

}  // namespace

uint32_t vt100_cell_width() { return vt.mode == 1 ? VT100_TTF_CELL_WIDTH : fb_cell_width(); }
uint32_t vt100_cell_height() { return vt.mode == 1 ? VT100_TTF_CELL_HEIGHT : fb_cell_height(); }
uint32_t vt100_col_to_x(uint32_t col) { return col * vt100_cell_width(); }
uint32_t vt100_row_to_y(uint32_t row) { return row * vt100_cell_height(); }
// Reverse is resolved on reading, so fg and bg keep their own values and turning it off restores
// them.
uint32_t vt100_effective_fg() { return vt.reverse ? vt.bg : vt.fg; }
uint32_t vt100_effective_bg() { return vt.reverse ? vt.fg : vt.bg; }

void vt100_reset_attributes() {
  vt.fg = vt.default_fg;
  vt.bg = vt.default_bg;
  vt.bold = 0;
  vt.underline = 0;
  vt.reverse = 0;
}

// -1 marks each parameter as omitted, which csi_param replaces with the caller's default.
void vt100_reset_parser() {
  vt.parser_state = 0;
  vt.param_count = 0;
  vt.param_started = 0;
  for (int32_t& p : vt.params) p = -1;
}

// Out-of-range positions go to the last row or column, so callers may pass saturated values or a
// position saved under a larger geometry. An empty screen gives 0 instead of wrapping rows - 1.
void vt100_set_cursor(uint32_t row, uint32_t col) {
  vt.cursor_row = vt.rows == 0 ? 0 : (row < vt.rows ? row : vt.rows - 1);
  vt.cursor_col = vt.columns == 0 ? 0 : (col < vt.columns ? col : vt.columns - 1);
}

void vt100_blank_lines(uint8_t* lines, uint32_t count, uint32_t stride) {
  if (lines == nullptr || stride == 0) return;
  for (uint64_t i = 0; i < count; i++) {
    uint8_t* line = lines + i * stride;
    for (uint32_t c = 0; c + 1 < stride; c++) line[c] = ' ';
    line[stride - 1] = 0;
  }
}

void vt100_draw_ttf_cell(uint32_t x, uint32_t y, uint8_t ch, uint32_t fg, uint32_t bg) {
  // The background goes first, so a cell whose glyph cannot be rendered ends up blank rather than
  // showing its old content.
  fb_fill_rect(x, y, VT100_TTF_CELL_WIDTH, VT100_TTF_CELL_HEIGHT, bg);
  if (!vt.font_loaded) return;
  GlyphBitmap bmp;
  if (ttf_cache_render(&vt.glyph_cache, &vt.font, ch, VT100_TTF_PIXEL_SIZE, &bmp, nullptr) != 0) return;
  // Slot pixel (i, j) lands on (x + j - 8, y + i - 8): the baseline 20 pixels
  // below the cell top. Only the part inside the cell is drawn.
  for (uint32_t i = 8; i < 8 + VT100_TTF_CELL_HEIGHT && i < static_cast<uint32_t>(bmp.height); i++) {
    for (uint32_t j = 8; j < 8 + VT100_TTF_CELL_WIDTH && j < static_cast<uint32_t>(bmp.width); j++) {
      // Any nonzero coverage paints the full foreground colour; nothing is blended.
      if (bmp.coverage[i * static_cast<uint32_t>(bmp.width) + j]) fb_put_pixel(x + j - 8, y + i - 8, fg);
    }
  }
}

void vt100_put_cell(uint32_t col, uint32_t row, uint8_t ch, uint32_t fg, uint32_t bg) {
  const uint32_t x = vt100_col_to_x(col), y = vt100_row_to_y(row);
  if (vt.mode == 1) vt100_draw_ttf_cell(x, y, ch, fg, bg);
  else fb_draw_glyph(x, y, ch, fg, bg);
}

void vt100_scroll_lines(uint32_t n) {
  if (vt.grid && vt.ring && n > 0 && vt.rows > 0) {
    // At most one screenful of text exists to be saved, however large n is.
    const uint32_t m = n < vt.rows ? n : vt.rows;
    for (uint32_t i = 0; i < m; i++) {
      // In a full ring this slot is the oldest line, which is overwritten before the head moves
      // on. With capacity 4, head 1 and count 4, the line goes to slot 1 and the head becomes 2.
      uint8_t* dst = vt.ring + static_cast<uint64_t>((vt.ring_head + vt.ring_count) % vt.ring_capacity) * vt.stride;
      const uint8_t* src = vt.grid + static_cast<uint64_t>(i) * vt.stride;
      for (uint32_t b = 0; b < vt.stride; b++) dst[b] = src[b];
      if (vt.ring_count < vt.ring_capacity) vt.ring_count++;
      else vt.ring_head = (vt.ring_head + 1) % vt.ring_capacity;
    }
    const uint64_t keep = static_cast<uint64_t>(vt.rows - m) * vt.stride;
    const uint64_t shift = static_cast<uint64_t>(m) * vt.stride;
    // The ranges may overlap; copying upwards from the lowest byte reads each source byte before
    // it is overwritten.
    for (uint64_t b = 0; b < keep; b++) vt.grid[b] = vt.grid[b + shift];
    vt100_blank_lines(vt.grid + keep, m, vt.stride);
  }
  if (vt.view_visible && n > 0) {
    // The pixel distance uses n rather than m, and is capped because a product cut to 32 bits
    // could scroll too little.
    const uint64_t px = static_cast<uint64_t>(n) * vt100_cell_height();
    fb_scroll_up(px > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(px), vt.default_bg);
  }
}

const uint8_t* vt100_history_line(uint32_t k, uint32_t* width) {
  *width = 0;
  // Each section that does not hold k subtracts its length. With 100 frozen ring lines, 30 frozen
  // rows and 10 ring lines, k = 135 becomes 35, then 5, and picks the sixth ring line. Empty
  // sections are skipped, so no modulo by a zero capacity is reached.
  if (k < vt.frozen_count) {
    *width = vt.frozen_stride - 1;
    return vt.frozen_ring + static_cast<uint64_t>((k + vt.frozen_head) % vt.frozen_capacity) * vt.frozen_stride;
  }
  k -= vt.frozen_count;
  if (k < vt.frozen_rows) {
    *width = vt.frozen_stride - 1;
    return vt.frozen_grid + static_cast<uint64_t>(k) * vt.frozen_stride;
  }
  k -= vt.frozen_rows;
  if (k < vt.ring_count) {
    *width = vt.stride - 1;
    return vt.ring + static_cast<uint64_t>((k + vt.ring_head) % vt.ring_capacity) * vt.stride;
  }
  k -= vt.ring_count;
  if (vt.grid == nullptr || vt.rows == 0) return nullptr;
  // An index past the end answers the last live row.
  if (k >= vt.rows) k = vt.rows - 1;
  *width = vt.stride - 1;
  return vt.grid + static_cast<uint64_t>(k) * vt.stride;
}

void vt100_boot_init() {
  // Without a framebuffer ready is not set here, and until it is set vt100_putc ignores its input.
  if (!fb_ready()) return;
  vt.mode = 0;
  vt.columns = fb_width() / fb_cell_width();
  vt.rows = fb_height() / fb_cell_height();
  vt.default_fg = 0xAAAAAA;
  vt.default_bg = 0x000000;
  vt.cursor_col = vt.cursor_row = 0;
  vt.saved_col = vt.saved_row = 0;
  // Copies the default colours, so it must come after they are assigned.
  vt100_reset_attributes();
  vt100_reset_parser();
  vt.ready = 1;
  vt100_erase_display(2);
  if (!alloc_text(VT100_BOOT_RING_LINES))
    log_message(LOG_ERROR, "vt100: boot scrollback buffer allocation failed, unavailable");
  vt.ring_count = 0;
  vt.ring_head = 0;
}

void vt100_switch_to_ttf() {
  // The switch happens once: a second call would replace the frozen boot history with the current
  // buffers.
  if (vt.mode == 1 || !vt.ready) return;
  if (!vt.font_loaded) {
    const int32_t rc = ttf_load_font_capsule(capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(),
                                             capsule_get_arena(), VT100_FONT_CAPSULE, &vt.font);
    if (rc != 0) {
      log_message(LOG_ERROR, "vt100: TTF font capsule load failed (rc=%d), staying on font_8x16", rc);
      return;
    }
    auto* slots = static_cast<GlyphCacheSlot*>(kmalloc(sizeof(GlyphCacheSlot) * VT100_TTF_CACHE_SLOTS));
    if (slots == nullptr) {
      log_message(LOG_ERROR, "vt100: TTF cache allocation failed, staying on font_8x16");
      return;
    }
    ttf_cache_init(&vt.glyph_cache, slots, VT100_TTF_CACHE_SLOTS);
    // Set only when both the font and its cache are in place. A failure above returns before the
    // mode or the buffers change, so the boot terminal carries on and a later call tries again.
    vt.font_loaded = 1;
  }
  vt.frozen_ring = vt.ring;
  vt.frozen_capacity = vt.ring_capacity;
  // The count is zero without a ring, which keeps vt100_history_line away from the null pointer.
  vt.frozen_count = vt.ring ? vt.ring_count : 0;
  vt.frozen_head = vt.ring_head;
  // The boot lines keep their own stride, since the new cell width changes the number of columns.
  vt.frozen_stride = vt.stride;
  vt.frozen_grid = vt.grid;
  vt.frozen_rows = vt.grid ? vt.rows : 0;

  vt.mode = 1;
  vt.columns = fb_width() / VT100_TTF_CELL_WIDTH;
  vt.rows = fb_height() / VT100_TTF_CELL_HEIGHT;
  vt.cursor_col = vt.cursor_row = 0;
  // Paints even while the view is hidden, unlike the erase that follows.
  fill_screen_default();
  vt100_erase_display(2);
  vt.grid = nullptr;
  vt.ring = nullptr;
  if (!alloc_text(VT100_TTF_RING_LINES))
    log_message(LOG_ERROR, "vt100: scrollback buffer allocation failed, scrollback unavailable");
  vt.ring_count = 0;
  vt.ring_head = 0;
  vt.view_offset = 0;
}

void vt100_clear() {
  if (!vt.ready) return;
  vt.view_visible = 1;
  vt100_blank_lines(vt.grid, vt.rows, vt.stride);
  vt.ring_count = vt.ring_head = 0;
  vt.view_offset = 0;
  // Dropping the counts is enough to make the boot history unreachable; its buffers stay
  // allocated.
  vt.frozen_count = 0;
  vt.frozen_rows = 0;
  vt.cursor_col = vt.cursor_row = 0;
  vt.saved_col = vt.saved_row = 0;
  vt100_reset_attributes();
  vt100_reset_parser();
  fill_screen_default();
}

void vt100_redraw() {
  if (!vt.ready) return;
  const uint32_t base = history_length();
  for (uint32_t i = 0; i < vt.rows; i++) {
    uint32_t width;
    const uint8_t* line = vt100_history_line(base + i - vt.view_offset, &width);
    for (uint32_t c = 0; c < vt.columns; c++) {
      // Boot lines may differ in width from the current screen: shorter ones are padded with
      // spaces and longer ones cut at vt.columns.
      uint8_t ch = (line && c < width) ? line[c] : ' ';
      if (ch == 0) ch = ' ';
      // The grid stores characters only, so redrawn text appears in the default colours.
      vt100_put_cell(c, i, ch, vt.default_fg, vt.default_bg);
    }
  }
}

void vt100_scroll_back(uint32_t n) {
  if (!vt.grid || !vt.ring) return;
  // Limits the step to the lines still above the view; at the oldest line the step is 0 and
  // nothing is redrawn.
  const uint32_t room = history_length() - vt.view_offset;
  const uint32_t step = n < room ? n : room;
  vt.view_offset += step;
  if (step) vt100_redraw();
}

void vt100_scroll_forward(uint32_t n) {
  if (!vt.grid || !vt.ring) return;
  // Offset 0 is the live screen, so the step stops there.
  const uint32_t step = n < vt.view_offset ? n : vt.view_offset;
  vt.view_offset -= step;
  if (step) vt100_redraw();
}

void vt100_toggle_view() {
  if (vt.mode != 1 || !vt.font_loaded) return;
  if (vt.view_visible) {
    // Only the flag changes: the pixels stay for whoever draws next, while printed text still goes
    // into the grid.
    vt.view_visible = 0;
    return;
  }
  vt.view_visible = 1;
  // Clears the margins beyond the last full cell, which vt100_redraw does not touch.
  fill_screen_default();
  vt100_redraw();
}

void vt100_cursor_draw() {
  if (vt.mode != 1 || !vt.view_visible) return;
  // An eighth of the cell, at least one pixel: a 12-pixel cell gives a bar 1 pixel wide.
  const uint32_t w = vt100_cell_width() / 8 ? vt100_cell_width() / 8 : 1;
  fb_fill_rect(vt100_col_to_x(vt.cursor_col), vt100_row_to_y(vt.cursor_row), w, vt100_cell_height(),
               vt100_effective_fg());
}

// Works from the current cursor position, so it must run before the cursor moves or the old bar
// stays on screen.
void vt100_cursor_erase() {
  if (vt.mode != 1 || !vt.view_visible) return;
  fb_fill_rect(vt100_col_to_x(vt.cursor_col), vt100_row_to_y(vt.cursor_row), vt100_cell_width(),
               vt100_cell_height(), vt100_effective_bg());
}

uint32_t vt100_columns() { return vt.columns; }
uint32_t vt100_rows() { return vt.rows; }

#if defined(DREVALCORE_HOST)
const Vt100State* vt100_state_for_tests() { return &vt; }
void vt100_reset_for_tests() { vt = Vt100State{}; }
const uint8_t* vt100_history_line_for_tests(uint32_t k) {
  uint32_t width;
  return vt100_history_line(k, &width);
}
#endif
