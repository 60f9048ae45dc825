// The vt100 terminal on the framebuffer, with its scrollback. The console
// feeds it every output byte while screen routing is on and forwards the
// screen operations below.
#pragma once

#include "drevalcore/types.h"

void vt100_boot_init();
void vt100_switch_to_ttf();
void vt100_putc(uint8_t c);
void vt100_clear();
void vt100_scroll_back(uint32_t n);
void vt100_scroll_forward(uint32_t n);
void vt100_toggle_view();
void vt100_cursor_draw();
void vt100_cursor_erase();
