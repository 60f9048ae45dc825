// USB bulk-only mass storage: the BOT stages, their completions, the stall
// recovery, the operation starts and the wait, and the blkio_usb block device.
#include "drevalcore/usb_msc.h"

#include "drevalcore/console.h"
#include "drevalcore/kheap.h"
#include "drevalcore/log.h"
#include "drevalcore/rt.h"

namespace {

constexpr uint32_t NORMAL_IOC = 0x420;
constexpr uint32_t SETUP_NO_DATA = 0x840, STATUS_NO_DATA = 0x11020;
constexpr uint32_t EP0_DCI = 1;
constexpr uint8_t SCSI_TEST_UNIT_READY = 0x00, SCSI_READ_CAPACITY10 = 0x25, SCSI_READ10 = 0x28,
                  SCSI_WRITE10 = 0x2A;
constexpr uint8_t CBW_FLAG_IN = 0x80;
constexpr uint8_t USB_REQ_CLEAR_FEATURE = 1, USB_RECIP_ENDPOINT = 0x02;
constexpr uint8_t BOT_RESET_REQUEST = 0xFF, BOT_RESET_TYPE = 0x21;
constexpr uint32_t FORTH_BLOCK = 1024;

struct DriveTableEntry {
  XhciController* controller;
  UsbMscDrive* drives;  // indexed by slot id
  uint32_t capacity;
};
constinit DriveTableEntry drive_table[XHCI_MAX_CONTROLLERS] = {};

uint64_t addr_of(const void* p) { return reinterpret_cast<uint64_t>(p); }

void put_le32(uint8_t* p, uint32_t v) {
  for (uint32_t i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void put_be32(uint8_t* p, uint32_t v) {
  for (uint32_t i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

uint64_t setup_packet(uint8_t type, uint8_t request, uint16_t value, uint16_t index) {
  return static_cast<uint64_t>(type) | (static_cast<uint64_t>(request) << 8) | (static_cast<uint64_t>(value) << 16) |
         (static_cast<uint64_t>(index) << 32);
}

bool bulk_ready(const XhciSlot* s) {
  return s && s->bulk_in_ring && s->bulk_out_ring && s->bulk_in_ep && s->bulk_out_ep;
}

bool is_bot_step(uint32_t step) {
  return (step >= XHCI_STEP_DATA_IN && step <= XHCI_STEP_BOT_RESET) || step == XHCI_STEP_RESET_ENDPOINT;
}

// Builds the CBW in the operation's buffers and sends it on bulk OUT.
int32_t cbw_send(XhciController* c, uint32_t slot_id, uint32_t op, uint8_t flags, uint8_t cb_len, const uint8_t* cb,
                 uint32_t data_len, const char* line) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !bulk_ready(s) || !c->bot) return -1;
  uint8_t* w = c->bot->cbw;
  rt::memset(w, 0, sizeof c->bot->cbw);
  uint32_t tag = c->cbw_tag_next++;
  c->cbw_tag_last = tag;
  put_le32(w + 0, USB_CBW_SIGNATURE);
  put_le32(w + 4, tag);
  put_le32(w + 8, data_len);
  w[12] = flags;
  w[13] = 0;
  w[14] = cb_len;
  for (uint32_t i = 0; i < 10; i++) w[15 + i] = cb[i];
  c->bot_data_len = data_len;
  c->scsi_op = op;
  xhci_await_begin(s, XHCI_AWAIT_CBW, xhci_ep_dci(s->bulk_out_ep));
  xhci_bulk_out_submit(c, slot_id, w, USB_CBW_LEN, NORMAL_IOC);
  log_message(LOG_DEBUG, "%s", line);
  return 0;
}

int32_t rw10(XhciController* c, uint32_t slot_id, uint8_t opcode, uint32_t lba, uint16_t count, uint32_t block_size) {
  uint64_t len = static_cast<uint64_t>(count) * block_size;
  if (len > XHCI_BOUNCE_BYTES) return -1;
  uint8_t cb[10] = {opcode};
  put_be32(cb + 2, lba);
  cb[7] = static_cast<uint8_t>(count >> 8);
  cb[8] = static_cast<uint8_t>(count);
  bool read = opcode == SCSI_READ10;
  return cbw_send(c, slot_id, read ? USB_SCSI_READ10 : USB_SCSI_WRITE10, read ? CBW_FLAG_IN : 0, 10, cb,
                  static_cast<uint32_t>(len), read ? "xhci: CBW (READ10) submitted" : "xhci: CBW (WRITE10) submitted");
}

void end_op(XhciController* c, uint32_t result) {
  c->bot_result = result;
  c->scsi_op = USB_SCSI_NONE;
}

// Makes sure the next operation has buffers that no open operation uses.
bool bot_buffers_ready(XhciController* c) {
  if (c->scsi_op != USB_SCSI_NONE) xhci_msc_abandon(c);
  if (c->bot) return true;
  if (c->bot_abandoned >= XHCI_BOT_MAX_ABANDONED) {
    log_message(LOG_ERROR, "xhci: too many abandoned USB transfers -- storage stopped");
    return false;
  }
  c->bot = static_cast<XhciBotBuffers*>(kmalloc_aligned(sizeof(XhciBotBuffers), 64));
  if (!c->bot) return false;
  rt::memset(c->bot, 0, sizeof(XhciBotBuffers));
  return true;
}

int32_t msc_start(XhciController* c, uint32_t slot_id, uint32_t op, uint32_t lba, uint16_t count,
                  uint32_t block_size) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !bulk_ready(s)) return -1;
  if (op != USB_MSC_ATTACH && static_cast<uint64_t>(count) * block_size > XHCI_BOUNCE_BYTES) return -1;
  if (!bot_buffers_ready(c)) return -1;
  if (op == USB_MSC_READ) {
    c->read_lba = lba;
    c->read_count = count;
    c->read_block_size = block_size;
  } else if (op == USB_MSC_WRITE) {
    c->write_lba = lba;
    c->write_count = count;
    c->write_block_size = block_size;
  }
  c->msc_op = op;
  c->bot_slot = slot_id;
  c->tur_retries = 0;
  c->stall_count = 0;
  c->bot_result = 0;
  c->resume_step = 0;
  c->clears_left = 0;
  int32_t r = xhci_bot_cbw_test_unit_ready(c, slot_id);
  if (r != 0) end_op(c, USB_MSC_FAIL);
  return r;
}

// The CSW of the command in progress has arrived.
void csw_received(XhciController* c, uint32_t slot_id, XhciSlot* s) {
  const uint8_t* w = c->bot->csw;
  if (get_le32(w) != USB_CSW_SIGNATURE) {
    log_message(LOG_ERROR, "xhci: CSW signature mismatch -- discarding");
    end_op(c, USB_MSC_FAIL);
    return;
  }
  if (get_le32(w + 4) != c->cbw_tag_last) {
    log_message(LOG_ERROR, "xhci: CSW tag mismatch -- discarding");
    end_op(c, USB_MSC_FAIL);
    return;
  }
  uint32_t residue = get_le32(w + 8);
  uint8_t status = w[12];
  if (status == 0)
    log_message(LOG_DEBUG, "xhci: CSW status = PASS");
  else if (status == 1)
    log_message(LOG_INFO, "xhci: CSW status = FAILED");
  else
    log_message(LOG_ERROR, "xhci: CSW status = PHASE ERROR");
  xhci_log_hex("xhci: CSW data residue=", residue);
  if (residue > c->bot_data_len) {
    log_message(LOG_ERROR, "xhci: CSW residue larger than the transfer -- discarding");
    end_op(c, USB_MSC_FAIL);
    return;
  }
  bool pass = status == 0;
  if (pass && residue != 0) {
    // Fewer bytes moved than the command named: the data is incomplete.
    log_message(LOG_ERROR, "xhci: CSW passed with data left over -- failing");
    pass = false;
  }

  switch (c->scsi_op) {
    case USB_SCSI_TEST_UNIT_READY:
      if (pass) {
        if (c->msc_op == USB_MSC_ATTACH) {
          log_message(LOG_DEBUG, "xhci: unit ready -- issuing READ CAPACITY10");
          s->next_step = XHCI_STEP_READ_CAPACITY;
        } else if (c->msc_op == USB_MSC_WRITE) {
          log_message(LOG_DEBUG, "xhci: unit ready -- issuing WRITE10");
          s->next_step = XHCI_STEP_WRITE10;
        } else {
          log_message(LOG_DEBUG, "xhci: unit ready -- issuing READ10");
          s->next_step = XHCI_STEP_READ10;
        }
      } else if (c->tur_retries < USB_TUR_RETRIES) {
        c->tur_retries++;
        log_message(LOG_INFO, "xhci: unit not ready -- retrying TEST UNIT READY");
        s->next_step = XHCI_STEP_TUR;
      } else {
        log_message(LOG_ERROR, "xhci: unit still not ready -- giving up");
        end_op(c, USB_MSC_FAIL);
      }
      break;
    case USB_SCSI_READ_CAPACITY10:
      if (pass) {
        c->cap_last_lba = get_be32(c->bot->bounce);
        c->cap_block_size = get_be32(c->bot->bounce + 4);
        xhci_log_hex("xhci: READ CAPACITY last LBA=", c->cap_last_lba);
        xhci_log_hex("xhci: READ CAPACITY block size=", c->cap_block_size);
      }
      end_op(c, pass ? USB_MSC_PASS : USB_MSC_FAIL);
      break;
    case USB_SCSI_READ10:
    case USB_SCSI_WRITE10:
      end_op(c, pass ? USB_MSC_PASS : USB_MSC_FAIL);
      break;
    default:
      break;
  }
  (void)slot_id;
}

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

// ---- Stages -------------------------------------------------------------------

int32_t xhci_bot_cbw_test_unit_ready(XhciController* c, uint32_t slot_id) {
  const uint8_t cb[10] = {SCSI_TEST_UNIT_READY};
  return cbw_send(c, slot_id, USB_SCSI_TEST_UNIT_READY, 0, 6, cb, 0, "xhci: CBW (TEST UNIT READY) submitted");
}

int32_t xhci_bot_cbw_read_capacity(XhciController* c, uint32_t slot_id) {
  const uint8_t cb[10] = {SCSI_READ_CAPACITY10};
  return cbw_send(c, slot_id, USB_SCSI_READ_CAPACITY10, CBW_FLAG_IN, 10, cb, 8, "xhci: CBW (READ CAPACITY10) submitted");
}

int32_t xhci_bot_cbw_read10(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size) {
  return rw10(c, slot_id, SCSI_READ10, lba, count, block_size);
}

int32_t xhci_bot_cbw_write10(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size) {
  return rw10(c, slot_id, SCSI_WRITE10, lba, count, block_size);
}

int32_t xhci_bot_data_in(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !s || !s->bulk_in_ring || !s->bulk_in_ep || !c->bot) return -1;
  xhci_await_begin(s, XHCI_AWAIT_DATA_IN, xhci_ep_dci(s->bulk_in_ep));
  xhci_bulk_in_submit(c, slot_id, c->bot->bounce, c->bot_data_len, NORMAL_IOC);
  log_message(LOG_DEBUG, "xhci: BOT Data-In read submitted");
  return 0;
}

