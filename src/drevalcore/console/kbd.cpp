// Key-event rings. Writer and reader of the USB ring both run in the
// foreground, so no lock is needed; a full ring drops the new event.
#include "drevalcore/console/kbd.h"

#include "drevalcore/virtio/virtio_input.h"

namespace {
struct UsbKey {
  uint16_t code;
  uint8_t pressed;
};
constinit UsbKey usb_ring[USB_KEY_RING_SIZE] = {};
constinit uint32_t usb_count = 0;
constinit uint32_t usb_read = 0;
constinit uint8_t lock_leds = 1;
}  // namespace

void usb_kbd_put_key(uint16_t code, int32_t pressed) {
  if (code == 0 || usb_count == USB_KEY_RING_SIZE) return;
  usb_ring[(usb_read + usb_count) % USB_KEY_RING_SIZE] = UsbKey{code, static_cast<uint8_t>(pressed != 0)};
  usb_count++;
}

int32_t usb_kbd_get_key(uint16_t* code, int32_t* pressed) {
  if (usb_count == 0) return 0;
  const UsbKey& k = usb_ring[usb_read];
  if (code) *code = k.code;
  if (pressed) *pressed = k.pressed;
  usb_read = (usb_read + 1) % USB_KEY_RING_SIZE;
  usb_count--;
  return 1;
}

int32_t kbd_next_event(uint16_t* code, int32_t* pressed) {
  if (usb_kbd_get_key(code, pressed)) return 1;
  uint16_t c = 0;
  int32_t v = 0;
  if (!virtio_input_get_key(&c, &v)) return 0;
  if (code) *code = c;
  if (pressed) *pressed = v != 0 ? 1 : 0;  // an autorepeat counts as a press
  return 1;
}

void usb_kbd_set_leds(uint8_t leds) { lock_leds = leds; }
uint8_t usb_kbd_get_leds() { return lock_leds; }
