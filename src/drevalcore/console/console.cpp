// Console output: every character the system prints passes console_putc.
//
// Each character goes to the serial line and, while screen routing is on and
// a framebuffer is ready, to the vt100 terminal. When a tag name is set, the
// first character of every line is preceded by the coloured tag naming the
// VM whose output follows ("[name] " or "[user@name] "). The tag itself is
// not counted in console_chars_written. A requested newline is emitted before
// the next character, but only when the current line already carries a tag.
#include "drevalcore/console/console.h"
#include "drevalcore/boot/boot_info.h"
#include "drevalcore/display/fb.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/display/vt100.h"

namespace {

constexpr uint32_t TAG_CAPACITY = 64;  // at most 63 characters and a NUL

constexpr const char TAG_COLOUR_ON[] = "\x1b[38;2;255;165;0m";  // orange foreground
constexpr const char TAG_COLOUR_OFF[] = "\x1b[39m";             // default foreground

constinit uint32_t screen_routing = 1;
constinit uint32_t line_start = 1;
constinit uint32_t newline_pending = 0;
constinit uint64_t chars_written = 0;
constinit char tag_buf[TAG_CAPACITY] = {};
constinit const char* tag_name = nullptr;
constinit ConsoleTagUserFn tag_user_fn = nullptr;

void tag_out(char c) {
  serial_putc(c);
  if (console_screen_routed()) vt100_putc(static_cast<uint8_t>(c));
}

void tag_out(const char* s) {
  while (*s) tag_out(*s++);
}

void console_print_tag() {
  tag_out(TAG_COLOUR_ON);
  tag_out('[');
  const char* user = tag_user_fn ? tag_user_fn() : nullptr;
  if (user && user[0]) {
    tag_out(user);
    tag_out('@');
  }
  tag_out(tag_name);
  tag_out(']');
  tag_out(TAG_COLOUR_OFF);
  tag_out(' ');
}

void console_emit_char(char c) {
  if (tag_name && line_start && c != '\n') {
    console_print_tag();
    line_start = 0;
  }
  serial_putc(c);
  if (c == '\n') line_start = 1;
  if (console_screen_routed()) {
    if (c == '\n') vt100_putc('\r');
    vt100_putc(static_cast<uint8_t>(c));
  }
}

}  // namespace

void console_putc(char c) {
  if (newline_pending) {
    newline_pending = 0;
    chars_written++;
    console_emit_char('\n');
  }
  chars_written++;
  console_emit_char(c);
}

void console_print(const char* text) {
  if (!text) return;
  while (*text) console_putc(*text++);
}

void console_println(const char* text) {
  console_print(text);
  console_putc('\n');
}

void console_print_u64(uint64_t value) {
  char digits[24];
  *rt::u64_to_dec(digits, value) = 0;
  console_print(digits);
}

void console_request_newline() {
  if (!line_start) newline_pending = 1;
}

void console_cancel_newline() { newline_pending = 0; }

uint64_t console_chars_written() { return chars_written; }

void console_set_tag_name(const char* text) {
  if (!text || !text[0]) {
    tag_name = nullptr;
    return;
  }
  uint32_t n = 0;
  while (n < TAG_CAPACITY - 1 && text[n]) {
    tag_buf[n] = text[n];
    n++;
  }
  tag_buf[n] = 0;
  tag_name = tag_buf;
}

const char* console_get_tag_name() { return tag_name; }

void console_copy_tag_name(char* buf, uint64_t size) {
  if (!buf || size == 0) return;
  uint64_t n = 0;
  if (tag_name)
    while (n + 1 < size && tag_name[n]) {
      buf[n] = tag_name[n];
      n++;
    }
  buf[n] = 0;
}

void console_set_tag_user_fn(ConsoleTagUserFn fn) { tag_user_fn = fn; }

void console_set_screen_routing(int32_t on) { screen_routing = on != 0; }

int32_t console_screen_routed() { return screen_routing && fb_ready(); }

void console_screen_init(const FramebufferInfo* fb, int32_t swap) {
  if (fb && fb->base != 0) fb_init(fb, swap ? 1 : 0);
  if (fb_ready()) vt100_boot_init();
}

void console_screen_use_ttf() {
  if (fb_ready()) vt100_switch_to_ttf();
}

void console_screen_clear() {
  if (fb_ready()) vt100_clear();
}

void console_screen_scroll_back(uint32_t n) {
  if (fb_ready()) vt100_scroll_back(n);
}

void console_screen_scroll_forward(uint32_t n) {
  if (fb_ready()) vt100_scroll_forward(n);
}

void console_screen_toggle_view() {
  if (console_screen_routed()) vt100_toggle_view();
}

void console_screen_cursor_on() {
  if (console_screen_routed()) vt100_cursor_draw();
}

void console_screen_cursor_off() {
  if (console_screen_routed()) vt100_cursor_erase();
}
