// libFuzzer harness for the USB descriptor parser: the input is taken as the
// bytes of a configuration descriptor set, copied into memory of exactly its
// size (so any read past the end trips AddressSanitizer), and classified the
// way enumeration does: the header check, the length clamp, then the parse of
// at most 128 bytes. The fuzz tree builds it (make fuzz); run it longer by
// hand, e.g. build/fuzz/usb_desc_fuzz -max_total_time=60 CORPUS_DIR. The parser
// needs nothing else, so it also builds alone:
//   clang++ -std=c++20 -g -fsanitize=fuzzer,address,undefined -DDREVALCORE_HOST=1 \
//     -Iinclude tests/fuzz/usb_desc_fuzz.cpp src/drevalcore/usb/usb_desc.cpp -o usb_desc_fuzz
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "drevalcore/usb/usb_desc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFF) return 0;
  uint8_t* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
  if (size) memcpy(copy, data, size);
  uint16_t len = static_cast<uint16_t>(size);

  UsbConfigSummary s;
  usb_parse_config(copy, len, &s);
  if (s.fault != USB_DESC_OK && s.fault_at >= len && len > 0) abort();  // a fault names a byte of the set
  if (s.kind > USB_KIND_OTHER) abort();
  (void)usb_desc_fault_text(s.fault);

  if (usb_config_header_ok(copy, len)) {
    int32_t cut = 0;
    uint16_t n = xhci_clamp_config_length(usb_read_u16_le(copy + 2), 128, &cut);
    if (n > 128 || (cut && n != 128)) abort();
    if (n > len) n = len;
    usb_parse_config(copy, n, &s);
    if (s.kind == USB_KIND_MASS_STORAGE && s.fault == USB_DESC_OK) {
      if ((s.bulk_in_ep && !(s.bulk_in_ep & 0x80)) || (s.bulk_out_ep & 0x80)) abort();
      if ((s.bulk_in_ep && (s.bulk_in_ep & 0x0F) == 0) || (s.bulk_out_ep && (s.bulk_out_ep & 0x0F) == 0)) abort();
    }
    if (s.kind == USB_KIND_BOOT_KEYBOARD && s.kbd_ep && (!(s.kbd_ep & 0x80) || s.kbd_mps == 0)) abort();
  }
  free(copy);
  return 0;
}
