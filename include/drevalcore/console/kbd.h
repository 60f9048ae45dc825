// Key events: the one form in which every keyboard driver hands keys to the
// console. The USB boot keyboards fill the 64-entry USB key ring; virtio-input
// has its own ring. kbd_next_event reads the USB ring first, then virtio-input.
// Codes are Linux input key codes; pressed is 1 for a press or repeat, 0 for a
// release. The lock-LED byte (bit 0 Num Lock, bit 1 Caps Lock) starts at 1.
#pragma once

#include "drevalcore/rt/types.h"

struct KeyEvent {
  uint16_t code;
  int32_t pressed;
};

constexpr uint32_t USB_KEY_RING_SIZE = 64;

int32_t kbd_next_event(uint16_t* code, int32_t* pressed);
void usb_kbd_put_key(uint16_t code, int32_t pressed);
int32_t usb_kbd_get_key(uint16_t* code, int32_t* pressed);
void usb_kbd_set_leds(uint8_t leds);
uint8_t usb_kbd_get_leds();