int32_t xhci_bot_data_out(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !s || !s->bulk_out_ring || !s->bulk_out_ep || !c->bot) return -1;
  xhci_await_begin(s, XHCI_AWAIT_DATA_OUT, xhci_ep_dci(s->bulk_out_ep));
  xhci_bulk_out_submit(c, slot_id, c->bot->bounce, c->bot_data_len, NORMAL_IOC);
  log_message(LOG_DEBUG, "xhci: BOT Data-Out write submitted");
  return 0;
}

int32_t xhci_bot_csw_receive(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !s || !s->bulk_in_ring || !s->bulk_in_ep || !c->bot) return -1;
  rt::memset(c->bot->csw, 0, sizeof c->bot->csw);
  xhci_await_begin(s, XHCI_AWAIT_CSW, xhci_ep_dci(s->bulk_in_ep));
  xhci_bulk_in_submit(c, slot_id, c->bot->csw, USB_CSW_LEN, NORMAL_IOC);
  log_message(LOG_DEBUG, "xhci: CSW receive submitted");
  return 0;
}

void xhci_bulk_out_submit(XhciController* c, uint32_t slot_id, const void* buffer, uint32_t length, uint32_t control) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->bulk_out_ring) return;
  xhci_await_trb(s, xhci_ring_put(s->bulk_out_ring, &s->bulk_out_cycle, &s->bulk_out_enqueue, addr_of(buffer),
                                  length, control));
  xhci_ring_doorbell(c, slot_id, xhci_ep_dci(s->bulk_out_ep));
}

