// Shared between the terminal's two halves: vt100.cpp (control sequences and
// printing) and vt100_screen.cpp (modes, scrollback, history and view).
#pragma once

#include "drevalcore/display/vt100.h"

extern Vt100State vt100_state;

uint32_t vt100_cell_width();
uint32_t vt100_cell_height();
uint32_t vt100_col_to_x(uint32_t col);
uint32_t vt100_row_to_y(uint32_t row);
uint32_t vt100_effective_fg();
uint32_t vt100_effective_bg();
void vt100_reset_attributes();
void vt100_reset_parser();
void vt100_set_cursor(uint32_t row, uint32_t col);
void vt100_erase_display(int32_t mode);
void vt100_scroll_lines(uint32_t n);
// One cell drawn opaque in the current mode's glyphs.
void vt100_put_cell(uint32_t col, uint32_t row, uint8_t ch, uint32_t fg, uint32_t bg);
void vt100_draw_ttf_cell(uint32_t x, uint32_t y, uint8_t ch, uint32_t fg, uint32_t bg);
// Line k of the history and its width in characters; null past everything
// when there is no text storage.
const uint8_t* vt100_history_line(uint32_t k, uint32_t* width);
// Fills every line of a grid with spaces and a NUL.
void vt100_blank_lines(uint8_t* lines, uint32_t count, uint32_t stride);
