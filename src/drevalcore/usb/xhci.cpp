// xHCI controller bring-up, rings and the polling routine.
//
// xhci_probe finds the n-th xHCI function on PCI, maps BAR0 and takes the
// controller from the firmware; xhci_init halts and resets it, builds the
// DCBAA, scratchpads, command ring and event ring, starts it and scans its
// ports. xhci_process_events then consumes at most 256 events per call and
// runs the per-slot step pass; what the events mean lives in xhci_ports.cpp,
// usb_msc.cpp and usb_kbd.cpp.
#include "drevalcore/usb/xhci.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/arch/mmio.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/usb/usb_kbd.h"
#include "drevalcore/usb/usb_msc.h"
#include "drevalcore/usb/xhci_ports.h"
#include "engine/heartbeat.h"

namespace {

// Holds pointers to controllers that the callers of xhci_init own. xhci_poll uses them on each
// call, so a listed controller must stay allocated.
constinit XhciController* controllers[XHCI_MAX_CONTROLLERS] = {};
constinit uint32_t controller_count = 0;
constinit uint32_t keyboard_count = 0;
// Second bound for xhci_wait_reg beside the tick limit, so a wait also ends when the heartbeat
// does not advance.
constinit uint64_t wait_poll_limit = XHCI_WAIT_POLL_LIMIT;

constexpr uint32_t PCI_CLASS_SERIAL_BUS = 0x0C, PCI_SUBCLASS_USB = 0x03, PCI_PROGIF_XHCI = 0x30;
constexpr uint64_t MIN_BAR_SIZE = 65536;
// Ends the walk in xhci_bios_handoff if the capability list loops or never reaches its end.
constexpr uint32_t MAX_EXT_CAPS = 64;
constexpr uint32_t EXT_CAP_LEGACY = 1;

uint32_t rd(uint64_t a) { return mmio_read32(a); }
void wr(uint64_t a, uint32_t v) { mmio_write32(a, v); }
// A 64-bit register is written as two 32-bit halves, low half first.
void wr64(uint64_t a, uint64_t v) {
  mmio_write32(a, static_cast<uint32_t>(v));
  mmio_write32(a + 4, static_cast<uint32_t>(v >> 32));
}
// The pointer value itself is given to the controller as a bus address, so these buffers must be
// mapped at their physical addresses.
uint64_t addr_of(const void* p) { return reinterpret_cast<uint64_t>(p); }

// Orders memory writes before the store that hands them to the controller.
void publish() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

void* alloc_zeroed(uint64_t size, uint64_t align) {
  void* p = kmalloc_aligned(size, align);
  if (p) rt::memset(p, 0, size);
  return p;
}

// Resets the enumeration, command and storage state but not the rings. Must run before the port
// scan, which may start to use these fields.
void reset_driver_fields(XhciController* r) {
  for (uint32_t i = 0; i < XHCI_TRACKED_PORTS; i++) {
    r->port_slot[i] = 0;
    r->port_queue[i].valid = 0;
  }
  r->enum_port = 0;
  r->enum_speed = 0;
  r->cmd_state = XHCI_CMD_IDLE;
  r->addr_slot = 0;
  r->disable_slot_id = 0;
  r->cbw_tag_next = 1;
  r->cbw_tag_last = 0;
  r->bot_data_len = 0;
  r->scsi_op = USB_SCSI_NONE;
  r->bot_result = 0;
  r->msc_op = 0;
  r->tur_retries = 0;
  r->read_lba = 0;
  r->read_count = 0;
  r->read_block_size = 0;
  r->cap_last_lba = 0;
  r->cap_block_size = 0;
}

// Gives memory failures in xhci_init one code, -2, apart from -1 for a register timeout and -3 for
// a controller that does not start.
int32_t alloc_failed(const char* message) {
  log_message(LOG_ERROR, "%s", message);
  return -2;
}

// The scratchpad buffers' size: 2^(12 + i) for the lowest set bit i of
// PAGESIZE bits 0..15, else 4096.
uint64_t scratchpad_page_size(XhciController* r) {
  uint32_t ps = rd(r->op_regs + XHCI_OP_PAGESIZE) & 0xFFFF;
  for (uint32_t i = 0; i < 16; i++)
    if (ps & (1u << i)) return 4096ull << i;
  return 4096;
}

// Decides who owns a completion: first the keyboard's interrupt endpoint, then the one transfer
// recorded in the slot. A control word of 0x03058001 names slot 3 and DCI 5, which is endpoint
// 0x82.
void handle_transfer_event(XhciController* c, uint64_t parameter, uint32_t status, uint32_t control) {
  uint32_t slot_id = control >> 24;
  uint32_t ep = (control >> 16) & 0x1F;
  uint32_t code = status >> 24;
  XhciSlot* s = xhci_slot(c, slot_id);
  // Keyboard reads have no await record, so they are picked out by endpoint before the check that
  // would drop them as untracked.
  if (s && s->kbd_running && s->kbd_ep && ep == xhci_ep_dci(s->kbd_ep)) {
    xhci_kbd_report_event(c, slot_id, s, code, status & 0xFFFFFF);
    return;
  }
  if (!s || s->awaiting == XHCI_AWAIT_NONE) {
    log_message(LOG_DEBUG, "xhci: transfer event");
    return;
  }
  bool ours = ep == s->await_dci;
  // The endpoint alone is not enough: a late event of an abandoned transfer can arrive on the same
  // endpoint as a new stage. The event's parameter is the address of its TRB, which tells them
  // apart.
  if (ours) {
    ours = false;
    for (uint32_t i = 0; i < s->await_count && i < 3; i++)
      if (s->await_trbs[i] == parameter) ours = true;
  }
  if (!ours) {
    log_message(LOG_DEBUG, "xhci: stale transfer event -- ignored");
    return;
  }
  uint32_t awaited = s->awaiting;
  // Cleared before the handlers run, because a handler may begin the next transfer on this slot
  // and clearing later would erase that record.
  xhci_await_clear(s);
  if (code == XHCI_CC_SUCCESS) {
    // The ranges depend on the numeric order of the await codes: enumeration first, then storage,
    // then keyboard. A new code must be placed in the range of its handler.
    if (awaited <= XHCI_AWAIT_SET_CONFIG)
      xhci_enum_transfer_done(c, slot_id, s, awaited);
    else if (awaited <= XHCI_AWAIT_BOT_RESET)
      xhci_msc_transfer_done(c, slot_id, s, awaited);
    else if (awaited <= XHCI_AWAIT_SET_REPORT)
      xhci_kbd_transfer_done(c, slot_id, s, awaited);
    else
      log_message(LOG_DEBUG, "xhci: transfer event");
  } else if (awaited == XHCI_AWAIT_CLEAR_HALT || awaited == XHCI_AWAIT_BOT_RESET) {
    // A failed recovery request goes to its own handler whatever the completion code, so a stall
    // here does not start the recovery again.
    xhci_msc_recovery_failed(c, slot_id, s, awaited);
  } else if (code == XHCI_CC_STALL && xhci_is_bot_phase(awaited)) {
    xhci_stall_recover(c, slot_id, awaited);
  } else {
    log_message(LOG_ERROR, "xhci: control transfer failed");
  }
}

// The controller carries one tracked command at a time, so cmd_state tells which part of the
// driver submitted the one that has finished.
void handle_command_completion(XhciController* c, uint32_t status, uint32_t control) {
  uint32_t code = status >> 24;
  uint32_t slot_id = control >> 24;
  switch (c->cmd_state) {
    case XHCI_CMD_ENABLE_SLOT:
    case XHCI_CMD_ADDRESS_DEVICE:
    case XHCI_CMD_DISABLE_SLOT:
    case XHCI_CMD_CONFIGURE_ENDPOINT:
      xhci_enum_command_done(c, code, slot_id);
      break;
    case XHCI_CMD_RESET_ENDPOINT:
    case XHCI_CMD_SET_TR_DEQUEUE:
      xhci_msc_command_done(c, code);
      break;
    default:
      log_message(LOG_DEBUG, "xhci: command completion event");
      break;
  }
  // Tested after the handler, which may have submitted a follow-up command. Port changes that
  // waited for the command slot are taken up only when it is free.
  if (c->cmd_state == XHCI_CMD_IDLE) xhci_drain_port_events(c);
}

}  // namespace

