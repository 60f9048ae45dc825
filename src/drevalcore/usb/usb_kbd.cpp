// USB boot keyboard: boot protocol, report reads on the interrupt endpoint,
// report diffing into the USB key ring, and the lock LEDs.
#include "drevalcore/usb/usb_kbd.h"

#include "drevalcore/console/console.h"
#include "drevalcore/console/console_break.h"
#include "drevalcore/console/kbd.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "xhci_context.h"

namespace {

constexpr uint8_t HID_SET_REPORT = 0x09, HID_SET_PROTOCOL = 0x0B;
constexpr uint8_t HID_CLASS_INTERFACE_OUT = 0x21;
constexpr uint16_t HID_REPORT_OUTPUT = 0x0200;
// A keyboard that cannot resolve the keys held down fills its key bytes with usage 1. Usage 0 is
// an empty key byte, so the comparisons with > in usb_kbd_report_diff skip both values.
constexpr uint8_t USAGE_ERROR_ROLLOVER = 1;
constexpr uint32_t MAX_REPORT_READ = 64;

// Modifier bit n of report byte 0 to its key code.
constexpr uint16_t kModifierCodes[8] = {29, 42, 56, 125, 97, 54, 100, 126};

// Keyboard/Keypad page usages 0..101 to Linux input key codes.
constexpr uint8_t kUsageCodes[102] = {
    0,   0,   0,   0,                                                                   // none, rollover, ...
    30,  48,  46,  32,  18,  33,  34,  35,  23,  36,  37,  38,  50,  49,  24,  25,  16,  // A..Q
    19,  31,  20,  22,  47,  17,  45,  21,  44,                                         // R..Z
    2,   3,   4,   5,   6,   7,   8,   9,   10,  11,                                    // 1..9, 0
    28,  1,   14,  15,  57,  12,  13,  26,  27,  43,  43,  39,  40,  41,  51,  52,  53,  // Enter ... /
    58,  59,  60,  61,  62,  63,  64,  65,  66,  67,  68,  87,  88,                     // Caps, F1..F12
    99,  70,  119, 110, 102, 104, 111, 107, 109, 106, 105, 108, 103,                    // PrtSc ... Up
    69,  98,  55,  74,  78,  96,  79,  80,  81,  75,  76,  77,  71,  72,  73,  82,  83,  // NumLock, keypad
    86,  127,                                                                           // non-US \, App
};
static_assert(sizeof(kUsageCodes) == 102, "usages 0..101");

// The read that asks for a report and the event that turns its residual into a length must use the
// same size, so both take it from here. A kbd_mps of 0 gives 8, and 100 is cut to 64.
uint32_t report_read_length(const XhciSlot* s) {
  uint32_t m = s->kbd_mps ? s->kbd_mps : 8;
  return m > MAX_REPORT_READ ? MAX_REPORT_READ : m;
}

// Usages without a key code, such as 0 or anything above 101, are dropped here because their code
// is 0.
void put_usage(uint8_t usage, int32_t pressed) {
  uint16_t code = usb_kbd_usage_to_keycode(usage);
  // The break chord's C is no key: it raises the break instead.
  if (code && !console_break_key_event(code, pressed)) usb_kbd_put_key(code, pressed);
}

}  // namespace

uint16_t usb_kbd_usage_to_keycode(uint8_t usage) { return usage < sizeof kUsageCodes ? kUsageCodes[usage] : 0; }

int32_t usb_kbd_usage_in_report(const uint8_t* keys, uint32_t n, uint8_t usage) {
  if (!keys) return 0;
  for (uint32_t i = 0; i < n; i++)
    if (keys[i] == usage) return 1;
  return 0;
}

// Compares reports by membership, not by position, because a key may move to another byte while it
// stays down. With prev {0,0,4,5} and a report {2,0,5,6}, modifier bit 1 sends 42 down, usage 4
// sends 30 up, usage 6 sends 46 down, and usage 5 sends nothing. A report of two bytes or fewer
// leaves prev as it was; bytes missing from a longer one count as zero, so keys there are
// released.
void usb_kbd_report_diff(uint8_t prev[8], const uint8_t* report, int32_t length) {
  if (!prev || !report || length <= 2) return;
  if (length > 8) length = 8;
  uint8_t now[8] = {};
  for (int32_t i = 0; i < length; i++) now[i] = report[i];
  // Leaving prev untouched keeps the held keys down until a readable report arrives; storing the
  // rollover bytes would release all of them.
  if (now[2] == USAGE_ERROR_ROLLOVER) return;

  // Modifiers go first, so a Shift that arrives in the same report as a letter is already down
  // when the letter is put.
  for (uint32_t bit = 0; bit < 8; bit++) {
    uint8_t was = (prev[0] >> bit) & 1, is = (now[0] >> bit) & 1;
    if (was != is && !console_break_key_event(kModifierCodes[bit], is)) usb_kbd_put_key(kModifierCodes[bit], is);
  }
  for (uint32_t i = 2; i < 8; i++)
    if (prev[i] > USAGE_ERROR_ROLLOVER && !usb_kbd_usage_in_report(now + 2, 6, prev[i])) put_usage(prev[i], 0);
  for (uint32_t i = 2; i < 8; i++)
    if (now[i] > USAGE_ERROR_ROLLOVER && !usb_kbd_usage_in_report(prev + 2, 6, now[i])) put_usage(now[i], 1);
  // Both loops above compare against the old report, so it may be replaced only after them.
  for (uint32_t i = 0; i < 8; i++) prev[i] = now[i];
}

