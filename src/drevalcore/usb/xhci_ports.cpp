// xHCI root ports and the slot commands: port changes (start-time scan,
// connect, port reset, disconnect), the held port events, Enable Slot,
// Address Device and Disable Slot, and the completions of the enumeration
// commands. Descriptor requests and endpoint configuration: xhci_enum.cpp.
#include "drevalcore/usb/xhci_ports.h"

#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/arch/mmio.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/usb/usb_kbd.h"
#include "xhci_context.h"

namespace {

constexpr uint32_t EP0_CONTROL_CERR3 = 38;  // endpoint type 4 (control) << 3 | CErr 3 << 1

void start_disable_slot(XhciController* c, uint32_t slot_id) {
  c->disable_slot_id = slot_id;
  c->cmd_state = XHCI_CMD_DISABLE_SLOT;
  xhci_cmd_disable_slot(c, slot_id);
}

void start_enable_slot(XhciController* c, uint32_t port, uint32_t speed) {
  c->enum_port = port;
  c->enum_speed = speed;
  c->cmd_state = XHCI_CMD_ENABLE_SLOT;
  xhci_cmd_enable_slot(c);
}

}  // namespace

// ---- Ports ------------------------------------------------------------------

uint64_t xhci_portsc_reg(XhciController* c, uint32_t port) {
  if (!c || !c->op_regs || port == 0 || port > c->max_ports) return 0;
  return c->op_regs + XHCI_OP_PORTSC + 0x10ull * (port - 1);
}

void xhci_scan_ports(XhciController* c) {
  if (!c) return;
  uint32_t n = c->max_ports < XHCI_TRACKED_PORTS ? c->max_ports : XHCI_TRACKED_PORTS;
  for (uint32_t p = 1; p <= n; p++) {
    uint64_t reg = xhci_portsc_reg(c, p);
    if (!reg) continue;
    uint32_t v = mmio_read32(reg);
    if (!(v & XHCI_PORTSC_CCS)) continue;
    xhci_port_connect(c, p, v);
    mmio_write32(reg, (mmio_read32(reg) & XHCI_PORTSC_PP) | XHCI_PORTSC_CSC | XHCI_PORTSC_PRC);
  }
}

void xhci_port_connect(XhciController* c, uint32_t p, uint32_t v) {
  if (!c) return;
  uint32_t speed = (v >> 10) & 0xF;
  bool ped = (v & XHCI_PORTSC_PED) != 0;
  log_message(LOG_DEBUG, "xhci: port status change -- device connected");
  xhci_log_hex("xhci: portsc=", v);
  if (p > XHCI_TRACKED_PORTS) {
    log_message(LOG_WARN, "xhci: port beyond tracked range -- enable slot skipped");
    return;
  }
  if (c->cmd_state == XHCI_CMD_PORT_RESET && p == c->enum_port) {
    if (!ped) {
      log_message(LOG_DEBUG, "xhci: port reset still in progress (PED clear)");
      return;
    }
    log_message(LOG_DEBUG, "xhci: port reset complete (PED set)");
    start_enable_slot(c, p, speed);
    return;
  }
  if (c->cmd_state != XHCI_CMD_IDLE) {
    xhci_queue_port_event(c, p, 1, v, 0);
    return;
  }
  if (ped) {
    log_message(LOG_DEBUG, "xhci: port enabled (PED set)");
    start_enable_slot(c, p, speed);
    return;
  }
  log_message(LOG_DEBUG, "xhci: port not yet enabled (PED clear) -- driving port reset");
  c->enum_port = p;
  c->cmd_state = XHCI_CMD_PORT_RESET;
  uint64_t reg = xhci_portsc_reg(c, p);
  if (!reg) {
    c->cmd_state = XHCI_CMD_IDLE;
    c->enum_port = 0;
    return;
  }
  mmio_write32(reg, (v & XHCI_PORTSC_PP) | XHCI_PORTSC_PR);
}