// ---- Register access and small helpers -------------------------------------

int32_t xhci_wait_reg(uint64_t reg, uint32_t mask, int32_t want_set, uint64_t tick_limit) {
  // Returns 0 once the masked bits match and -1 when either limit runs out. With several bits in
  // the mask, one set bit counts as set. The register is read before the limits are tested, so a
  // condition that already holds succeeds even with a tick limit of 0.
  uint64_t start = heartbeat_ticks();
  uint64_t polls = 0;
  for (;;) {
    bool set = (rd(reg) & mask) != 0;
    if (set == (want_set != 0)) return 0;
    polls++;
    if (heartbeat_ticks() - start >= tick_limit || polls >= wait_poll_limit) return -1;
    xhci_yield();
  }
}

void xhci_yield() { cpu_relax(); }

void xhci_log_hex(const char* label, uint32_t value) {
  // Room for "0x", eight hex digits and the terminating zero.
  char hex[11];
  rt::snprintf(hex, sizeof hex, "0x%08x", value);
  log_message(LOG_DEBUG, "%s%s", label, hex);
}

uint32_t xhci_controller_count() { return controller_count; }

XhciController* xhci_controller_get(uint32_t i) { return i < controller_count ? controllers[i] : nullptr; }

// Slot IDs run from 1 to max_slots and index the array directly, which is why it has one entry
// more and entry 0 is not handed out. A null controller gives null, which callers rely on when
// they look up the slot before testing the controller.
XhciSlot* xhci_slot(XhciController* c, uint32_t slot_id) {
  if (!c || !c->msc_slots || slot_id == 0 || slot_id > c->max_slots) return nullptr;
  return &c->msc_slots[slot_id];
}

