// vt100 terminal. This build has no screen terminal: without a framebuffer
// (fb_ready answers 0) there is nothing to draw on, and every call does nothing.
#include "drevalcore/vt100.h"

void vt100_boot_init() {}
void vt100_switch_to_ttf() {}
void vt100_putc(uint8_t) {}
void vt100_clear() {}
void vt100_scroll_back(uint32_t) {}
void vt100_scroll_forward(uint32_t) {}
void vt100_toggle_view() {}
void vt100_cursor_draw() {}
void vt100_cursor_erase() {}
