// vt100 terminal: the byte parser, CSI dispatch, SGR colours, erasing and
// printing at the cursor.
//
// Parser states: 0 normal, 1 after ESC, 2 inside CSI (at most 16 parameters;
// later ";" keep adding digits to the 16th), 3 after ESC # and 4 after ESC (
// or ESC ) (the next byte is dropped). Positions are always clamped to the
// screen. Erasing paints pixels only and leaves the grid's text alone; all
// painting here happens only while the view is visible.
#include "drevalcore/display/fb.h"
#include "vt100_internal.h"

namespace {

constexpr uint8_t BS = 8, TAB = 9, LF = 10, CR = 13, ESC = 27;
// csi_byte saturates at this value, so a long run of digits never turns negative and gets mistaken
// for an omitted parameter.
constexpr int32_t PARAM_LIMIT = 0x7FFFFFFF;

Vt100State& vt = vt100_state;

// Adds 85 to each 8-bit channel and stops at 255, so no carry spills into the next channel:
// 0xAA0000 becomes 0xFF5555. The bound is 171 because 170 + 85 is exactly 255.
uint32_t brighten(uint32_t rgb) {
  uint32_t out = 0;
  for (uint32_t shift = 0; shift <= 16; shift += 8) {
    const uint32_t c = (rgb >> shift) & 0xFF;
    out |= (c < 171 ? c + 85 : 255) << shift;
  }
  return out;
}

// A negative entry marks an omitted parameter, so "ESC[;5H" yields the default for parameter 0 and
// 5 for parameter 1. An explicit 0 comes back as 0; callers that treat it as omitted test for that
// themselves.
int32_t csi_param(uint32_t i, int32_t dflt) {
  if (i >= vt.param_count || vt.params[i] < 0) return dflt;
  return vt.params[i];
}

uint32_t color_256(int32_t index) {
  const uint32_t i = static_cast<uint32_t>(index);
  if (i < 16) return vga_palette[i];
  if (i < 232) {
    // Indices 16 to 231 form a 6 x 6 x 6 cube with red as the slowest digit. Index 196 gives k =
    // 180, digits 5, 0, 0, and so 0xFF0000.
    const uint32_t k = i - 16;
    auto level = [](uint32_t v) { return v == 0 ? 0u : 55u + 40u * v; };
    return (level(k / 36) << 16) | (level((k % 36) / 6) << 8) | level(k % 6);
  }
  // Grey ramp: index 232 gives 8 in each channel, 255 gives 238.
  const uint32_t g = 8 + 10 * (i - 232);
  return (g << 16) | (g << 8) | g;
}

// An extended colour (38 or 48) at parameter i; answers the index of the last
// parameter it used and the colour through *out, or i alone when malformed.
uint32_t extended_color(uint32_t i, uint32_t* out, bool* ok) {
  const int32_t kind = csi_param(i + 1, 0);
  *ok = false;
  if (kind == 2 && i + 4 < vt.param_count) {
    const uint32_t r = static_cast<uint32_t>(csi_param(i + 2, 0));
    const uint32_t g = static_cast<uint32_t>(csi_param(i + 3, 0));
    const uint32_t b = static_cast<uint32_t>(csi_param(i + 4, 0));
    *out = (r << 16) | (g << 8) | b;
    *ok = true;
    return i + 4;
  }
  if (kind == 5 && i + 2 < vt.param_count) {
    *out = color_256(csi_param(i + 2, 0));
    *ok = true;
    return i + 2;
  }
  // With i unchanged, sgr resumes at the very next parameter and reads it as an ordinary code.
  return i;
}

// Codes apply from left to right, so "0;1" resets and then sets bold. An omitted parameter reads
// as 0 and therefore resets too.
void sgr() {
  if (vt.param_count == 0) {
    vt100_reset_attributes();
    return;
  }
  for (uint32_t i = 0; i < vt.param_count; i++) {
    const int32_t v = csi_param(i, 0);
    if (v == 0) vt100_reset_attributes();
    else if (v == 1) vt.bold = 1;
    else if (v == 4) vt.underline = 1;
    else if (v == 7) vt.reverse = 1;
    else if (v == 21 || v == 22) vt.bold = 0;
    else if (v == 24) vt.underline = 0;
    else if (v == 27) vt.reverse = 0;
    else if (v >= 30 && v <= 37) vt.fg = vga_palette[v - 30];
    else if (v == 39) vt.fg = vt.default_fg;
    else if (v >= 40 && v <= 47) vt.bg = vga_palette[v - 40];
    else if (v == 49) vt.bg = vt.default_bg;
    else if (v >= 90 && v <= 97) vt.fg = vga_palette[v - 82];
    else if (v >= 100 && v <= 107) vt.bg = vga_palette[v - 92];
    else if (v == 38 || v == 48) {
      uint32_t colour;
      bool ok;
      // i lands on the last parameter used and the loop's increment steps past it: for "38;5;196",
      // i goes from 0 to 2 and the loop ends at 3.
      i = extended_color(i, &colour, &ok);
      if (ok) (v == 38 ? vt.fg : vt.bg) = colour;
    }
  }
}

// Both column bounds are inclusive. The fill is vt.bg itself, whether or not reverse is set. With
// zero columns the col0 test rejects the call before columns - 1 is computed.
void erase_cells(uint32_t row, uint32_t col0, uint32_t col1) {
  if (!vt.view_visible || row >= vt.rows || col0 > col1 || col0 >= vt.columns) return;
  if (col1 >= vt.columns) col1 = vt.columns - 1;
  const uint32_t cw = vt100_cell_width();
  fb_fill_rect(vt100_col_to_x(col0), vt100_row_to_y(row), (col1 - col0 + 1) * cw, vt100_cell_height(), vt.bg);
}

void erase_line(int32_t mode) {
  if (vt.columns == 0) return;
  if (mode == 0) erase_cells(vt.cursor_row, vt.cursor_col, vt.columns - 1);
  else if (mode == 1) erase_cells(vt.cursor_row, 0, vt.cursor_col);
  else erase_cells(vt.cursor_row, 0, vt.columns - 1);
}

void csi_dispatch(uint8_t final) {
  const int32_t p0 = csi_param(0, -1);
  const int32_t p1 = csi_param(1, -1);
  // An omitted or zero count moves by one.
  const uint32_t n = p0 > 0 ? static_cast<uint32_t>(p0) : 1;
  switch (final) {
    case 'A':
      vt100_set_cursor(vt.cursor_row > n ? vt.cursor_row - n : 0, vt.cursor_col);
      break;
    case 'B':
      // Saturates because a wrapped sum would land near the top; vt100_set_cursor then clamps to
      // the last row.
      vt100_set_cursor(n > 0xFFFFFFFFu - vt.cursor_row ? 0xFFFFFFFFu : vt.cursor_row + n, vt.cursor_col);
      break;
    case 'C':
      vt100_set_cursor(vt.cursor_row, n > 0xFFFFFFFFu - vt.cursor_col ? 0xFFFFFFFFu : vt.cursor_col + n);
      break;
    case 'D':
      vt100_set_cursor(vt.cursor_row, vt.cursor_col > n ? vt.cursor_col - n : 0);
      break;
    case 'H':
    case 'f':
      // Parameters count from 1 and the cursor from 0: "ESC[5;10H" goes to row 4, column 9. Zero
      // or omitted means the first row or column.
      vt100_set_cursor(p0 > 0 ? static_cast<uint32_t>(p0 - 1) : 0, p1 > 0 ? static_cast<uint32_t>(p1 - 1) : 0);
      break;
    case 'J':
      vt100_erase_display(csi_param(0, 0));
      break;
    case 'K':
      erase_line(csi_param(0, 0));
      break;
    case 'm':
      sgr();
      break;
    case 's':
      // Shares its slot with ESC 7, so either form of restore returns to whichever save came last.
      // Only the position is kept, not the attributes.
      vt.saved_col = vt.cursor_col;
      vt.saved_row = vt.cursor_row;
      break;
    case 'u':
      vt100_set_cursor(vt.saved_row, vt.saved_col);
      break;
    default:
      break;
  }
}

// The column stays as it is; a new line from its left edge needs CR as well. On the last row the
// text moves up and the cursor remains there.
void line_feed() {
  if (vt.rows == 0) return;
  if (vt.cursor_row + 1 < vt.rows) {
    vt.cursor_row++;
  } else {
    vt100_scroll_lines(1);
    vt.cursor_row = vt.rows - 1;
  }
}

// Wraps as soon as the last column is filled, so a character printed in the bottom right cell
// scrolls the screen at once.
void advance_cursor() {
  if (++vt.cursor_col < vt.columns) return;
  vt.cursor_col = 0;
  line_feed();
}

void print_char(uint8_t c) {
  // The text is stored even while the view is hidden, which lets vt100_redraw show it later.
  if (vt.grid && vt.cursor_row < vt.rows && vt.cursor_col < vt.columns)
    vt.grid[static_cast<uint64_t>(vt.cursor_row) * vt.stride + vt.cursor_col] = c;
  // Brightening follows the reverse swap, so it affects whichever colour the glyph is drawn in,
  // never the cell's background.
  uint32_t colour = vt100_effective_fg();
  if (vt.bold) colour = brighten(colour);
  if (vt.view_visible && vt.cursor_row < vt.rows && vt.cursor_col < vt.columns) {
    const uint32_t x = vt100_col_to_x(vt.cursor_col), y = vt100_row_to_y(vt.cursor_row);
    vt100_put_cell(vt.cursor_col, vt.cursor_row, c, colour, vt100_effective_bg());
    if (vt.underline) {
      if (vt.mode == 1) {
        fb_fill_rect(x, y + 22, VT100_TTF_CELL_WIDTH, 1, colour);
      } else {
        // Thickness and position follow the font's scale: a 16-pixel cell gets one line at row 14,
        // a 32-pixel cell two lines from row 28.
        const uint32_t scale = fb_cell_height() / 16;
        fb_fill_rect(x, y + 14 * scale, vt100_cell_width(), scale, colour);
      }
    }
  }
  advance_cursor();
}

void escape(uint8_t c) {
  vt.parser_state = 0;
  switch (c) {
    case '[':
      // The reset also puts the parser in state 0, so state 2 must be set after it.
      vt100_reset_parser();
      vt.parser_state = 2;
      break;
    case '7':
      vt.saved_col = vt.cursor_col;
      vt.saved_row = vt.cursor_row;
      break;
    case '8':
      vt100_set_cursor(vt.saved_row, vt.saved_col);
      break;
    case 'M':
      if (vt.cursor_row > 0) vt.cursor_row--;
      else fb_fill_rect(0, 0, fb_width(), vt100_cell_height(), vt.default_bg);
      break;
    case 'c':
      vt100_reset_attributes();
      vt100_set_cursor(0, 0);
      vt100_erase_display(2);
      break;
    case '#':
      vt.parser_state = 3;
      break;
    case '(':
    case ')':
      vt.parser_state = 4;
      break;
    default:
      break;
  }
}

void csi_byte(uint8_t c) {
  if (c >= '0' && c <= '9') {
    if (vt.param_count < VT100_MAX_PARAMS) {
      int32_t& p = vt.params[vt.param_count];
      // The first digit replaces the -1 marker: "12" goes from -1 to 1 to 12. The sum is formed in
      // 64 bits, so it can be compared with the limit before narrowing.
      const int64_t v = static_cast<int64_t>(p < 0 ? 0 : p) * 10 + (c - '0');
      p = v > PARAM_LIMIT ? PARAM_LIMIT : static_cast<int32_t>(v);
      vt.param_started = 1;
    }
  } else if (c == ';') {
    // Stops at the last slot, which keeps param_count a valid index while digits arrive.
    if (vt.param_count < VT100_MAX_PARAMS - 1) vt.param_count++;
    vt.param_started = 0;
  } else if (c == '?' || c == '>' || c == '<' || c == '!') {
    // private markers: skipped
  } else if (c >= 0x40 && c <= 0x7E) {
    // A ";" seen means the count already moved past parameter 0.
    if (vt.param_started || vt.param_count > 0) vt.param_count++;
    vt.parser_state = 0;
    csi_dispatch(c);
  } else {
    // Any other byte abandons the sequence and is itself dropped.
    vt.parser_state = 0;
  }
}

}  // namespace