// Device and endpoint contexts are laid out in units of this size, so code that builds them must
// ask here instead of assuming 32.
uint32_t xhci_context_size(XhciController* c) {
  if (!c || !c->cap_regs) return 32;
  return (rd(c->cap_regs + XHCI_CAP_HCCPARAMS1) & XHCI_HCC_CSZ) ? 64 : 32;
}

// Endpoint 0x81 gives 3 and 0x02 gives 4. Address 0 gives 0, which the endpoint commands refuse,
// so the control endpoint is named by XHCI_EP0_DCI instead.
uint32_t xhci_ep_dci(uint8_t address) { return 2u * (address & 0x0F) + ((address >> 7) & 1); }

// ---- Probe, hand-off, start -------------------------------------------------

int32_t xhci_probe(XhciController* r, uint32_t n) {
  if (!r) return -1;
  // Returns 1 when there is no n-th controller, so a caller counting n upwards can tell the end of
  // the list from a negative error.
  if (pci_find_class(PCI_CLASS_SERIAL_BUS, PCI_SUBCLASS_USB, PCI_PROGIF_XHCI, n, &r->pci) != PCI_OK) return 1;
  xhci_log_hex("xhci: controller vendor/device=",
               (static_cast<uint32_t>(r->pci.vendor_id) << 16) | r->pci.device_id);
  pci_enable_device(&r->pci);

  uint64_t bar = pci_bar_address(&r->pci, 0);
  if (bar == 0) {
    log_message(LOG_ERROR, "xhci: BAR0 read failed (zero or I/O BAR)");
    return -1;
  }
  uint64_t size = pci_bar_size(&r->pci, 0);
  if (size < MIN_BAR_SIZE) size = MIN_BAR_SIZE;
  if (pci_map_region(bar, size) != 0) {
    log_message(LOG_ERROR, "xhci: BAR0 mapping failed");
    return -2;
  }

  r->cap_regs = bar;
  // The operational, runtime and doorbell registers lie at offsets that the controller reports, so
  // they are found from the capability registers. The masks drop reserved low bits.
  r->op_regs = bar + (rd(bar + XHCI_CAP_CAPLENGTH) & 0xFF);
  r->rt_regs = bar + (rd(bar + XHCI_CAP_RTSOFF) & ~0x1Fu);
  r->db_regs = bar + (rd(bar + XHCI_CAP_DBOFF) & ~0x3u);
  r->ir0 = r->rt_regs + XHCI_RT_IR0;
  uint32_t hcs1 = rd(bar + XHCI_CAP_HCSPARAMS1);
  uint32_t hcs2 = rd(bar + XHCI_CAP_HCSPARAMS2);
  // A value of 0x08000140 means 64 slots and 8 ports.
  r->max_slots = hcs1 & 0xFF;
  r->max_ports = hcs1 >> 24;
  // The count is split over two fields, with bits 21 to 25 as its upper five bits and bits 27 to
  // 31 as its lower five. An upper part of 1 and a lower part of 2 give 34.
  r->scratchpad_count = (((hcs2 >> 21) & 0x1F) << 5) | ((hcs2 >> 27) & 0x1F);
  xhci_bios_handoff(r);
  log_message(LOG_DEBUG, "xhci: controller found, BAR0 mapped");
  return 0;
}

