// Linear framebuffer left by the firmware's graphics output: the surface the
// screen terminal and the framebuffer words draw on. There is no back buffer:
// every primitive stores straight into frame-buffer memory (identity-mapped,
// written with aligned 32-bit volatile stores).
//
// The screen console start calls fb_init once with the firmware's
// description and a red/blue swap flag (1 for GOP pixel format 0); until then
// every drawing call does nothing. Coordinates and sizes are unsigned; (0, 0)
// is the top-left pixel and y grows downwards. Colours are 0xRRGGBB in the low
// 24 bits. Everything is clipped to the screen. Foreground only, no locking.
#pragma once

#include "drevalcore/rt/types.h"

struct FramebufferInfo;

// The built-in 8x16 font: 256 glyphs of 16 bytes, byte 0 the bottom row,
// bit 7 the leftmost pixel (code page 437 repertoire).
extern const uint8_t font_8x16[256][16];
// The 16 ANSI colours in order (0 black .. 15 bright white).
extern const uint32_t vga_palette[16];

// Records the framebuffer description; `swap` is 1 when red and blue trade
// places. Ignored for a null description, a zero base, width or height, or
// one whose scan line is shorter than its width or whose size (when given)
// cannot hold its scan lines. A later call records the new description.
void fb_init(const FramebufferInfo* fb, uint32_t swap);
// 1 once a framebuffer is usable, else 0.
uint32_t fb_ready();
uint32_t fb_width();   // 0 before fb_init
uint32_t fb_height();  // 0 before fb_init
// Pixel size of one font_8x16 cell: 8 and 16 times the scale (4 from 3840
// pixels wide, 2 from 2560, else 1).
uint32_t fb_cell_width();
uint32_t fb_cell_height();
// The value stored for a colour: red and blue exchanged when swapping, the
// top byte always 0.
uint32_t fb_color(uint32_t rgb);
void fb_put_pixel(uint32_t x, uint32_t y, uint32_t rgb);
void fb_fill_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t rgb);
// The 16 bytes of glyph (c & 0xFF).
const uint8_t* fb_font_glyph(uint32_t c);
// One opaque scaled font_8x16 glyph with its top-left corner at (x, y).
void fb_draw_glyph(uint32_t x, uint32_t y, uint32_t c, uint32_t fg, uint32_t bg);
// Scrolls the whole screen up by n pixel rows, filling the rows freed.
void fb_scroll_up(uint32_t n, uint32_t fill);
// Scrolls one (clipped) rectangle up by n rows inside itself.
void fb_scroll_rect_up(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t n, uint32_t fill);
// Four corner rectangles of 1/8 of the screen: red, green, blue, yellow.
void fb_test_pattern();
