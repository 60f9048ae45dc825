// Recovery of a bulk-only operation after a bulk endpoint STALL: Reset
// Endpoint and Set TR Dequeue Pointer on the controller, CLEAR_FEATURE
// (ENDPOINT_HALT) on the device, and on a second stall the Bulk-Only Mass
// Storage Reset. Every path repeats the stalled stage; a third stall in one
// operation ends it, with the endpoint working again for the next one.
#include "drevalcore/log/log.h"
#include "drevalcore/usb/usb_msc.h"
#include "xhci_context.h"

namespace {

constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1, USB_RECIP_ENDPOINT = 0x02;
constexpr uint8_t BOT_RESET_REQUEST = 0xFF, BOT_RESET_TYPE = 0x21;

// The halt of stall_ep is cleared: the next clear, or the stalled stage again.
void halt_cleared(XhciController* c, XhciSlot* s) {
  log_message(LOG_DEBUG, "xhci: clear endpoint halt succeeded");
  if (c->clears_left < 2) {
    c->clears_left = 0;
    if (c->resume_step) s->next_step = c->resume_step;
    return;
  }
  c->clears_left = 1;
  bool was_in = (static_cast<uint8_t>(c->stall_ep) & 0x80) != 0;
  c->stall_ep = static_cast<int8_t>(was_in ? s->bulk_out_ep : s->bulk_in_ep);
  s->next_step = XHCI_STEP_CLEAR_HALT;
}

}  // namespace

int32_t xhci_is_bot_phase(uint32_t awaiting) {
  return awaiting >= XHCI_AWAIT_CBW && awaiting <= XHCI_AWAIT_CSW;
}

void xhci_stall_fail(XhciController* c) {
  if (!c) return;
  log_message(LOG_ERROR, "xhci: stall recovery exhausted -- failing command cleanly");
  c->bot_result = USB_MSC_FAIL;
  c->scsi_op = USB_SCSI_NONE;
  c->resume_step = 0;
  c->clears_left = 0;
}

void xhci_stall_recover(XhciController* c, uint32_t slot_id, uint32_t awaiting) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s) return;
  switch (awaiting) {
    case XHCI_AWAIT_CBW:
      c->stall_ep = static_cast<int8_t>(s->bulk_out_ep);
      c->resume_step = c->scsi_op == USB_SCSI_TEST_UNIT_READY   ? XHCI_STEP_TUR
                       : c->scsi_op == USB_SCSI_READ_CAPACITY10 ? XHCI_STEP_READ_CAPACITY
                       : c->scsi_op == USB_SCSI_WRITE10         ? XHCI_STEP_WRITE10
                                                                : XHCI_STEP_READ10;
      break;
    case XHCI_AWAIT_DATA_IN:
      c->stall_ep = static_cast<int8_t>(s->bulk_in_ep);
      c->resume_step = XHCI_STEP_DATA_IN;
      break;
    case XHCI_AWAIT_DATA_OUT:
      c->stall_ep = static_cast<int8_t>(s->bulk_out_ep);
      c->resume_step = XHCI_STEP_DATA_OUT;
      break;
    case XHCI_AWAIT_CSW:
      c->stall_ep = static_cast<int8_t>(s->bulk_in_ep);
      c->resume_step = XHCI_STEP_CSW;
      break;
    default:
      return;
  }
  if (c->scsi_op == USB_SCSI_NONE) return;  // no operation is waiting for this endpoint
  // Every path first takes the endpoint out of its halted state in the
  // controller: until then nothing more moves on it, in this operation or a
  // later one. Then the first stall clears the halt on the device, the second
  // adds the BOT reset, and a third ends the operation (xhci_msc_command_done).
  if (c->stall_count < 2) log_message(LOG_WARN, "xhci: bulk endpoint STALL -- starting recovery");
  c->stall_count = c->stall_count < 3 ? c->stall_count + 1 : 3;
  xhci_msc_reset_endpoint_step(c, slot_id, s);
}

void xhci_msc_reset_endpoint_step(XhciController* c, uint32_t slot_id, XhciSlot* s) {
  if (!c || !s || c->scsi_op == USB_SCSI_NONE) return;
  if (c->cmd_state != XHCI_CMD_IDLE) {
    s->next_step = XHCI_STEP_RESET_ENDPOINT;  // an enumeration command is in flight
    return;
  }
  c->cmd_state = XHCI_CMD_RESET_ENDPOINT;
  if (xhci_cmd_reset_endpoint(c, slot_id, static_cast<uint8_t>(c->stall_ep)) != 0) {
    log_message(LOG_ERROR, "xhci: reset endpoint submit failed -- stalling out clean");
    c->cmd_state = XHCI_CMD_IDLE;
    xhci_stall_fail(c);
  }
}

int32_t xhci_cmd_reset_endpoint(XhciController* c, uint32_t slot_id, uint8_t endpoint) {
  if (!c || !c->cmd_ring || !xhci_slot(c, slot_id)) return -1;
  uint32_t dci = xhci_ep_dci(endpoint);
  if (dci == 0) return -1;
  xhci_cmd_submit(c, 0, 0, TRB_RESET_ENDPOINT, (dci << 16) | (slot_id << 24));
  log_message(LOG_DEBUG, "xhci: reset endpoint command submitted");
  return 0;
}