void xhci_bulk_in_submit(XhciController* c, uint32_t slot_id, void* buffer, uint32_t length, uint32_t control) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->bulk_in_ring) return;
  xhci_await_trb(s, xhci_ring_put(s->bulk_in_ring, &s->bulk_in_cycle, &s->bulk_in_enqueue, addr_of(buffer), length,
                                  control));
  xhci_ring_doorbell(c, slot_id, xhci_ep_dci(s->bulk_in_ep));
}

void xhci_msc_transfer_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code) {
  if (c->scsi_op == USB_SCSI_NONE || !c->bot) return;  // the operation has ended; nothing waits for this stage
  switch (code) {
    case XHCI_AWAIT_CBW:
      log_message(LOG_DEBUG, "xhci: CBW send completed");
      if (c->bot_data_len == 0)
        s->next_step = XHCI_STEP_CSW;
      else if (c->scsi_op == USB_SCSI_WRITE10)
        s->next_step = XHCI_STEP_DATA_OUT;
      else
        s->next_step = XHCI_STEP_DATA_IN;
      break;
    case XHCI_AWAIT_DATA_IN:
      log_message(LOG_DEBUG, "xhci: BOT Data-In read completed");
      s->next_step = XHCI_STEP_CSW;
      break;
    case XHCI_AWAIT_DATA_OUT:
      log_message(LOG_DEBUG, "xhci: BOT Data-Out write completed");
      s->next_step = XHCI_STEP_CSW;
      break;
    case XHCI_AWAIT_CSW:
      csw_received(c, slot_id, s);
      break;
    case XHCI_AWAIT_CLEAR_HALT:
      halt_cleared(c, s);
      break;
    case XHCI_AWAIT_BOT_RESET:
      log_message(LOG_DEBUG, "xhci: BOT reset succeeded -- clearing both endpoints");
      c->clears_left = 2;
      c->stall_ep = static_cast<int8_t>(s->bulk_in_ep);
      s->next_step = XHCI_STEP_CLEAR_HALT;
      break;
    default:
      break;
  }
}

