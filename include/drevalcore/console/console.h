// Console output: every printed character goes through console_putc, which
// writes it to the serial line and, when screen routing is on, to the screen
// terminal. Each line starts with the coloured line tag of the VM whose output
// follows. This module also owns the serial line (PL011 or 16550, memory-mapped).
#pragma once

#include "drevalcore/rt/types.h"

struct FramebufferInfo;

// Serial line kinds of the console.
enum SerialKind : uint32_t { SERIAL_NONE = 0, SERIAL_16550 = 2, SERIAL_PL011 = 3 };

void console_serial_init(uint64_t dtb);
void console_report_serial();

void console_putc(char c);
void console_print(const char* text);
void console_println(const char* text);
// The value in decimal, no padding.
void console_print_u64(uint64_t value);

void console_request_newline();
void console_cancel_newline();
uint64_t console_chars_written();

void console_set_tag_name(const char* text);
const char* console_get_tag_name();
void console_copy_tag_name(char* buf, uint64_t size);
typedef const char* (*ConsoleTagUserFn)();
void console_set_tag_user_fn(ConsoleTagUserFn fn);

void console_set_screen_routing(int32_t on);
int32_t console_screen_routed();
void console_screen_init(const FramebufferInfo* fb, int32_t swap);
void console_screen_use_ttf();
void console_screen_clear();
void console_screen_scroll_back(uint32_t n);
void console_screen_scroll_forward(uint32_t n);
void console_screen_toggle_view();
void console_screen_cursor_on();
void console_screen_cursor_off();

void serial_write_byte(uint8_t b);
void serial_putc(char c);
int32_t serial_tx_ready();
int32_t serial_rx_ready();
int32_t serial_rx_ready_pair();
int32_t serial_getc_nowait();
uint32_t uart_read_reg(uint32_t n);
void uart_write_reg(uint32_t n, uint32_t v);

// The serial line's state, for the start-up report and the tests.
SerialKind serial_kind();
uint64_t serial_base();
