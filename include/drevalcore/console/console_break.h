// The break key: Ctrl-C on the serial line, or Ctrl and C on a USB or virtio
// keyboard, ends the line that runs on the console.
//
// The input side only raises the VM's switch gate (forth/vm_fleet.h), which
// the inner interpreter already tests between words: the heartbeat asks for
// an input check while a line runs, the check (at a word boundary, in the
// foreground) reads the serial line and polls the USB keyboard, and a break
// key found there, or one a virtio-keyboard interrupt saw, raises the break.
// Serial bytes read by the check that are not a break are kept, in order, for
// the next console_poll_key. Keyboard Ctrl and C never types a character.
#pragma once

#include "drevalcore/rt/types.h"

// The console starts running a line: a break key from now on ends it. The
// previous state is returned for console_break_end (lines may nest). The
// first call installs the input check as the VM core's input hook, unless
// another is installed (a test's own).
uint32_t console_break_begin();
// The line is over: back to the previous state; when no line runs any more,
// a pending break is dropped.
void console_break_end(uint32_t previous);
// True while a break is pending.
bool console_break_pending();
// A console about to read a new line (a nested console's prompt): the break
// was for the line before it and is dropped.
void console_break_clear();

// The heartbeat's part (interrupt context): asks for an input check while a
// line runs.
void console_break_tick();
// A key event from a keyboard driver, before it goes into its ring
// (interrupt context for virtio): true when it is the break chord's C, which
// the driver then does not queue.
bool console_break_key_event(uint16_t code, int32_t pressed);
// The input check: serial bytes into the type-ahead, the USB keyboard polled;
// true when a break is pending afterwards.
bool console_break_poll();

// A byte read from the serial line: true when it is the break character
// while a line runs (the break is then raised and the byte is no key).
bool console_break_serial_byte(int32_t b);

// The type-ahead kept by the check: the next byte, or -1.
int32_t console_break_typeahead();
// The serial line's break character.
constexpr int32_t CONSOLE_BREAK_CHAR = 3;