void xhci_port_status_event(XhciController* c, uint32_t port) {
  uint64_t reg = xhci_portsc_reg(c, port);
  if (!reg) {
    log_message(LOG_WARN, "xhci: port status change event (bad port id)");
    return;
  }
  uint32_t v = mmio_read32(reg);
  if (!(v & XHCI_PORTSC_CCS)) {
    log_message(LOG_DEBUG, "xhci: port status change -- device disconnected");
    if (port <= XHCI_TRACKED_PORTS) {
      // A connect held for this port is out of date now.
      if (c->port_queue[port - 1].valid && c->port_queue[port - 1].connect) c->port_queue[port - 1].valid = 0;
      // The device left while its port reset was under way: nothing will
      // report PED for it, so the command ring is free again.
      bool reset_abandoned = c->cmd_state == XHCI_CMD_PORT_RESET && c->enum_port == port;
      if (reset_abandoned) {
        log_message(LOG_DEBUG, "xhci: device gone during port reset -- reset abandoned");
        c->cmd_state = XHCI_CMD_IDLE;
        c->enum_port = 0;
      }
      uint32_t slot_id = c->port_slot[port - 1];
      if (slot_id) {
        c->port_slot[port - 1] = 0;
        XhciSlot* s = xhci_slot(c, slot_id);
        if (s && s->msc_attached) {
          s->msc_attached = 0;
          s->msc_removed = 1;
        }
        if (c->cmd_state == XHCI_CMD_IDLE)
          start_disable_slot(c, slot_id);
        else
          xhci_queue_port_event(c, port, 0, 0, slot_id);
      } else if (reset_abandoned) {
        xhci_drain_port_events(c);
      }
    }
  } else {
    xhci_port_connect(c, port, v);
  }
  mmio_write32(reg, (mmio_read32(reg) & XHCI_PORTSC_PP) | XHCI_PORTSC_CSC | XHCI_PORTSC_PRC);
}

void xhci_queue_port_event(XhciController* c, uint32_t port, int32_t connect, uint32_t portsc, uint32_t slot_id) {
  if (!c || port == 0 || port > XHCI_TRACKED_PORTS) return;
  c->port_queue[port - 1] =
      XhciPortEvent{1, static_cast<uint8_t>(connect ? 1 : 0), port, portsc, slot_id};
  log_message(LOG_DEBUG, "xhci: command ring busy -- event queued");
}

void xhci_drain_port_events(XhciController* c) {
  if (!c) return;
  for (uint32_t i = 0; i < XHCI_TRACKED_PORTS; i++) {
    XhciPortEvent& e = c->port_queue[i];
    if (!e.valid) continue;
    e.valid = 0;
    if (e.connect) {
      xhci_port_connect(c, e.port, e.portsc);
    } else {
      log_message(LOG_DEBUG, "xhci: draining queued disconnect");
      start_disable_slot(c, e.slot_id);
    }
    return;
  }
}

// ---- Slot commands -----------------------------------------------------------

int32_t xhci_cmd_enable_slot(XhciController* c) {
  if (!c || !c->cmd_ring) return -1;
  xhci_cmd_submit(c, 0, 0, TRB_ENABLE_SLOT, 0);
  log_message(LOG_DEBUG, "xhci: enable slot command submitted");
  return 0;
}

int32_t xhci_cmd_disable_slot(XhciController* c, uint32_t slot_id) {
  if (!c || !c->cmd_ring) return -1;
  xhci_cmd_submit(c, 0, 0, TRB_DISABLE_SLOT, slot_id << 24);
  log_message(LOG_DEBUG, "xhci: disable slot command submitted");
  return 0;
}

uint32_t xhci_ep0_max_packet(uint32_t speed) {
  if (speed == 2) return 8;
  if (speed == 4) return 512;
  return 64;
}