// ---- Stall recovery -------------------------------------------------------------

int32_t xhci_is_bot_phase(uint32_t awaiting) {
  return awaiting >= XHCI_AWAIT_CBW && awaiting <= XHCI_AWAIT_CSW;
}

void xhci_stall_fail(XhciController* c) {
  if (!c) return;
  log_message(LOG_ERROR, "xhci: stall recovery exhausted -- failing command cleanly");
  end_op(c, USB_MSC_FAIL);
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
    if (!ring || xhci_cmd_set_tr_dequeue(c, c->bot_slot, static_cast<uint8_t>(c->stall_ep), addr_of(&ring[index]),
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
  xhci_await_begin(s, XHCI_AWAIT_CLEAR_HALT, EP0_DCI);
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue,
                                  setup_packet(USB_RECIP_ENDPOINT, USB_REQ_CLEAR_FEATURE, 0, endpoint), 8,
                                  SETUP_NO_DATA));
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, 0, 0, STATUS_NO_DATA));
  xhci_ring_doorbell(c, slot_id, EP0_DCI);
  log_message(LOG_DEBUG, "xhci: clear endpoint halt submitted");
  return 0;
}

int32_t xhci_bot_reset(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->ep0_ring) return -1;
  xhci_await_begin(s, XHCI_AWAIT_BOT_RESET, EP0_DCI);
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue,
                                  setup_packet(BOT_RESET_TYPE, BOT_RESET_REQUEST, 0, 0), 8, SETUP_NO_DATA));
  xhci_await_trb(s, xhci_ring_put(s->ep0_ring, &s->ep0_cycle, &s->ep0_enqueue, 0, 0, STATUS_NO_DATA));
  xhci_ring_doorbell(c, slot_id, EP0_DCI);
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