void vt100_putc(uint8_t c) {
  if (!vt.ready) return;
  // A pending sequence takes the byte before the control characters are looked at. The state
  // persists between calls, so a sequence may be split across several writes.
  switch (vt.parser_state) {
    case 1:
      escape(c);
      return;
    case 2:
      csi_byte(c);
      return;
    case 3:
    case 4:
      vt.parser_state = 0;
      return;
    default:
      break;
  }
  if (c == BS) {
    if (vt.cursor_col > 0) vt.cursor_col--;
  } else if (c == TAB) {
    // Next multiple of 8: column 5 goes to 8, and 8 to 16. Skipped cells are not written.
    const uint32_t next = (vt.cursor_col + 8) & ~7u;
    if (next >= vt.columns) {
      vt.cursor_col = 0;
      line_feed();
    } else {
      vt.cursor_col = next;
    }
  } else if (c == LF) {
    line_feed();
  } else if (c == CR) {
    vt.cursor_col = 0;
  } else if (c == ESC) {
    vt.parser_state = 1;
  } else if (c >= 32) {
    print_char(c);
  }
}

void vt100_puts(const char* s) {
  if (s == nullptr) return;
  while (*s) vt100_putc(static_cast<uint8_t>(*s++));
}

void vt100_erase_display(int32_t mode) {
  if (mode == 0) {
    erase_line(0);
    for (uint32_t r = vt.cursor_row + 1; r < vt.rows; r++) erase_cells(r, 0, vt.columns - 1);
  } else if (mode == 1) {
    for (uint32_t r = 0; r < vt.cursor_row && r < vt.rows; r++) erase_cells(r, 0, vt.columns - 1);
    erase_line(1);
  } else {
    // Covers the whole framebuffer, including edge pixels outside the last full cell, in the
    // default background; the partial modes use the current one and leave the cursor in place.
    if (vt.view_visible) fb_fill_rect(0, 0, fb_width(), fb_height(), vt.default_bg);
    vt.cursor_col = 0;
    vt.cursor_row = 0;
  }
}
