// USB boot keyboard: SET_PROTOCOL(boot), then one 8-byte boot report read
// always outstanding on the interrupt IN endpoint; each report is compared
// with the previous one and the differences become press and release events
// in the USB key ring (kbd.h). The lock LEDs follow usb_kbd_get_leds through
// SET_REPORT. A key held across reports gives one press: no autorepeat here.
//
// Reports arrive only while something calls xhci_poll.
#pragma once

#include "xhci.h"

// Events for the differences between prev and the report; prev becomes the
// new report. Reports of 2 bytes or fewer and ErrorRollOver reports change
// nothing.
void usb_kbd_report_diff(uint8_t prev[8], const uint8_t* report, int32_t length);
void usb_kbd_release_all(uint8_t prev[8]);
int32_t usb_kbd_usage_in_report(const uint8_t* keys, uint32_t n, uint8_t usage);
// Linux input key code of a Keyboard/Keypad page usage; 0 for none.
uint16_t usb_kbd_usage_to_keycode(uint8_t usage);

int32_t xhci_kbd_set_boot_protocol(XhciController* c, uint32_t slot_id);
void xhci_kbd_queue_report(XhciController* c, uint32_t slot_id, XhciSlot* s);
int32_t xhci_kbd_set_leds(XhciController* c, uint32_t slot_id, uint8_t leds);

// Event handlers called by xhci_process_events and the step pass.
void xhci_kbd_report_event(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code, uint32_t residual);
void xhci_kbd_transfer_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code);
void xhci_kbd_service(XhciController* c, uint32_t slot_id, XhciSlot* s);
