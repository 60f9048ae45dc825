// USB descriptor parsing: classifies a configuration descriptor set by its
// first interface (bulk-only mass storage, boot keyboard, anything else) and
// finds the endpoints the drivers need.
//
// usb_parse_config(buffer, length, &summary) never reads at or beyond
// buffer + length and never writes anything but the summary, whatever the
// bytes say. A set that cannot be trusted (a bad configuration header, a
// descriptor shorter than 2 bytes, a short interface or endpoint descriptor,
// more endpoints than USB allows, endpoint number 0 or a max packet size of 0
// on an endpoint that would be used) leaves a fault code and the byte offset
// where it was found; the device is then not used. A descriptor cut by the end
// of the buffer is only stepped over: a long set is fetched in part on purpose.
// Pure code: no allocation, no logging.
#pragma once

#include "drevalcore/rt/types.h"

enum UsbConfigKind : uint32_t {
  USB_KIND_NONE = 0,  // no interface found
  USB_KIND_MASS_STORAGE = 1,
  USB_KIND_BOOT_KEYBOARD = 2,
  USB_KIND_OTHER = 3,
};

enum UsbDescFault : uint8_t {
  USB_DESC_OK = 0,
  USB_DESC_BAD_HEADER = 1,
  USB_DESC_LENGTH_BELOW_2 = 2,
  USB_DESC_SHORT_INTERFACE = 3,
  USB_DESC_TOO_MANY_ENDPOINTS = 4,
  USB_DESC_SHORT_ENDPOINT = 5,
  USB_DESC_ENDPOINT_ZERO = 6,
  USB_DESC_MAX_PACKET_ZERO = 7,
};

enum UsbDescType : uint8_t {
  USB_DT_DEVICE = 1,
  USB_DT_CONFIGURATION = 2,
  USB_DT_INTERFACE = 4,
  USB_DT_ENDPOINT = 5,
};

constexpr uint8_t USB_MAX_INTERFACE_ENDPOINTS = 30;  // 15 IN and 15 OUT besides EP0

struct UsbConfigSummary {
  uint32_t kind;  // UsbConfigKind
  uint8_t interface_class;
  uint8_t interface_subclass;
  uint8_t interface_protocol;
  uint8_t configuration_value;
  uint8_t bulk_in_ep;
  uint8_t bulk_out_ep;
  uint16_t bulk_in_mps;
  uint16_t bulk_out_mps;
  uint8_t kbd_interface;
  uint8_t kbd_ep;  // interrupt IN
  uint8_t kbd_interval;
  uint16_t kbd_mps;  // wMaxPacketSize & 0x7FF
  uint8_t fault;     // UsbDescFault
  uint16_t fault_at;  // byte offset of the faulty descriptor
};

uint16_t usb_read_u16_le(const uint8_t* p);
// 1 when the set starts with a configuration descriptor of at least 9 bytes.
int32_t usb_config_header_ok(const uint8_t* buffer, uint16_t length);
void usb_parse_config(const uint8_t* buffer, uint16_t length, UsbConfigSummary* s);
// Short text for a fault code ("" for USB_DESC_OK).
const char* usb_desc_fault_text(uint8_t fault);
// Length to fetch: 0 when total is 9 or less, capacity (cut = 1) when total
// is larger, else total.
uint16_t xhci_clamp_config_length(uint16_t total, uint16_t capacity, int32_t* cut);