// ---- Operations -------------------------------------------------------------------

int32_t xhci_msc_attach(XhciController* c, uint32_t slot_id) { return msc_start(c, slot_id, USB_MSC_ATTACH, 0, 0, 0); }

int32_t xhci_msc_read(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size) {
  return msc_start(c, slot_id, USB_MSC_READ, lba, count, block_size);
}

int32_t xhci_msc_write(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size) {
  return msc_start(c, slot_id, USB_MSC_WRITE, lba, count, block_size);
}

uint32_t xhci_msc_wait(XhciController* c, uint32_t max_polls) {
  if (!c) return USB_MSC_FAIL;
  for (uint32_t i = 0; i < max_polls; i++) {
    if (c->scsi_op == USB_SCSI_NONE) return c->bot_result;
    xhci_poll();
    xhci_yield();
  }
  if (c->scsi_op == USB_SCSI_NONE) return c->bot_result;
  log_message(LOG_ERROR, "xhci: USB storage operation timed out -- abandoned");
  xhci_msc_abandon(c);
  return USB_MSC_RUNNING;
}

void xhci_msc_abandon(XhciController* c) {
  if (!c || c->scsi_op == USB_SCSI_NONE) return;
  // The controller may still read or write these buffers: leave them to it.
  if (c->bot) {
    c->bot = nullptr;
    c->bot_abandoned++;
  }
  if (XhciSlot* s = xhci_slot(c, c->bot_slot)) {
    if (s->awaiting >= XHCI_AWAIT_CBW && s->awaiting <= XHCI_AWAIT_BOT_RESET) xhci_await_clear(s);
    if (is_bot_step(s->next_step)) s->next_step = XHCI_STEP_NONE;
  }
  end_op(c, USB_MSC_FAIL);
  c->resume_step = 0;
  c->clears_left = 0;
}

uint8_t* xhci_msc_bounce(XhciController* c) {
  if (!c || !bot_buffers_ready(c)) return nullptr;
  return c->bot->bounce;
}

// ---- blkio_usb ------------------------------------------------------------------

UsbMscDrive* blkio_usb_priv_for_slot(XhciController* c, uint32_t slot_id) {
  if (!c || slot_id == 0 || slot_id > c->max_slots) return nullptr;
  DriveTableEntry* e = nullptr;
  for (auto& t : drive_table)
    if (t.controller == c) e = &t;
  if (!e)
    for (auto& t : drive_table)
      if (!t.controller) {
        e = &t;
        break;
      }
  if (!e) return nullptr;
  uint32_t need = c->max_slots + 1;
  if (!e->drives || e->capacity < need) {
    auto* a = static_cast<UsbMscDrive*>(kmalloc_aligned(need * sizeof(UsbMscDrive), 64));
    if (!a) return nullptr;
    rt::memset(a, 0, need * sizeof(UsbMscDrive));
    *e = DriveTableEntry{c, a, need};
  }
  return &e->drives[slot_id];
}