void xhci_bios_handoff(XhciController* r) {
  if (!r || !r->cap_regs) return;
  uint32_t xecp = rd(r->cap_regs + XHCI_CAP_HCCPARAMS1) >> 16;
  if (xecp == 0) return;
  // The offset is counted in 32-bit words from the start of the capability registers, hence the
  // factor 4.
  uint64_t cap = r->cap_regs + 4ull * xecp;
  for (uint32_t i = 0; i < MAX_EXT_CAPS; i++) {
    uint32_t v = rd(cap);
    if ((v & 0xFF) == EXT_CAP_LEGACY) {
      // Setting the OS bit asks for ownership; the firmware agrees by clearing its own bit, which
      // the wait below looks for.
      wr(cap, v | XHCI_LEGSUP_OS_OWNED);
      if ((v & XHCI_LEGSUP_BIOS_OWNED) &&
          xhci_wait_reg(cap, XHCI_LEGSUP_BIOS_OWNED, 0, XHCI_HANDOFF_WAIT_TICKS) != 0) {
        // The firmware did not answer in time, so its ownership bit is cleared by force and
        // bring-up goes on.
        wr(cap, (rd(cap) & ~XHCI_LEGSUP_BIOS_OWNED) | XHCI_LEGSUP_OS_OWNED);
        log_message(LOG_WARN, "xhci: firmware did not hand the controller over -- taken");
      }
      uint32_t ctl = rd(cap + 4);
      // Turns off the controller's SMI sources, so its events no longer call the firmware, and
      // writes ones to the status bits to clear those already pending.
      wr(cap + 4, (ctl & ~XHCI_LEGCTL_SMI_ENABLES) | XHCI_LEGCTL_SMI_STATUS);
      log_message(LOG_DEBUG, "xhci: controller taken from the firmware");
      return;
    }
    // The link is relative to the current capability and counted in 32-bit words; 0 marks the last
    // one.
    uint32_t next = (v >> 8) & 0xFF;
    if (next == 0) return;
    cap += 4ull * next;
  }
}

