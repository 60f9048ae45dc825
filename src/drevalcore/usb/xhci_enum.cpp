// USB enumeration on EP0 and endpoint configuration: GET_DESCRIPTOR of the
// device and the configuration, classification by the first interface,
// Configure Endpoint for a drive's bulk pair or a keyboard's interrupt IN
// endpoint, SET_CONFIGURATION, and the slot-step table.
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/usb/usb_desc.h"
#include "drevalcore/usb/usb_kbd.h"
#include "drevalcore/usb/usb_msc.h"
#include "drevalcore/usb/xhci_ports.h"
#include "xhci_context.h"

namespace {

constexpr uint8_t USB_REQ_GET_DESCRIPTOR = 6, USB_REQ_SET_CONFIGURATION = 9;
constexpr uint16_t DESC_DEVICE = 0x0100, DESC_CONFIG = 0x0200;
constexpr uint32_t BULK_IN_CERR3 = 0x36, BULK_OUT_CERR3 = 0x16, INTR_IN_CERR3 = 62;

// The larger contexts of an endpoint configuration: a new output context of
// (m + 1) entries with the slot and EP0 contexts copied, and a new input
// context of m + 2 entries whose slot context names m context entries.
bool grow_contexts(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t m, uint32_t add_flags) {
  uint32_t ctx = xhci_context_size(c);
  uint8_t* out = static_cast<uint8_t*>(kmalloc_aligned((m + 1ull) * ctx, 64));
  if (!out) return false;
  rt::memset(out, 0, (m + 1ull) * ctx);
  rt::memcpy(out, s->output_ctx, 2ull * ctx);
  uint8_t* in = static_cast<uint8_t*>(kmalloc_aligned(ctx + (m + 1ull) * ctx, 64));
  if (!in) {
    kfree(out);
    return false;
  }
  rt::memset(in, 0, ctx + (m + 1ull) * ctx);
  s->output_ctx = out;
  c->dcbaa[slot_id] = xhci_addr(out);
  s->input_ctx = in;
  *xhci_ctx_dw(in, 0, ctx, 1) = add_flags;
  *xhci_ctx_dw(in, 1, ctx, 0) = (*xhci_ctx_dw(out, 0, ctx, 0) & 0x7FFFFFF) | (m << 27);
  *xhci_ctx_dw(in, 1, ctx, 1) = *xhci_ctx_dw(out, 0, ctx, 1);
  *xhci_ctx_dw(in, 1, ctx, 2) = *xhci_ctx_dw(out, 0, ctx, 2);
  return true;
}

void classify(XhciSlot* s) {
  UsbConfigSummary sum;
  uint16_t len = s->config_total < XHCI_CONFIG_BUF ? s->config_total : XHCI_CONFIG_BUF;
  usb_parse_config(s->config_buf, len, &sum);
  if (sum.fault != USB_DESC_OK) {
    log_message(LOG_WARN, "xhci: config byte %u: %s -- device not used", sum.fault_at,
                usb_desc_fault_text(sum.fault));
    return;
  }
  if (sum.kind == USB_KIND_NONE) {
    log_message(LOG_WARN, "xhci: no Interface descriptor found in config set");
    return;
  }
  xhci_log_hex("xhci: bInterfaceClass=", sum.interface_class);
  xhci_log_hex("xhci: bInterfaceSubClass=", sum.interface_subclass);
  xhci_log_hex("xhci: bInterfaceProtocol=", sum.interface_protocol);
  if (sum.kind == USB_KIND_MASS_STORAGE) {
    log_message(LOG_DEBUG, "xhci: confirmed Mass Storage / SCSI / BOT device");
    if (sum.bulk_in_ep) {
      s->bulk_in_ep = sum.bulk_in_ep;
      s->bulk_in_mps = sum.bulk_in_mps;
      xhci_log_hex("xhci: bulk IN endpoint=", sum.bulk_in_ep);
    }
    if (sum.bulk_out_ep) {
      s->bulk_out_ep = sum.bulk_out_ep;
      s->bulk_out_mps = sum.bulk_out_mps;
      xhci_log_hex("xhci: bulk OUT endpoint=", sum.bulk_out_ep);
    }
    s->config_value = sum.configuration_value;
    if (s->bulk_in_ep && s->bulk_out_ep) {
      s->next_step = XHCI_STEP_CONFIGURE;
    } else {
      log_message(LOG_WARN, "xhci: warning -- BOT device missing a bulk IN or OUT endpoint, skipping configure endpoint");
      s->next_step = XHCI_STEP_SET_CONFIG;
    }
  } else if (sum.kind == USB_KIND_BOOT_KEYBOARD) {
    s->kbd_interface = sum.kbd_interface;
    if (sum.kbd_ep) {
      s->kbd_ep = sum.kbd_ep;
      s->kbd_mps = sum.kbd_mps;
      s->kbd_interval = sum.kbd_interval;
    }
    s->config_value = sum.configuration_value;
    if (!s->kbd_ep) {
      log_message(LOG_WARN, "xhci: keyboard without an interrupt IN endpoint -- not used");
      return;
    }
    s->is_keyboard = 1;
    s->next_step = XHCI_STEP_CONFIGURE;
  } else {
    log_message(LOG_WARN, "xhci: neither a Mass Storage/SCSI/BOT drive nor a boot keyboard -- not used");
  }
}

}  // namespace