// An all-zero report of full length passes the length check, so the diff sends a release for
// whatever prev still holds and leaves prev zeroed.
void usb_kbd_release_all(uint8_t prev[8]) {
  static constexpr uint8_t kNone[8] = {};
  usb_kbd_report_diff(prev, kNone, 8);
}

// Only submits the request: 0 means queued, and the keyboard counts as running once
// xhci_kbd_transfer_done sees the completion. The transfer has no data stage, so it is a setup and
// a status TRB; request value 0 selects the boot protocol.
int32_t xhci_kbd_set_boot_protocol(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring) return -1;
  xhci_await_begin(s, XHCI_AWAIT_SET_PROTOCOL, XHCI_EP0_DCI);
  uint64_t setup = xhci_setup_packet(HID_CLASS_INTERFACE_OUT, HID_SET_PROTOCOL, 0, s->kbd_interface, 0);
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, setup, 8, XHCI_CTL_SETUP_NONE));
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, 0, 0, XHCI_CTL_STATUS_IN));
  xhci_ring_doorbell(c, slot_id, XHCI_EP0_DCI);
  log_message(LOG_DEBUG, "xhci: keyboard set protocol (boot) submitted");
  return 0;
}

int32_t xhci_kbd_set_leds(XhciController* c, uint32_t slot_id, uint8_t leds) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring || !s->kbd_report_buf) return -1;
  // The controller fetches this byte by address after the function has returned, so it lives
  // beside the report buffer and not on the stack.
  uint8_t* led = s->kbd_report_buf + XHCI_KBD_LED_OFFSET;
  *led = leds;
  xhci_await_begin(s, XHCI_AWAIT_SET_REPORT, XHCI_EP0_DCI);
  uint64_t setup = xhci_setup_packet(HID_CLASS_INTERFACE_OUT, HID_SET_REPORT, HID_REPORT_OUTPUT, s->kbd_interface, 1);
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, setup, 8, XHCI_CTL_SETUP_OUT));
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, xhci_addr(led), 1, XHCI_CTL_DATA_OUT));
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, 0, 0, XHCI_CTL_STATUS_IN));
  // Recorded at submission, so xhci_kbd_service does not queue the same LED state again.
  s->kbd_led_sent = leds;
  xhci_ring_doorbell(c, slot_id, XHCI_EP0_DCI);
  return 0;
}

// These reads are not entered in the slot's await record; handle_transfer_event knows them by
// their endpoint, which lets a control transfer be pending at the same time.
void xhci_kbd_queue_report(XhciController* c, uint32_t slot_id, XhciSlot* s) {
  if (!s || !s->kbd_ring || !s->kbd_report_buf || !s->kbd_ep) return;
  xhci_ring_put(s->kbd_ring, &s->kbd_cycle, &s->kbd_enqueue, xhci_addr(s->kbd_report_buf), report_read_length(s),
                XHCI_NORMAL_IOC);
  xhci_ring_doorbell(c, slot_id, xhci_ep_dci(s->kbd_ep));
}

void xhci_kbd_service(XhciController* c, uint32_t slot_id, XhciSlot* s) {
  if (!s || !s->kbd_running) return;
  xhci_kbd_queue_report(c, slot_id, s);
  uint8_t leds = usb_kbd_get_leds();
  // A slot has one await record, so starting the LED transfer while another is pending would
  // overwrite it and the pending completion would be ignored as stale. The difference persists, so
  // a later service pass sends the LEDs.
  if (s->awaiting == XHCI_AWAIT_NONE && leds != s->kbd_led_sent) xhci_kbd_set_leds(c, slot_id, leds);
}

void xhci_kbd_transfer_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code) {
  (void)c;
  (void)slot_id;
  if (code != XHCI_AWAIT_SET_PROTOCOL) return;  // a finished SET_REPORT needs nothing more
  s->kbd_running = 1;
  xhci_keyboard_started();
  rt::memset(s->kbd_prev_report, 0, sizeof s->kbd_prev_report);
  // Differs from any LED mask with a clear bit, so the first service pass sends the current lock
  // state.
  s->kbd_led_sent = 0xFF;
  console_println("USB keyboard ready");
  s->next_step = XHCI_STEP_KBD_SERVICE;
}

void xhci_kbd_report_event(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code, uint32_t residual) {
  (void)c;
  (void)slot_id;
  // A short packet is a normal result, since the endpoint's packet size may exceed the report.
  if (code == XHCI_CC_SUCCESS || code == XHCI_CC_SHORT_PACKET) {
    uint32_t m = report_read_length(s);
    // The residual counts bytes not transferred: a read of 64 with residual 56 brought 8 bytes. A
    // residual as large as the read gives 0, which the diff ignores.
    int32_t length = residual < m ? static_cast<int32_t>(m - residual) : 0;
    usb_kbd_report_diff(s->kbd_prev_report, s->kbd_report_buf, length);
    s->next_step = XHCI_STEP_KBD_SERVICE;
    return;
  }
  console_println("USB keyboard: report failed -- keyboard stopped");
  // No new read is queued on this path, and with the flag clear xhci_kbd_service returns at once.
  s->kbd_running = 0;
  xhci_keyboard_stopped();
}