int32_t xhci_cmd_set_tr_dequeue(XhciController* c, uint32_t slot_id, uint8_t endpoint, uint64_t pointer,
                                int32_t cycle) {
  if (!c || !c->cmd_ring || !xhci_slot(c, slot_id)) return -1;
  uint32_t dci = xhci_ep_dci(endpoint);
  if (dci == 0) return -1;
  xhci_cmd_submit(c, (pointer & ~0xFull) | (cycle & 1), 0, TRB_SET_TR_DEQUEUE, (dci << 16) | (slot_id << 24));
  log_message(LOG_DEBUG, "xhci: set TR dequeue pointer command submitted");
  return 0;
}

void xhci_msc_command_done(XhciController* c, uint32_t code) {
  XhciSlot* s = xhci_slot(c, c->bot_slot);
  bool op_open = c->scsi_op != USB_SCSI_NONE && s;
  if (c->cmd_state == XHCI_CMD_RESET_ENDPOINT) {
    c->cmd_state = XHCI_CMD_IDLE;
    if (!op_open) return;
    if (code != XHCI_CC_SUCCESS) {
      log_message(LOG_ERROR, "xhci: reset endpoint failed -- stalling out clean");
      xhci_stall_fail(c);
      return;
    }
    log_message(LOG_DEBUG, "xhci: reset endpoint succeeded");
    bool in = (static_cast<uint8_t>(c->stall_ep) & 0x80) != 0;
    XhciTrb* ring = in ? s->bulk_in_ring : s->bulk_out_ring;
    uint32_t index = in ? s->bulk_in_enqueue : s->bulk_out_enqueue;
    uint32_t cycle = in ? s->bulk_in_cycle : s->bulk_out_cycle;
    c->cmd_state = XHCI_CMD_SET_TR_DEQUEUE;
    if (!ring || xhci_cmd_set_tr_dequeue(c, c->bot_slot, static_cast<uint8_t>(c->stall_ep), xhci_addr(&ring[index]),
                                         static_cast<int32_t>(cycle)) != 0) {
      log_message(LOG_ERROR, "xhci: set tr dequeue pointer submit failed");
      c->cmd_state = XHCI_CMD_IDLE;
      xhci_stall_fail(c);
    }
    return;
  }
  if (c->cmd_state == XHCI_CMD_SET_TR_DEQUEUE) {
    c->cmd_state = XHCI_CMD_IDLE;
    if (!op_open) return;
    if (code == XHCI_CC_SUCCESS && c->bot_result != USB_MSC_FAIL) {
      log_message(LOG_DEBUG, "xhci: set TR dequeue pointer succeeded");
      if (c->stall_count >= 3) {
        xhci_stall_fail(c);
      } else if (c->stall_count == 2) {
        s->next_step = XHCI_STEP_BOT_RESET;
      } else {
        c->clears_left = 1;
        s->next_step = XHCI_STEP_CLEAR_HALT;
      }
    } else {
      log_message(LOG_ERROR, "xhci: set TR dequeue pointer failed -- stalling out clean");
      xhci_stall_fail(c);
    }
  }
}

int32_t xhci_clear_endpoint_halt(XhciController* c, uint32_t slot_id, uint8_t endpoint) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring) return -1;
  xhci_await_begin(s, XHCI_AWAIT_CLEAR_HALT, XHCI_EP0_DCI);
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue,
                                  xhci_setup_packet(USB_RECIP_ENDPOINT, USB_REQ_CLEAR_FEATURE, 0, endpoint, 0), 8,
                                  XHCI_CTL_SETUP_NONE));
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, 0, 0, XHCI_CTL_STATUS_IN));
  xhci_ring_doorbell(c, slot_id, XHCI_EP0_DCI);
  log_message(LOG_DEBUG, "xhci: clear endpoint halt submitted");
  return 0;
}

int32_t xhci_bot_reset(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring) return -1;
  xhci_await_begin(s, XHCI_AWAIT_BOT_RESET, XHCI_EP0_DCI);
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue,
                                  xhci_setup_packet(BOT_RESET_TYPE, BOT_RESET_REQUEST, 0, 0, 0), 8, XHCI_CTL_SETUP_NONE));
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, 0, 0, XHCI_CTL_STATUS_IN));
  xhci_ring_doorbell(c, slot_id, XHCI_EP0_DCI);
  log_message(LOG_DEBUG, "xhci: BOT mass storage reset submitted");
  return 0;
}

void xhci_msc_recovery_failed(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code) {
  (void)slot_id;
  if (c->scsi_op == USB_SCSI_NONE) return;
  if (code == XHCI_AWAIT_CLEAR_HALT) {
    // One BOT reset per operation: a clear that fails after it ends the
    // operation instead of starting the reset again.
    if (c->stall_count >= 2) {
      log_message(LOG_ERROR, "xhci: clear endpoint halt failed after BOT reset");
      xhci_stall_fail(c);
      return;
    }
    log_message(LOG_ERROR, "xhci: clear endpoint halt failed -- escalating to BOT reset");
    c->stall_count = 2;
    s->next_step = XHCI_STEP_BOT_RESET;
    return;
  }
  log_message(LOG_ERROR, "xhci: BOT reset failed -- stalling out clean");
  xhci_stall_fail(c);
}


void xhci_msc_recovery_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code) {
  (void)slot_id;
  if (code == XHCI_AWAIT_CLEAR_HALT) {
    halt_cleared(c, s);
    return;
  }
  log_message(LOG_DEBUG, "xhci: BOT reset succeeded -- clearing both endpoints");
  c->clears_left = 2;
  c->stall_ep = static_cast<int8_t>(s->bulk_in_ep);
  s->next_step = XHCI_STEP_CLEAR_HALT;
}