int32_t xhci_cmd_configure_bulk(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !c->cmd_ring || !s || !s->input_ctx || !s->output_ctx || !s->bulk_in_ep || !s->bulk_out_ep) return -1;
  if (!xhci_ring_alloc(&s->bulk_in_ring) || !xhci_ring_alloc(&s->bulk_out_ring)) return -1;
  xhci_transfer_ring_init(s->bulk_in_ring);
  xhci_transfer_ring_init(s->bulk_out_ring);
  s->bulk_in_cycle = s->bulk_out_cycle = 1;
  s->bulk_in_enqueue = s->bulk_out_enqueue = 0;

  uint32_t din = xhci_ep_dci(s->bulk_in_ep), dout = xhci_ep_dci(s->bulk_out_ep);
  uint32_t m = din > dout ? din : dout;
  if (!grow_contexts(c, slot_id, s, m, 1u | (1u << din) | (1u << dout))) return -1;
  uint32_t ctx = xhci_context_size(c);
  *xhci_ctx_dw(s->input_ctx, din + 1, ctx, 1) = (static_cast<uint32_t>(s->bulk_in_mps) << 16) | BULK_IN_CERR3;
  xhci_ctx_set_dequeue(s->input_ctx, din + 1, ctx, s->bulk_in_ring);
  *xhci_ctx_dw(s->input_ctx, din + 1, ctx, 4) = 1024;
  *xhci_ctx_dw(s->input_ctx, dout + 1, ctx, 1) = (static_cast<uint32_t>(s->bulk_out_mps) << 16) | BULK_OUT_CERR3;
  xhci_ctx_set_dequeue(s->input_ctx, dout + 1, ctx, s->bulk_out_ring);
  *xhci_ctx_dw(s->input_ctx, dout + 1, ctx, 4) = 1024;
  xhci_cmd_submit(c, xhci_addr(s->input_ctx), 0, TRB_CONFIGURE_ENDPOINT, slot_id << 24);
  log_message(LOG_DEBUG, "xhci: configure endpoint command submitted");
  return 0;
}

uint32_t xhci_kbd_interval_exponent(uint32_t speed, uint8_t interval) {
  if (speed < 3) {
    uint32_t frames = 8u * (interval ? interval : 1);
    uint32_t e = 0;
    while (e < 31 && (2u << e) <= frames) e++;
    if (e < 3) e = 3;
    if (e > 10) e = 10;
    return e;
  }
  uint32_t e = interval ? interval - 1u : 0;
  return e > 15 ? 15 : e;
}

int32_t xhci_cmd_configure_kbd(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !c->cmd_ring || !s || !s->input_ctx || !s->output_ctx || !s->kbd_ep) return -1;
  if (!xhci_ring_alloc(&s->kbd_ring)) return -1;
  if (!s->kbd_report_buf) s->kbd_report_buf = static_cast<uint8_t*>(kmalloc_aligned(XHCI_KBD_REPORT_BUF, 64));
  if (!s->kbd_report_buf) return -1;
  rt::memset(s->kbd_report_buf, 0, XHCI_KBD_REPORT_BUF);
  xhci_transfer_ring_init(s->kbd_ring);
  s->kbd_cycle = 1;
  s->kbd_enqueue = 0;

  uint32_t d = xhci_ep_dci(s->kbd_ep);
  if (!grow_contexts(c, slot_id, s, d, 1u | (1u << d))) return -1;
  uint32_t ctx = xhci_context_size(c);
  uint32_t speed = (*xhci_ctx_dw(s->input_ctx, 1, ctx, 0) >> 20) & 0xF;
  *xhci_ctx_dw(s->input_ctx, d + 1, ctx, 0) = xhci_kbd_interval_exponent(speed, s->kbd_interval) << 16;
  *xhci_ctx_dw(s->input_ctx, d + 1, ctx, 1) = (static_cast<uint32_t>(s->kbd_mps) << 16) + INTR_IN_CERR3;
  xhci_ctx_set_dequeue(s->input_ctx, d + 1, ctx, s->kbd_ring);
  *xhci_ctx_dw(s->input_ctx, d + 1, ctx, 4) = (static_cast<uint32_t>(s->kbd_mps) << 16) + 8;
  xhci_cmd_submit(c, xhci_addr(s->input_ctx), 0, TRB_CONFIGURE_ENDPOINT, slot_id << 24);
  log_message(LOG_DEBUG, "xhci: keyboard configure endpoint command submitted");
  return 0;
}

