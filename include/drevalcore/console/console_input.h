// Console input: one character source merging the serial line (first) and the
// keyboards' key events, mapped through a US layout with shift, alt, caps lock,
// num lock and the keypad. Modifier state is shared by every reader.
#pragma once

#include "drevalcore/rt/types.h"

// Next character (0..255), or -1 when none is waiting; never blocks.
int32_t console_poll_key();
// Spins on console_poll_key until a character arrives.
int32_t console_wait_key();
// Consumes key events until one yields a character; -1 when none is left.
int32_t console_key_event_to_char();
int32_t console_keypad_char(uint16_t code);
void console_update_lock_leds();