int32_t xhci_init(XhciController* r) {
  if (!r || !r->op_regs) return -2;
  uint64_t op = r->op_regs;

  uint32_t cmd = rd(op + XHCI_OP_USBCMD);
  // The controller must be halted before HCRST is set, since resetting a running one has undefined
  // results.
  if (cmd & XHCI_USBCMD_RUN) {
    wr(op + XHCI_OP_USBCMD, cmd & ~XHCI_USBCMD_RUN);
    if (xhci_wait_reg(op + XHCI_OP_USBSTS, XHCI_USBSTS_HCH, 1, XHCI_INIT_WAIT_TICKS) != 0) {
      log_message(LOG_ERROR, "xhci: timeout waiting for halt before reset");
      return -1;
    }
  }
  wr(op + XHCI_OP_USBCMD, rd(op + XHCI_OP_USBCMD) | XHCI_USBCMD_HCRST);
  if (xhci_wait_reg(op + XHCI_OP_USBCMD, XHCI_USBCMD_HCRST, 0, XHCI_INIT_WAIT_TICKS) != 0) {
    log_message(LOG_ERROR, "xhci: timeout waiting for HCRST to self-clear");
    return -1;
  }
  // While CNR is set the controller is not ready for writes to its operational registers, so the
  // setup below has to wait for it.
  if (xhci_wait_reg(op + XHCI_OP_USBSTS, XHCI_USBSTS_CNR, 0, XHCI_INIT_WAIT_TICKS) != 0) {
    log_message(LOG_ERROR, "xhci: timeout waiting for CNR to clear");
    return -1;
  }

  // Indexed by slot ID, so it needs max_slots + 1 entries; entry 0 belongs to the scratchpad
  // array.
  r->dcbaa = static_cast<uint64_t*>(alloc_zeroed((r->max_slots + 1ull) * 8, 64));
  if (!r->dcbaa) return alloc_failed("xhci: DCBAA allocation failed");
  if (r->scratchpad_count) {
    uint64_t page = scratchpad_page_size(r);
    r->scratchpad_array = static_cast<uint64_t*>(alloc_zeroed(r->scratchpad_count * 8ull, 64));
    if (!r->scratchpad_array) return alloc_failed("xhci: scratchpad array allocation failed");
    for (uint32_t i = 0; i < r->scratchpad_count; i++) {
      // Each buffer is one controller page and aligned to its own size. The controller keeps
      // private data in it, so the driver must not touch or free it while the controller runs.
      void* buf = alloc_zeroed(page, page);
      if (!buf) return alloc_failed("xhci: scratchpad buffer allocation failed");
      r->scratchpad_array[i] = addr_of(buf);
    }
    r->dcbaa[0] = addr_of(r->scratchpad_array);
  }
  // The table's contents must be in memory before the controller learns its address.
  publish();
  wr64(op + XHCI_OP_DCBAAP, addr_of(r->dcbaa));

  r->msc_slots = static_cast<XhciSlot*>(alloc_zeroed((r->max_slots + 1ull) * sizeof(XhciSlot), 64));
  if (!r->msc_slots) return alloc_failed("xhci: msc_slots registry allocation failed");

  r->cmd_ring = static_cast<XhciTrb*>(kmalloc_aligned(XHCI_RING_BYTES, 64));
  if (!r->cmd_ring) return alloc_failed("xhci: command ring allocation failed");
  xhci_transfer_ring_init(r->cmd_ring);
  // The ring was zeroed, so its unwritten TRBs have cycle bit 0 and do not yet belong to the
  // controller. The 1 in the low bit of CRCR below tells it to start with the same cycle value.
  r->cmd_cycle = 1;
  r->cmd_enqueue = 0;
  publish();
  wr64(op + XHCI_OP_CRCR, (addr_of(r->cmd_ring) & ~0x3Full) | 1);

  r->event_ring = static_cast<XhciTrb*>(alloc_zeroed(XHCI_RING_BYTES, 64));
  if (!r->event_ring) return alloc_failed("xhci: event ring allocation failed");
  // The event ring starts zeroed while the expected cycle is 1, so it reads as empty until the
  // controller writes its first event.
  r->event_cycle = 1;
  r->event_dequeue = 0;
  r->erst = static_cast<XhciErstEntry*>(alloc_zeroed(sizeof(XhciErstEntry), 64));
  if (!r->erst) return alloc_failed("xhci: event ring segment table allocation failed");
  r->erst->base = addr_of(r->event_ring);
  r->erst->size = XHCI_RING_TRBS;
  r->erst->reserved = 0;
  publish();

  // The table size goes in before its address, because writing ERSTBA makes the controller start
  // using the table.
  wr(r->ir0 + XHCI_IR_ERSTSZ, 1);
  wr64(r->ir0 + XHCI_IR_ERSTBA, addr_of(r->erst));
  wr64(r->ir0 + XHCI_IR_ERDP, addr_of(r->event_ring) & ~0xFull);

  // The number of enabled slots has to be set before the controller is started.
  wr(op + XHCI_OP_CONFIG, r->max_slots & 0xFF);
  wr(op + XHCI_OP_USBCMD, rd(op + XHCI_OP_USBCMD) | XHCI_USBCMD_RUN);
  if (xhci_wait_reg(op + XHCI_OP_USBSTS, XHCI_USBSTS_HCH, 0, XHCI_INIT_WAIT_TICKS) != 0) {
    log_message(LOG_ERROR, "xhci: controller did not leave halted state after RUN");
    return -3;
  }

  reset_driver_fields(r);
  log_message(LOG_DEBUG, "xhci: controller running");
  uint32_t hcc1 = rd(r->cap_regs + XHCI_CAP_HCCPARAMS1);
  xhci_log_hex("xhci: hcc_params1=", hcc1);
  log_message(LOG_DEBUG, "%s", (hcc1 & XHCI_HCC_CSZ) ? "xhci: context size = 64 bytes" : "xhci: context size = 32 bytes");

  // Initialising the same controller twice must not list it twice, or xhci_poll would process it
  // twice per call.
  bool listed = false;
  for (uint32_t i = 0; i < controller_count; i++)
    if (controllers[i] == r) listed = true;
  if (!listed && controller_count < XHCI_MAX_CONTROLLERS) controllers[controller_count++] = r;

  // Comes last, because enumeration needs the running controller, its rings and the cleared driver
  // fields.
  xhci_scan_ports(r);
  return 0;
}