// ---- EP0 requests -------------------------------------------------------------

void xhci_control_submit(XhciController* c, uint32_t slot_id, uint64_t parameter, uint32_t length, uint32_t control) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring) return;
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, parameter, length, control));
}

void xhci_control_in(XhciController* c, uint32_t slot_id, uint8_t request, uint16_t value, uint16_t index,
                     void* buffer, uint16_t length) {
  xhci_control_submit(c, slot_id, xhci_setup_packet(0x80, request, value, index, length), 8, XHCI_CTL_SETUP_IN);
  xhci_control_submit(c, slot_id, xhci_addr(buffer), length, XHCI_CTL_DATA_IN);
  xhci_control_submit(c, slot_id, 0, 0, XHCI_CTL_STATUS_OUT);
}

void xhci_control_nodata(XhciController* c, uint32_t slot_id, uint8_t request_type, uint8_t request, uint16_t value,
                         uint16_t index) {
  xhci_control_submit(c, slot_id, xhci_setup_packet(request_type, request, value, index, 0), 8, XHCI_CTL_SETUP_NONE);
  xhci_control_submit(c, slot_id, 0, 0, XHCI_CTL_STATUS_IN);
}

int32_t xhci_get_device_descriptor(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring) return -1;
  rt::memset(s->dev_desc, 0, sizeof s->dev_desc);
  xhci_await_begin(s, XHCI_AWAIT_DEVICE_DESC, XHCI_EP0_DCI);
  xhci_control_in(c, slot_id, USB_REQ_GET_DESCRIPTOR, DESC_DEVICE, 0, s->dev_desc, sizeof s->dev_desc);
  xhci_ring_doorbell(c, slot_id, XHCI_EP0_DCI);
  log_message(LOG_DEBUG, "xhci: get device descriptor submitted");
  return 0;
}

int32_t xhci_get_config_descriptor(XhciController* c, uint32_t slot_id, uint16_t length) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring) return -1;
  if (length > XHCI_CONFIG_BUF) length = XHCI_CONFIG_BUF;
  // Bytes the device does not send read as zero, which ends the walk there.
  rt::memset(s->config_buf, 0, sizeof s->config_buf);
  xhci_await_begin(s, length > 9 ? XHCI_AWAIT_CONFIG_FULL : XHCI_AWAIT_CONFIG_HEADER, XHCI_EP0_DCI);
  xhci_control_in(c, slot_id, USB_REQ_GET_DESCRIPTOR, DESC_CONFIG, 0, s->config_buf, length);
  xhci_ring_doorbell(c, slot_id, XHCI_EP0_DCI);
  log_message(LOG_DEBUG, "xhci: get config descriptor submitted");
  return 0;
}

int32_t xhci_set_configuration(XhciController* c, uint32_t slot_id, uint8_t value) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring) return -1;
  xhci_await_begin(s, XHCI_AWAIT_SET_CONFIG, XHCI_EP0_DCI);
  xhci_control_nodata(c, slot_id, 0, USB_REQ_SET_CONFIGURATION, value, 0);
  xhci_ring_doorbell(c, slot_id, XHCI_EP0_DCI);
  log_message(LOG_DEBUG, "xhci: set configuration submitted");
  return 0;
}

void xhci_enum_transfer_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code) {
  switch (code) {
    case XHCI_AWAIT_DEVICE_DESC:
      log_message(LOG_DEBUG, "xhci: device descriptor received");
      xhci_log_hex("xhci: idVendor=", usb_read_u16_le(s->dev_desc + 8));
      xhci_log_hex("xhci: idProduct=", usb_read_u16_le(s->dev_desc + 10));
      xhci_log_hex("xhci: bDeviceClass=", s->dev_desc[4]);
      s->config_req_len = 9;
      s->next_step = XHCI_STEP_CONFIG_DESC;
      break;
    case XHCI_AWAIT_CONFIG_HEADER: {
      uint16_t total = usb_read_u16_le(s->config_buf + 2);
      s->config_total = total;
      xhci_log_hex("xhci: config wTotalLength=", total);
      if (!usb_config_header_ok(s->config_buf, 9)) {
        log_message(LOG_WARN, "xhci: config byte 0: %s -- device not used", usb_desc_fault_text(USB_DESC_BAD_HEADER));
        break;
      }
      int32_t cut = 0;
      uint16_t n = xhci_clamp_config_length(total, XHCI_CONFIG_BUF, &cut);
      if (n == 0) {
        log_message(LOG_WARN, "xhci: a configuration of %u bytes has no interface -- not used", total);
        break;
      }
      if (cut) log_message(LOG_WARN, "xhci: config of %u bytes cut to %u -- rest unseen", total, n);
      s->config_req_len = n;
      s->next_step = XHCI_STEP_CONFIG_DESC;
      break;
    }
    case XHCI_AWAIT_CONFIG_FULL:
      log_message(LOG_DEBUG, "xhci: full config descriptor received");
      classify(s);
      break;
    case XHCI_AWAIT_SET_CONFIG:
      log_message(LOG_DEBUG, "xhci: device configured");
      if (s->is_keyboard)
        s->next_step = XHCI_STEP_SET_PROTOCOL;
      else
        s->msc_new = 1;
      break;
    default:
      break;
  }
  (void)c;
  (void)slot_id;
}

