// The break key (see console_break.h).
#include "drevalcore/console/console_break.h"

#include "drevalcore/console/console.h"
#include "drevalcore/usb/xhci.h"
#include "engine/heartbeat.h"
#include "forth/vm_fleet.h"

namespace {

constexpr uint16_t KEY_C = 46, KEY_LEFTCTRL = 29, KEY_RIGHTCTRL = 97;
constexpr uint32_t TYPEAHEAD = 256;

constinit volatile uint32_t armed = 0;
constinit volatile uint32_t ctrl_held = 0;
// Foreground only: filled by the check, emptied by console_poll_key.
constinit uint8_t typeahead[TYPEAHEAD] = {};
// The ring's oldest byte is at ahead_read, and new ones go to (ahead_read + ahead_count) % 256:
// with 250 and 10 that is slot 4.
constinit uint32_t ahead_read = 0;
constinit uint32_t ahead_count = 0;
// No real tick count equals this start value, so the first poll is not skipped.
constinit uint64_t last_usb_poll = ~0ull;

void raise_break() {
  if (armed) vm_gate_raise(VM_GATE_BREAK);
}

void check_hook(VM*) { console_break_poll(); }

}  // namespace

// Calls may nest: the caller keeps the returned value and hands it to console_break_end. Only the
// outermost call clears the input bits, so an inner one does not lose a break already raised.
uint32_t console_break_begin() {
  uint32_t previous = armed;
  if (!vm_fleet_hooks.input) vm_fleet_hooks.input = check_hook;
  if (!previous) vm_gate_clear(VM_GATE_INPUT_BITS);
  armed = 1;
  return previous;
}

void console_break_end(uint32_t previous) {
  armed = previous;
  if (!previous) vm_gate_clear(VM_GATE_INPUT_BITS);
}

bool console_break_pending() { return (vm_switch_pending & VM_GATE_BREAK) != 0; }

void console_break_clear() { vm_gate_clear(VM_GATE_BREAK); }

// Only raises a gate bit and leaves the reading to console_break_poll, since the ring belongs to
// the foreground.
void console_break_tick() {
  if (armed) vm_gate_raise(VM_GATE_INPUT);
}

// True means the event is used up. Ctrl-C is swallowed on press and release, armed or not, but
// raises a break only on a press while armed.
bool console_break_key_event(uint16_t code, int32_t pressed) {
  if (code == KEY_LEFTCTRL || code == KEY_RIGHTCTRL) {
    ctrl_held = pressed != 0;
    return false;
  }
  if (code != KEY_C || !ctrl_held) return false;
  if (pressed) raise_break();
  return true;
}

// While not armed the byte is left to the caller as an ordinary character.
bool console_break_serial_byte(int32_t b) {
  if (b != CONSOLE_BREAK_CHAR || !armed) return false;
  raise_break();
  return true;
}

bool console_break_poll() {
  // At most once per heartbeat tick, as the console's own key poll does.
  if (xhci_keyboard_present() && heartbeat_ticks() != last_usb_poll) {
    last_usb_poll = heartbeat_ticks();
    xhci_poll();
  }
  while (ahead_count < TYPEAHEAD) {
    int32_t b = serial_getc_nowait();
    if (b < 0) break;
    if (console_break_serial_byte(b)) continue;
    typeahead[(ahead_read + ahead_count) % TYPEAHEAD] = static_cast<uint8_t>(b);
    ahead_count++;
  }
  return console_break_pending();
}

int32_t console_break_typeahead() {
  if (ahead_count == 0) return -1;
  int32_t b = typeahead[ahead_read];
  ahead_read = (ahead_read + 1) % TYPEAHEAD;
  ahead_count--;
  return b;
}