// ---- Rings ------------------------------------------------------------------

void xhci_transfer_ring_init(XhciTrb* ring) {
  if (!ring) return;
  rt::memset(ring, 0, XHCI_RING_BYTES);
  // The last entry links back to the first, which makes the ring circular and leaves
  // XHCI_LINK_INDEX entries for real TRBs.
  ring[XHCI_LINK_INDEX].parameter = addr_of(ring);
  ring[XHCI_LINK_INDEX].status = 0;
  ring[XHCI_LINK_INDEX].control = XHCI_LINK_CONTROL;
}

uint64_t xhci_ring_put(XhciTrb* ring, uint32_t* cycle, uint32_t* enqueue, uint64_t parameter, uint32_t status,
                       uint32_t control) {
  if (!ring || !cycle || !enqueue) return 0;
  if (*enqueue >= XHCI_LINK_INDEX) *enqueue = 0;  // never write over the link TRB
  volatile XhciTrb* t = &ring[*enqueue];
  t->parameter = parameter;
  t->status = status;
  publish();
  // The cycle bit hands the TRB to the controller, so this word is written last, after the fence;
  // otherwise a half-written TRB could be executed. The caller's own bit 0 is dropped.
  t->control = (control & ~1u) | (*cycle & 1);
  // Taken before the index moves on. Transfer events report this address, which is why callers
  // pass it to xhci_await_trb.
  uint64_t written = addr_of(const_cast<XhciTrb*>(t));
  if (++*enqueue == XHCI_LINK_INDEX) {
    volatile XhciTrb* link = &ring[XHCI_LINK_INDEX];
    publish();
    // The link TRB is handed over with the current cycle value, and only then is the producer's
    // cycle flipped. In the next lap the old TRBs therefore do not look like new ones.
    link->control = XHCI_LINK_WRAP_CONTROL | (*cycle & 1);
    *enqueue = 0;
    *cycle ^= 1;
  }
  return written;
}

void xhci_ring_doorbell(XhciController* c, uint32_t slot_id, uint32_t target) {
  if (!c || !c->db_regs) return;
  // The TRBs must be visible in memory before the doorbell sends the controller to fetch them.
  publish();
  wr(c->db_regs + 4ull * slot_id, target);
}

void xhci_cmd_submit(XhciController* c, uint64_t parameter, uint32_t status, uint32_t type, uint32_t flags) {
  if (!c || !c->cmd_ring) return;
  xhci_ring_put(c->cmd_ring, &c->cmd_cycle, &c->cmd_enqueue, parameter, status, flags | (type << 10));
  // Doorbell 0 with target 0 is the command ring; device slots use their own ID and an endpoint's
  // DCI.
  xhci_ring_doorbell(c, 0, 0);
}

