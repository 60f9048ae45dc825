// Console input and the US key map. Key codes are Linux input codes.
#include "drevalcore/console/console_input.h"

#include "drevalcore/console/console.h"
#include "drevalcore/console/console_break.h"
#include "drevalcore/console/kbd.h"
#include "drevalcore/usb/xhci.h"
#include "engine/heartbeat.h"

namespace {

// Key codes 0..97; 0 means no character.
constexpr char keymap_plain[98] = {
    0,   0,   '1', '2', '3', '4', '5', '6', '7', '8', '9', '0', '-', '=', 0,   0,    //  0-15
    'q', 'w', 'e', 'r', 't', 'y', 'u', 'i', 'o', 'p', '[', ']', 0,   0,   'a', 's',  // 16-31
    'd', 'f', 'g', 'h', 'j', 'k', 'l', ';', '\'', '`', 0,  '\\', 'z', 'x', 'c', 'v', // 32-47
    'b', 'n', 'm', ',', '.', '/', 0,   0,   0,   ' ',                                 // 48-57
};
// Must keep the same positions as keymap_plain, since one key code indexes both. Entries from 58
// up are not listed and are therefore 0.
constexpr char keymap_shift[98] = {
    0,   0,   '!', '@', '#', '$', '%', '^', '&', '*', '(', ')', '_', '+', 0,   0,    //  0-15
    'Q', 'W', 'E', 'R', 'T', 'Y', 'U', 'I', 'O', 'P', '{', '}', 0,   0,   'A', 'S',  // 16-31
    'D', 'F', 'G', 'H', 'J', 'K', 'L', ':', '"', '~', 0,   '|', 'Z', 'X', 'C', 'V',  // 32-47
    'B', 'N', 'M', '<', '>', '?', 0,   0,   0,   ' ',                                 // 48-57
};

constexpr uint16_t KEY_BACKSPACE = 14, KEY_TAB = 15, KEY_ENTER = 28, KEY_LEFTSHIFT = 42, KEY_RIGHTSHIFT = 54,
                   KEY_LEFTALT = 56, KEY_CAPSLOCK = 58, KEY_NUMLOCK = 69, KEY_102ND = 86, KEY_RIGHTALT = 100;

constinit int32_t shift_held = 0;
constinit int32_t alt_held = 0;
constinit int32_t caps_lock = 0;
// Starts on, so the keypad gives digits before Num Lock is ever pressed.
constinit int32_t num_lock = 1;
constinit uint64_t last_xhci_poll_tick = 0;

}  // namespace

// The operators and Enter work in either Num Lock state; digits and the point need it on. 0 means
// no character, and the caller then goes on to its other tests.
int32_t console_keypad_char(uint16_t code) {
  switch (code) {
    case 55: return '*';
    case 74: return '-';
    case 78: return '+';
    case 96: return '\n';
    case 98: return '/';
    default: break;
  }
  if (!num_lock) return 0;
  switch (code) {
    case 71: return '7';
    case 72: return '8';
    case 73: return '9';
    case 75: return '4';
    case 76: return '5';
    case 77: return '6';
    case 79: return '1';
    case 80: return '2';
    case 81: return '3';
    case 82: return '0';
    case 83: return '.';
    default: return 0;
  }
}

// Bit 0 is Num Lock and bit 1 Caps Lock, so both on sends 3.
void console_update_lock_leds() { usb_kbd_set_leds(static_cast<uint8_t>((caps_lock ? 2 : 0) | (num_lock ? 1 : 0))); }

// Takes events until one yields a character and leaves the rest queued for the next call. Returns
// -1 once the queue is empty.
int32_t console_key_event_to_char() {
  uint16_t code;
  int32_t pressed;
  while (kbd_next_event(&code, &pressed)) {
    if (code == KEY_LEFTSHIFT || code == KEY_RIGHTSHIFT) {
      shift_held = pressed;
      continue;
    }
    if (code == KEY_LEFTALT || code == KEY_RIGHTALT) {
      alt_held = pressed;
      continue;
    }
    // Shift and Alt are handled above because their releases matter; from here on only presses
    // count.
    if (!pressed) continue;
    if (code == KEY_CAPSLOCK || code == KEY_NUMLOCK) {
      if (code == KEY_CAPSLOCK) caps_lock = !caps_lock;
      else num_lock = !num_lock;
      console_update_lock_leds();
      continue;
    }
    // Has to come before the check against 97, because the keypad's '/' is code 98.
    if (int32_t k = console_keypad_char(code)) return k;
    if (code == KEY_102ND) return shift_held ? '|' : '\\';
    // Tab never gives a character: with Alt it toggles the screen view, alone it is dropped.
    if (code == KEY_TAB) {
      if (alt_held) console_screen_toggle_view();
      continue;
    }
    if (code == KEY_ENTER) return '\n';
    if (code == KEY_BACKSPACE) return 127;
    // Both maps have 98 entries, so 97 is the last valid index.
    if (code > 97) continue;
    char plain = keymap_plain[code];
    bool use_shift = shift_held != 0;
    // Caps Lock inverts Shift for letters only: with both on, the A key gives 'a', while the 1 key
    // with Caps Lock alone still gives '1'.
    if (plain >= 'a' && plain <= 'z' && caps_lock) use_shift = !use_shift;
    char c = use_shift ? keymap_shift[code] : plain;
    if (c) return static_cast<uint8_t>(c);
  }
  return -1;
}

int32_t console_poll_key() {
  if (xhci_keyboard_present()) {
    uint64_t t = heartbeat_ticks();
    // Callers may spin on this function, so the controller is polled at most once per heartbeat
    // tick.
    if (t != last_xhci_poll_tick) {
      last_xhci_poll_tick = t;
      xhci_poll();
    }
  }
  // Bytes set aside by console_break_poll arrived before anything still waiting on the serial
  // line, so they go first to keep the typing order.
  int32_t b = console_break_typeahead();
  if (b >= 0) return b;
  b = serial_getc_nowait();
  // Ctrl-C while a line runs (a KEY in it) is the break, not a key.
  if (console_break_serial_byte(b)) return -1;
  if (b >= 0) return b;
  // USB keys are looked at only when the serial line has nothing to give.
  return console_key_event_to_char();
}

// Spins without a timeout until there is a key, so the result is never negative.
int32_t console_wait_key() {
  for (;;) {
    int32_t c = console_poll_key();
    if (c >= 0) return c;
  }
}