// ---- Slot steps ---------------------------------------------------------------

void xhci_run_slot_step(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t step) {
  const char* failed = nullptr;
  bool stall_fail = false;
  switch (step) {
    case XHCI_STEP_DEVICE_DESC:
      if (xhci_get_device_descriptor(c, slot_id)) failed = "xhci: deferred device descriptor request setup failed";
      break;
    case XHCI_STEP_CONFIG_DESC:
      if (xhci_get_config_descriptor(c, slot_id, s->config_req_len))
        failed = "xhci: deferred config descriptor request setup failed";
      break;
    case XHCI_STEP_CONFIGURE:
      if (c->cmd_state != XHCI_CMD_IDLE) {
        s->next_step = XHCI_STEP_CONFIGURE;
        break;
      }
      c->cmd_state = XHCI_CMD_CONFIGURE_ENDPOINT;
      if ((s->is_keyboard ? xhci_cmd_configure_kbd(c, slot_id) : xhci_cmd_configure_bulk(c, slot_id)) != 0) {
        log_message(LOG_ERROR, "xhci: deferred configure endpoint request setup failed");
        c->cmd_state = XHCI_CMD_IDLE;
        xhci_drain_port_events(c);
      }
      break;
    case XHCI_STEP_SET_CONFIG:
      if (xhci_set_configuration(c, slot_id, s->config_value))
        failed = "xhci: deferred set configuration request setup failed";
      break;
    case XHCI_STEP_DATA_IN:
      if (xhci_bot_data_in(c, slot_id)) failed = "xhci: deferred BOT Data-In read setup failed";
      break;
    case XHCI_STEP_DATA_OUT:
      if (xhci_bot_data_out(c, slot_id)) failed = "xhci: deferred BOT Data-Out write setup failed";
      break;
    case XHCI_STEP_CSW:
      if (xhci_bot_csw_receive(c, slot_id)) failed = "xhci: deferred CSW receive setup failed";
      break;
    case XHCI_STEP_TUR:
      if (xhci_bot_cbw_test_unit_ready(c, slot_id)) failed = "xhci: deferred TEST UNIT READY retry setup failed";
      break;
    case XHCI_STEP_READ10:
      if (xhci_bot_cbw_read10(c, slot_id, c->read_lba, c->read_count, c->read_block_size))
        failed = "xhci: deferred READ10 setup failed";
      break;
    case XHCI_STEP_READ_CAPACITY:
      if (xhci_bot_cbw_read_capacity(c, slot_id)) failed = "xhci: deferred READ CAPACITY10 setup failed";
      break;
    case XHCI_STEP_WRITE10:
      if (xhci_bot_cbw_write10(c, slot_id, c->write_lba, c->write_count, c->write_block_size))
        failed = "xhci: deferred WRITE10 setup failed";
      break;
    case XHCI_STEP_CLEAR_HALT:
      if (xhci_clear_endpoint_halt(c, slot_id, static_cast<uint8_t>(c->stall_ep))) {
        failed = "xhci: deferred clear endpoint halt setup failed";
        stall_fail = true;
      }
      break;
    case XHCI_STEP_BOT_RESET:
      if (xhci_bot_reset(c, slot_id)) {
        failed = "xhci: deferred BOT mass storage reset setup failed";
        stall_fail = true;
      }
      break;
    case XHCI_STEP_SET_PROTOCOL:
      if (xhci_kbd_set_boot_protocol(c, slot_id)) failed = "xhci: deferred keyboard set protocol setup failed";
      break;
    case XHCI_STEP_KBD_SERVICE:
      xhci_kbd_service(c, slot_id, s);
      break;
    case XHCI_STEP_RESET_ENDPOINT:
      xhci_msc_reset_endpoint_step(c, slot_id, s);
      break;
    default:
      break;
  }
  if (failed) log_message(LOG_ERROR, "%s", failed);
  if (stall_fail) xhci_stall_fail(c);
}