// Starts a new record and forgets the TRBs of the previous one. The order is begin, then add the
// TRBs, then ring the doorbell.
void xhci_await_begin(XhciSlot* s, uint32_t code, uint32_t dci) {
  if (!s) return;
  s->awaiting = code;
  s->await_dci = dci;
  s->await_count = 0;
}

void xhci_await_trb(XhciSlot* s, uint64_t trb) {
  // Three entries cover the longest transfer tracked here, a control transfer with setup, data and
  // status TRBs.
  if (!s || s->await_count >= 3) return;
  s->await_trbs[s->await_count++] = trb;
}

void xhci_await_clear(XhciSlot* s) {
  if (!s) return;
  s->awaiting = XHCI_AWAIT_NONE;
  s->await_dci = 0;
  s->await_count = 0;
}

// ---- Polling ----------------------------------------------------------------

void xhci_poll() {
  for (uint32_t i = 0; i < controller_count; i++) xhci_process_events(controllers[i]);
}

void xhci_process_events(XhciController* c) {
  if (!c || !c->event_ring || !c->ir0) return;
  for (uint32_t n = 0; n < XHCI_EVENTS_PER_POLL; n++) {
    volatile XhciTrb* t = &c->event_ring[c->event_dequeue];
    uint32_t control = t->control;
    // An event whose cycle bit differs from the expected one has not been written yet, so the ring
    // is empty from here on.
    if ((control & 1) != (c->event_cycle & 1)) break;
    // Keeps the reads of the other fields after the read of the cycle bit; read earlier, they
    // could hold the contents of the previous lap.
    publish();
    uint64_t parameter = t->parameter;
    uint32_t status = t->status;
    switch ((control >> 10) & 0x3F) {
      case TRB_TRANSFER_EVENT: handle_transfer_event(c, parameter, status, control); break;
      case TRB_COMMAND_COMPLETION: handle_command_completion(c, status, control); break;
      case TRB_PORT_STATUS_CHANGE: xhci_port_status_event(c, static_cast<uint32_t>(parameter >> 24) & 0xFF); break;
      default: break;
    }
    // The event ring has no link TRB: the consumer wraps at the segment's end and flips the cycle
    // it expects, as the controller does.
    if (++c->event_dequeue == XHCI_RING_TRBS) {
      c->event_dequeue = 0;
      c->event_cycle ^= 1;
    }
  }
  // Tells the controller how far events have been consumed, once for the whole batch, and writes a
  // one to EHB to clear the busy flag.
  wr64(c->ir0 + XHCI_IR_ERDP, (addr_of(&c->event_ring[c->event_dequeue]) & ~0xFull) | XHCI_ERDP_EHB);

  for (uint32_t id = 1; id <= c->max_slots; id++) {
    XhciSlot* s = xhci_slot(c, id);
    if (!s || s->next_step == XHCI_STEP_NONE) continue;
    uint32_t step = s->next_step;
    // Cleared before the step runs, because the step may schedule another one, which would
    // otherwise be lost.
    s->next_step = XHCI_STEP_NONE;
    xhci_run_slot_step(c, id, s, step);
  }
}

// ---- Keyboard count ---------------------------------------------------------

int32_t xhci_keyboard_present() { return keyboard_count != 0; }
void xhci_keyboard_started() { keyboard_count++; }
void xhci_keyboard_stopped() {
  // The guard keeps an unmatched stop from wrapping the count to 4294967295, which would report a
  // keyboard as present.
  if (keyboard_count) keyboard_count--;
}

#if defined(DREVALCORE_HOST)
// Forgets the controllers without freeing them; they still belong to the tests that created them.
void xhci_reset_for_tests() {
  for (auto& c : controllers) c = nullptr;
  controller_count = 0;
  keyboard_count = 0;
  wait_poll_limit = XHCI_WAIT_POLL_LIMIT;
}
void xhci_set_wait_poll_limit_for_tests(uint64_t polls) {
  // A limit of 0 restores the default, since a real 0 would make a wait give up after its first
  // read.
  wait_poll_limit = polls ? polls : XHCI_WAIT_POLL_LIMIT;
}
#endif