namespace {

UsbMscDrive* drive_of(BlockDevice* dev) { return dev ? static_cast<UsbMscDrive*>(dev->priv) : nullptr; }

int32_t op_open(BlockDevice* dev, const BlockDeviceConfig* cfg) {
  if (!dev || !cfg || !cfg->priv) return BLKDEV_EARG;
  auto* d = static_cast<UsbMscDrive*>(cfg->priv);
  dev->priv = d;
  dev->block_size = FORTH_BLOCK;
  dev->block_count = d->block_count;
  return BLKDEV_OK;
}

int32_t op_close(BlockDevice*) { return BLKDEV_OK; }

int32_t op_read(BlockDevice* dev, uint32_t n, void* buf) {
  UsbMscDrive* d = drive_of(dev);
  if (!d || !buf || n >= d->block_count) return BLKDEV_EARG;
  XhciController* c = d->controller;
  if (xhci_msc_read(c, d->slot_id, n * d->per_block, static_cast<uint16_t>(d->per_block), d->block_size) != 0 ||
      xhci_msc_wait(c, USB_MSC_WAIT_POLLS) != USB_MSC_PASS || !c->bot)
    return BLKDEV_EIO;
  rt::memcpy(buf, c->bot->bounce, FORTH_BLOCK);
  return BLKDEV_OK;
}

int32_t op_write(BlockDevice* dev, uint32_t n, const void* buf) {
  UsbMscDrive* d = drive_of(dev);
  if (!d || !buf || n >= d->block_count) return BLKDEV_EARG;
  XhciController* c = d->controller;
  uint8_t* bounce = xhci_msc_bounce(c);
  if (!bounce) return BLKDEV_EIO;
  rt::memcpy(bounce, buf, FORTH_BLOCK);
  if (xhci_msc_write(c, d->slot_id, n * d->per_block, static_cast<uint16_t>(d->per_block), d->block_size) != 0 ||
      xhci_msc_wait(c, USB_MSC_WAIT_POLLS) != USB_MSC_PASS)
    return BLKDEV_EIO;
  return BLKDEV_OK;
}

int32_t op_flush(BlockDevice*) { return BLKDEV_OK; }

int32_t op_info(BlockDevice* dev, BlockDeviceInfo* out) {
  UsbMscDrive* d = drive_of(dev);
  if (!d || !out) return BLKDEV_EARG;
  out->block_size = FORTH_BLOCK;
  out->block_count = d->block_count;
  out->sector_size = d->block_size;
  out->total_bytes = static_cast<uint64_t>(d->block_count) * FORTH_BLOCK;
  out->read_only = 0;
  return BLKDEV_OK;
}

constexpr BlockDeviceOps kOps = {op_open, op_close, op_read, op_write, op_flush, op_info};

}  // namespace

const BlockDeviceOps* blkio_usb_ops() { return &kOps; }

int32_t blkio_usb_attach(BlockDevice* dev, XhciController* c, uint32_t slot_id) {
  if (!dev || !c) return -1;
  UsbMscDrive* d = blkio_usb_priv_for_slot(c, slot_id);
  if (!d) return -1;
  if (xhci_msc_attach(c, slot_id) != 0 || xhci_msc_wait(c, USB_MSC_WAIT_POLLS) != USB_MSC_PASS) return -1;
  uint32_t s = c->cap_block_size;
  if (s == 0 || FORTH_BLOCK % s != 0) {
    console_println("blkio_usb: SCSI block size doesn't divide Forth block size -- refusing");
    return -2;
  }
  uint32_t per = FORTH_BLOCK / s;
  uint64_t blocks = (static_cast<uint64_t>(c->cap_last_lba) + 1) / per;
  if (blocks > 0xFFFFFFFFull) blocks = 0xFFFFFFFFull;
  *d = UsbMscDrive{c, slot_id, s, per, static_cast<uint32_t>(blocks)};
  console_println("blkio_usb: MSC device ready");
  BlockDeviceConfig cfg{FORTH_BLOCK, static_cast<uint32_t>(blocks), d};
  return blkdev_open(dev, &kOps, &cfg);
}

#if defined(DREVALCORE_HOST)
void blkio_usb_reset_for_tests() {
  for (auto& e : drive_table) e = DriveTableEntry{};
}
#endif
