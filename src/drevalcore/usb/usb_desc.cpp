// USB configuration descriptor parsing. Only the first interface decides the
// kind; later interfaces and alternate settings are not looked at. Every read
// is checked against the length first.
#include "drevalcore/usb/usb_desc.h"

namespace {

// Sorts a USB device into mass storage, boot keyboard or other from its raw configuration
// descriptor and collects the endpoints for the first two. usb_parse_config clears the summary,
// checks the header and steps by length bytes to the first complete interface, whose class triple
// picks the kind; walk_endpoints carries on from there. A fault ends the parse and leaves its code
// and byte offset in the summary. Fields filled earlier stay set, so callers must look at fault as
// well as kind.
constexpr uint8_t CLASS_MASS_STORAGE = 0x08, SUBCLASS_SCSI = 0x06, PROTOCOL_BULK_ONLY = 0x50;
constexpr uint8_t CLASS_HID = 0x03, SUBCLASS_BOOT = 0x01, PROTOCOL_KEYBOARD = 0x01;
constexpr uint8_t XFER_BULK = 2, XFER_INTERRUPT = 3;
constexpr uint8_t INTERFACE_LEN = 9, ENDPOINT_LEN = 7;

void fail(UsbConfigSummary* s, uint8_t fault, uint32_t at) {
  s->fault = fault;
  // Offsets stay below the 16-bit descriptor length, so the narrowing loses nothing.
  s->fault_at = static_cast<uint16_t>(at);
}

// Checks an endpoint descriptor that is about to be used.
bool endpoint_ok(const uint8_t* d, uint32_t at, UsbConfigSummary* s) {
  // The caller has already made sure that bytes 0 to 5 lie inside the buffer.
  if (d[0] < ENDPOINT_LEN) {
    fail(s, USB_DESC_SHORT_ENDPOINT, at);
    return false;
  }
  // The low four bits are the endpoint number, and 0 belongs to the control endpoint.
  if ((d[2] & 0x0F) == 0) {
    fail(s, USB_DESC_ENDPOINT_ZERO, at);
    return false;
  }
  if ((usb_read_u16_le(d + 4) & 0x7FF) == 0) {
    fail(s, USB_DESC_MAX_PACKET_ZERO, at);
    return false;
  }
  return true;
}

// Walks the descriptors after the deciding interface, from c, until the end,
// a zero length or the next interface. Keyboard: stops at the first interrupt
// IN endpoint.
void walk_endpoints(const uint8_t* b, uint32_t len, uint32_t c, bool keyboard, UsbConfigSummary* s) {
  while (c + 2 <= len) {
    uint8_t l = b[c];
    // A length of 0 would keep the loop on the same byte forever.
    if (l < 2) {
      fail(s, USB_DESC_LENGTH_BELOW_2, c);
      return;
    }
    if (b[c + 1] == USB_DT_INTERFACE) return;
    if (b[c + 1] == USB_DT_ENDPOINT) {
      const uint8_t* d = b + c;
      // Bulk needs bytes up to the packet size, the keyboard case one more for the interval. An
      // endpoint cut off by the end is skipped without a fault.
      if (!keyboard && c + 5 < len && (d[3] & 3) == XFER_BULK) {
        if (!endpoint_ok(d, c, s)) return;
        uint16_t mps = usb_read_u16_le(d + 4);
        // Bit 7 means IN: 0x81 fills the bulk-in fields, 0x02 the bulk-out ones. A later endpoint
        // of the same direction replaces the earlier one.
        if (d[2] & 0x80) {
          s->bulk_in_ep = d[2];
          s->bulk_in_mps = mps;
        } else {
          s->bulk_out_ep = d[2];
          s->bulk_out_mps = mps;
        }
      } else if (keyboard && c + 6 < len && (d[3] & 3) == XFER_INTERRUPT && (d[2] & 0x80)) {
        if (!endpoint_ok(d, c, s)) return;
        s->kbd_ep = d[2];
        s->kbd_mps = usb_read_u16_le(d + 4) & 0x7FF;
        s->kbd_interval = d[6];
        return;
      }
    }
    // May step past len; the loop condition then ends the walk.
    c += l;
  }
}

}  // namespace

uint16_t usb_read_u16_le(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

int32_t usb_config_header_ok(const uint8_t* b, uint16_t len) {
  return b && len >= 9 && b[0] >= 9 && b[1] == USB_DT_CONFIGURATION;
}

void usb_parse_config(const uint8_t* b, uint16_t length, UsbConfigSummary* s) {
  if (!s) return;
  *s = UsbConfigSummary{};
  if (!b) return;
  if (!usb_config_header_ok(b, length)) {
    // Even a rejected header gives up its configuration value when byte 5 exists.
    if (length > 5) s->configuration_value = b[5];
    fail(s, USB_DESC_BAD_HEADER, 0);
    return;
  }
  s->configuration_value = b[5];
  uint32_t len = length;
  uint32_t c = 0;
  while (c + 2 <= len) {
    uint8_t l = b[c];
    if (l < 2) {
      fail(s, USB_DESC_LENGTH_BELOW_2, c);
      return;
    }
    // An interface too short to hold its protocol byte at c + 7 is stepped over like any other
    // descriptor.
    if (b[c + 1] != USB_DT_INTERFACE || c + 7 >= len) {
      c += l;
      continue;
    }
    if (l < INTERFACE_LEN) {
      fail(s, USB_DESC_SHORT_INTERFACE, c);
      return;
    }
    if (b[c + 4] > USB_MAX_INTERFACE_ENDPOINTS) {
      fail(s, USB_DESC_TOO_MANY_ENDPOINTS, c);
      return;
    }
    uint8_t cls = b[c + 5], sub = b[c + 6], proto = b[c + 7];
    s->interface_class = cls;
    s->interface_subclass = sub;
    s->interface_protocol = proto;
    if (cls == CLASS_MASS_STORAGE && sub == SUBCLASS_SCSI && proto == PROTOCOL_BULK_ONLY) {
      s->kind = USB_KIND_MASS_STORAGE;
      walk_endpoints(b, len, c + l, false, s);
    } else if (cls == CLASS_HID && sub == SUBCLASS_BOOT && proto == PROTOCOL_KEYBOARD) {
      s->kind = USB_KIND_BOOT_KEYBOARD;
      s->kbd_interface = b[c + 2];
      walk_endpoints(b, len, c + l, true, s);
    } else {
      s->kind = USB_KIND_OTHER;
    }
    return;
  }
}

const char* usb_desc_fault_text(uint8_t fault) {
  switch (fault) {
    case USB_DESC_OK: return "";
    case USB_DESC_BAD_HEADER: return "bad config header";
    case USB_DESC_LENGTH_BELOW_2: return "length below 2";
    case USB_DESC_SHORT_INTERFACE: return "short interface";
    case USB_DESC_TOO_MANY_ENDPOINTS: return "too many endpoints";
    case USB_DESC_SHORT_ENDPOINT: return "short endpoint";
    case USB_DESC_ENDPOINT_ZERO: return "endpoint number 0";
    case USB_DESC_MAX_PACKET_ZERO: return "max packet 0";
    default: return "unknown fault";
  }
}

// A total of 9 or less means nothing follows the header and gives 0. A total of 300 with capacity
// 256 gives 256 and sets cut, which may be null.
uint16_t xhci_clamp_config_length(uint16_t total, uint16_t capacity, int32_t* cut) {
  if (cut) *cut = 0;
  if (total <= 9) return 0;
  if (total > capacity) {
    if (cut) *cut = 1;
    return capacity;
  }
  return total;
}