int32_t xhci_cmd_address_device(XhciController* c, uint32_t slot_id, uint32_t port, uint32_t speed) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !c->cmd_ring || !c->dcbaa || !s) return -1;
  uint32_t ctx = xhci_context_size(c);
  if (!s->input_ctx) s->input_ctx = static_cast<uint8_t*>(kmalloc_aligned(3ull * ctx, 64));
  if (!s->output_ctx) s->output_ctx = static_cast<uint8_t*>(kmalloc_aligned(2ull * ctx, 64));
  if (!s->input_ctx || !s->output_ctx || !xhci_ring_alloc(&s->ep0_ring)) return -1;

  s->in_use = 1;
  s->is_keyboard = 0;
  s->kbd_running = 0;
  s->kbd_ep = 0;
  // A reused slot must not keep the endpoints of the device it served before.
  s->bulk_in_ep = 0;
  s->bulk_out_ep = 0;
  xhci_await_clear(s);
  xhci_transfer_ring_init(s->ep0_ring);
  s->ep0_cycle = 1;
  s->ep0_enqueue = 0;

  rt::memset(s->output_ctx, 0, 2ull * ctx);
  c->dcbaa[slot_id] = xhci_addr(s->output_ctx);
  rt::memset(s->input_ctx, 0, 3ull * ctx);
  *xhci_ctx_dw(s->input_ctx, 0, ctx, 1) = 3;  // add the slot and EP0
  *xhci_ctx_dw(s->input_ctx, 1, ctx, 0) = (speed << 20) | (1u << 27);
  *xhci_ctx_dw(s->input_ctx, 1, ctx, 1) = port << 16;
  *xhci_ctx_dw(s->input_ctx, 1, ctx, 2) = 0;
  *xhci_ctx_dw(s->input_ctx, 2, ctx, 1) = (xhci_ep0_max_packet(speed) << 16) + EP0_CONTROL_CERR3;
  xhci_ctx_set_dequeue(s->input_ctx, 2, ctx, s->ep0_ring);
  *xhci_ctx_dw(s->input_ctx, 2, ctx, 4) = 8;
  xhci_cmd_submit(c, xhci_addr(s->input_ctx), 0, TRB_ADDRESS_DEVICE, slot_id << 24);
  log_message(LOG_DEBUG, "xhci: address device command submitted");
  return 0;
}

void xhci_enum_command_done(XhciController* c, uint32_t code, uint32_t slot_id) {
  switch (c->cmd_state) {
    case XHCI_CMD_ENABLE_SLOT:
      if (code == XHCI_CC_SUCCESS && c->enum_port >= 1 && c->enum_port <= XHCI_TRACKED_PORTS) {
        c->port_slot[c->enum_port - 1] = slot_id;
        c->addr_slot = slot_id;
        log_message(LOG_DEBUG, "xhci: enable slot succeeded");
        c->cmd_state = XHCI_CMD_ADDRESS_DEVICE;
        if (xhci_cmd_address_device(c, slot_id, c->enum_port, c->enum_speed) != 0) {
          log_message(LOG_ERROR, "xhci: address device setup failed");
          c->cmd_state = XHCI_CMD_IDLE;
          c->enum_port = 0;
        }
      } else {
        log_message(LOG_ERROR, "xhci: enable slot failed");
        c->cmd_state = XHCI_CMD_IDLE;
        c->enum_port = 0;
      }
      break;
    case XHCI_CMD_ADDRESS_DEVICE:
      if (code == XHCI_CC_SUCCESS) {
        log_message(LOG_DEBUG, "xhci: address device succeeded");
        if (XhciSlot* s = xhci_slot(c, c->addr_slot)) s->next_step = XHCI_STEP_DEVICE_DESC;
      } else {
        log_message(LOG_ERROR, "xhci: address device failed");
      }
      c->cmd_state = XHCI_CMD_IDLE;
      c->enum_port = 0;
      break;
    case XHCI_CMD_DISABLE_SLOT:
      if (code == XHCI_CC_SUCCESS) {
        uint32_t id = c->disable_slot_id;
        if (c->dcbaa && id >= 1 && id <= c->max_slots) c->dcbaa[id] = 0;
        if (XhciSlot* s = xhci_slot(c, id)) {
          if (s->is_keyboard) usb_kbd_release_all(s->kbd_prev_report);
          if (s->kbd_running) xhci_keyboard_stopped();
          s->is_keyboard = 0;
          s->kbd_running = 0;
          s->in_use = 0;
          // Nothing more may be sent to a slot that no longer exists.
          xhci_await_clear(s);
          s->next_step = XHCI_STEP_NONE;
        }
        log_message(LOG_DEBUG, "xhci: disable slot succeeded");
      } else {
        log_message(LOG_ERROR, "xhci: disable slot failed");
      }
      c->cmd_state = XHCI_CMD_IDLE;
      c->disable_slot_id = 0;
      break;
    case XHCI_CMD_CONFIGURE_ENDPOINT:
      if (code == XHCI_CC_SUCCESS) {
        log_message(LOG_DEBUG, "xhci: configure endpoint succeeded");
        if (XhciSlot* s = xhci_slot(c, slot_id)) s->next_step = XHCI_STEP_SET_CONFIG;
      } else {
        log_message(LOG_ERROR, "xhci: configure endpoint failed");
      }
      c->cmd_state = XHCI_CMD_IDLE;
      break;
    default:
      break;
  }
}

