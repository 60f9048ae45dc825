// USB bulk-only mass storage: the CBW, data and CSW stages and their
// completions, the operation starts, the wait and the abandoning of an
// operation whose wait ran out. Stall recovery: usb_msc_stall.cpp; the block
// device: blkio_usb.cpp.
#include "drevalcore/usb/usb_msc.h"

#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "xhci_context.h"

namespace {

constexpr uint8_t SCSI_TEST_UNIT_READY = 0x00, SCSI_READ_CAPACITY10 = 0x25, SCSI_READ10 = 0x28,
                  SCSI_WRITE10 = 0x2A;
// Bit 7 of the CBW flags marks a device-to-host data stage; commands that write or carry no data
// leave it 0.
constexpr uint8_t CBW_FLAG_IN = 0x80;

// The fields of the CBW and CSW wrappers are little-endian, while the SCSI command block and the
// capacity data inside them are big-endian, hence the two pairs of helpers. Going byte by byte
// also frees them from alignment.
void put_le32(uint8_t* p, uint32_t v) {
  for (uint32_t i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
// Puts the most significant byte first: 0x00012345 is stored as 00 01 23 45.
void put_be32(uint8_t* p, uint32_t v) {
  for (uint32_t i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t get_be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Both directions are needed even for a command without data, because the CBW goes out and the CSW
// comes in.
bool bulk_ready(const XhciSlot* s) {
  return s && s->bulk_in_ring && s->bulk_out_ring && s->bulk_in_ep && s->bulk_out_ep;
}

// Depends on the numeric order of the step constants. A new storage step has to lie inside the
// range or be named here, or xhci_msc_abandon will leave it scheduled.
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
  // A fresh tag per CBW lets csw_received refuse a status that belongs to an earlier command.
  uint32_t tag = c->cbw_tag_next++;
  c->cbw_tag_last = tag;
  put_le32(w + 0, USB_CBW_SIGNATURE);
  put_le32(w + 4, tag);
  put_le32(w + 8, data_len);
  w[12] = flags;
  w[13] = 0;
  w[14] = cb_len;
  // Ten bytes are copied whatever cb_len says, so callers must pass a 10-byte array even for a
  // 6-byte command. The rest of the command block stays zero from the memset.
  for (uint32_t i = 0; i < 10; i++) w[15 + i] = cb[i];
  // Kept for the later stages: it sizes the data transfer, decides whether there is one, and
  // bounds the residue in the CSW.
  c->bot_data_len = data_len;
  // From here the operation counts as open: xhci_msc_wait keeps polling and completions are acted
  // on until this returns to USB_SCSI_NONE.
  c->scsi_op = op;
  // Must come before the submit, which adds its TRB to the await record; beginning afterwards
  // would empty the list and the completion would look stale.
  xhci_await_begin(s, XHCI_AWAIT_CBW, xhci_ep_dci(s->bulk_out_ep));
  xhci_bulk_out_submit(c, slot_id, w, USB_CBW_LEN, XHCI_NORMAL_IOC);
  log_message(LOG_DEBUG, "%s", line);
  return 0;
}

int32_t rw10(XhciController* c, uint32_t slot_id, uint8_t opcode, uint32_t lba, uint16_t count, uint32_t block_size) {
  // Multiplied in 64 bits because a 32-bit product can wrap: 32768 blocks of 131072 bytes would
  // come out as 0 and pass the limit.
  uint64_t len = static_cast<uint64_t>(count) * block_size;
  if (len > XHCI_BOUNCE_BYTES) return -1;
  uint8_t cb[10] = {opcode};
  // READ10 and WRITE10 share this layout: the LBA in bytes 2 to 5 and the block count in bytes 7
  // and 8, high byte first. A count of 300 becomes 01 2C.
  put_be32(cb + 2, lba);
  cb[7] = static_cast<uint8_t>(count >> 8);
  cb[8] = static_cast<uint8_t>(count);
  bool read = opcode == SCSI_READ10;
  return cbw_send(c, slot_id, read ? USB_SCSI_READ10 : USB_SCSI_WRITE10, read ? CBW_FLAG_IN : 0, 10, cb,
                  static_cast<uint32_t>(len), read ? "xhci: CBW (READ10) submitted" : "xhci: CBW (WRITE10) submitted");
}

// The way an operation closes: xhci_msc_wait takes USB_SCSI_NONE as finished and then returns
// bot_result, so the result is stored first.
void end_op(XhciController* c, uint32_t result) {
  c->bot_result = result;
  c->scsi_op = USB_SCSI_NONE;
}

// Makes sure the next operation has buffers that no open operation uses.
bool bot_buffers_ready(XhciController* c) {
  // Abandoning detaches the buffers, so the code below then allocates a new set instead of sharing
  // one with a transfer that may still be running.
  if (c->scsi_op != USB_SCSI_NONE) xhci_msc_abandon(c);
  if (c->bot) return true;
  // Abandoned buffers are not taken back, so this limit bounds the memory that timed-out
  // operations can hold.
  if (c->bot_abandoned >= XHCI_BOT_MAX_ABANDONED) {
    log_message(LOG_ERROR, "xhci: too many abandoned USB transfers -- storage stopped");
    return false;
  }
  c->bot = static_cast<XhciBotBuffers*>(kmalloc_aligned(sizeof(XhciBotBuffers), 64));
  if (!c->bot) return false;
  rt::memset(c->bot, 0, sizeof(XhciBotBuffers));
  return true;
}

// Every operation opens with TEST UNIT READY. The address and count are parked in the controller
// until that command passes and csw_received schedules the real one according to msc_op. A return
// of 0 means started; the outcome comes from xhci_msc_wait.
int32_t msc_start(XhciController* c, uint32_t slot_id, uint32_t op, uint32_t lba, uint16_t count,
                  uint32_t block_size) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !bulk_ready(s)) return -1;
  // Checked before the buffers are prepared, so an oversized request is refused without abandoning
  // an operation that is still open.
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
  // The retry and stall budgets are per operation, and leftovers of an earlier recovery must not
  // steer this one.
  c->tur_retries = 0;
  c->stall_count = 0;
  c->bot_result = 0;
  c->resume_step = 0;
  c->clears_left = 0;
  int32_t r = xhci_bot_cbw_test_unit_ready(c, slot_id);
  // Nothing was submitted, so no completion will follow; recording the failure makes a later
  // xhci_msc_wait return it at once.
  if (r != 0) end_op(c, USB_MSC_FAIL);
  return r;
}

// The CSW of the command in progress has arrived.
void csw_received(XhciController* c, uint32_t slot_id, XhciSlot* s) {
  const uint8_t* w = c->bot->csw;
  // Signature and tag are checked before any other field is used. If either is wrong, the block is
  // not the status of this command and the operation fails.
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
  // The residue is the part of the announced length that did not move, so it cannot exceed that
  // length. A larger value fails the operation even if the status says pass.
  if (residue > c->bot_data_len) {
    log_message(LOG_ERROR, "xhci: CSW residue larger than the transfer -- discarding");
    end_op(c, USB_MSC_FAIL);
    return;
  }
  bool pass = status == 0;
  // If 4096 bytes were announced and the residue is 512, only 3584 moved. Callers get a whole
  // transfer or a failure, never a partial count.
  if (pass && residue != 0) {
    // Fewer bytes moved than the command named: the data is incomplete.
    log_message(LOG_ERROR, "xhci: CSW passed with data left over -- failing");
    pass = false;
  }

  switch (c->scsi_op) {
    case USB_SCSI_TEST_UNIT_READY:
      // Only the next step is set here; scsi_op stays set, so the operation remains open between
      // its commands.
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
        // A drive may refuse this command while it starts up or has a condition to report, so a
        // refusal is retried until the budget set by msc_start is used up.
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
        // The device returns the address of the last block, not the number of blocks: 0x3FFF means
        // 16384 blocks. Both values are stored only on a pass, so a failed command leaves the
        // earlier ones in place.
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

}  // namespace

// ---- Stages -------------------------------------------------------------------

int32_t xhci_bot_cbw_test_unit_ready(XhciController* c, uint32_t slot_id) {
  // The command is 6 bytes long, but the array has 10 because cbw_send copies that many.
  const uint8_t cb[10] = {SCSI_TEST_UNIT_READY};
  return cbw_send(c, slot_id, USB_SCSI_TEST_UNIT_READY, 0, 6, cb, 0, "xhci: CBW (TEST UNIT READY) submitted");
}

int32_t xhci_bot_cbw_read_capacity(XhciController* c, uint32_t slot_id) {
  const uint8_t cb[10] = {SCSI_READ_CAPACITY10};
  // The 8 bytes of data are the last LBA and the block size, 4 bytes each.
  return cbw_send(c, slot_id, USB_SCSI_READ_CAPACITY10, CBW_FLAG_IN, 10, cb, 8, "xhci: CBW (READ CAPACITY10) submitted");
}

int32_t xhci_bot_cbw_read10(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size) {
  return rw10(c, slot_id, SCSI_READ10, lba, count, block_size);
}

int32_t xhci_bot_cbw_write10(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size) {
  return rw10(c, slot_id, SCSI_WRITE10, lba, count, block_size);
}

// Reads exactly the length announced in the CBW into the bounce buffer. The CSW is requested only
// after this read completes, since both arrive on the same endpoint.
int32_t xhci_bot_data_in(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !s || !s->bulk_in_ring || !s->bulk_in_ep || !c->bot) return -1;
  xhci_await_begin(s, XHCI_AWAIT_DATA_IN, xhci_ep_dci(s->bulk_in_ep));
  xhci_bulk_in_submit(c, slot_id, c->bot->bounce, c->bot_data_len, XHCI_NORMAL_IOC);
  log_message(LOG_DEBUG, "xhci: BOT Data-In read submitted");
  return 0;
}

int32_t xhci_bot_data_out(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !s || !s->bulk_out_ring || !s->bulk_out_ep || !c->bot) return -1;
  xhci_await_begin(s, XHCI_AWAIT_DATA_OUT, xhci_ep_dci(s->bulk_out_ep));
  xhci_bulk_out_submit(c, slot_id, c->bot->bounce, c->bot_data_len, XHCI_NORMAL_IOC);
  log_message(LOG_DEBUG, "xhci: BOT Data-Out write submitted");
  return 0;
}

int32_t xhci_bot_csw_receive(XhciController* c, uint32_t slot_id) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!c || !s || !s->bulk_in_ring || !s->bulk_in_ep || !c->bot) return -1;
  // Clears the previous status, so if the device sends too little, the signature check fails
  // instead of accepting an old CSW.
  rt::memset(c->bot->csw, 0, sizeof c->bot->csw);
  xhci_await_begin(s, XHCI_AWAIT_CSW, xhci_ep_dci(s->bulk_in_ep));
  xhci_bulk_in_submit(c, slot_id, c->bot->csw, USB_CSW_LEN, XHCI_NORMAL_IOC);
  log_message(LOG_DEBUG, "xhci: CSW receive submitted");
  return 0;
}

// Expects xhci_await_begin to have been called for this stage. The TRB's address goes into the
// await record before the doorbell starts the transfer, so its completion can be matched.
void xhci_bulk_out_submit(XhciController* c, uint32_t slot_id, const void* buffer, uint32_t length, uint32_t control) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->bulk_out_ring) return;
  xhci_await_trb(s, xhci_ring_put(s->bulk_out_ring, &s->bulk_out_cycle, &s->bulk_out_enqueue, xhci_addr(buffer),
                                  length, control));
  xhci_ring_doorbell(c, slot_id, xhci_ep_dci(s->bulk_out_ep));
}

void xhci_bulk_in_submit(XhciController* c, uint32_t slot_id, void* buffer, uint32_t length, uint32_t control) {
  XhciSlot* s = xhci_slot(c, slot_id);
  if (!s || !s->bulk_in_ring) return;
  xhci_await_trb(s, xhci_ring_put(s->bulk_in_ring, &s->bulk_in_cycle, &s->bulk_in_enqueue, xhci_addr(buffer), length,
                                  control));
  xhci_ring_doorbell(c, slot_id, xhci_ep_dci(s->bulk_in_ep));
}

// Moves an operation from CBW to data to CSW by setting next_step; the slot pass in
// xhci_process_events submits the stage afterwards.
void xhci_msc_transfer_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code) {
  if (c->scsi_op == USB_SCSI_NONE || !c->bot) return;  // the operation has ended; nothing waits for this stage
  switch (code) {
    case XHCI_AWAIT_CBW:
      log_message(LOG_DEBUG, "xhci: CBW send completed");
      // TEST UNIT READY announces 0 bytes and goes straight to the CSW. Of the commands with data,
      // only WRITE10 sends; the others read.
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
    // These are control transfers of the stall recovery, which picks the step that resumes the
    // operation.
    case XHCI_AWAIT_CLEAR_HALT:
    case XHCI_AWAIT_BOT_RESET:
      xhci_msc_recovery_done(c, slot_id, s, code);
      break;
    default:
      break;
  }
}

// ---- Operations -------------------------------------------------------------------

int32_t xhci_msc_attach(XhciController* c, uint32_t slot_id) { return msc_start(c, slot_id, USB_MSC_ATTACH, 0, 0, 0); }

// On a pass the data lies in the buffer returned by xhci_msc_bounce and has to be taken before
// another operation reuses it.
int32_t xhci_msc_read(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size) {
  return msc_start(c, slot_id, USB_MSC_READ, lba, count, block_size);
}

// Sends what the bounce buffer holds, so fill it through xhci_msc_bounce before this call. With no
// operation open, msc_start keeps that buffer and its contents.
int32_t xhci_msc_write(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size) {
  return msc_start(c, slot_id, USB_MSC_WRITE, lba, count, block_size);
}

// Drives the operation itself by polling the controllers. A timeout returns USB_MSC_RUNNING, which
// tells the caller apart from USB_MSC_FAIL that no final status was seen.
uint32_t xhci_msc_wait(XhciController* c, uint32_t max_polls) {
  if (!c) return USB_MSC_FAIL;
  for (uint32_t i = 0; i < max_polls; i++) {
    if (c->scsi_op == USB_SCSI_NONE) return c->bot_result;
    xhci_poll();
    xhci_yield();
  }
  // The last poll of the loop may have finished the operation, so look once more before giving it
  // up.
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
    // With the await record cleared, a late completion of the old transfer matches nothing and is
    // ignored. The range limits this to storage stages, so another kind of transfer on the slot
    // stays tracked.
    if (s->awaiting >= XHCI_AWAIT_CBW && s->awaiting <= XHCI_AWAIT_BOT_RESET) xhci_await_clear(s);
    // A storage step left scheduled would run for an operation that no longer exists; steps of
    // other kinds are kept.
    if (is_bot_step(s->next_step)) s->next_step = XHCI_STEP_NONE;
  }
  end_op(c, USB_MSC_FAIL);
  c->resume_step = 0;
  c->clears_left = 0;
}

// Abandons an operation that is still open, so call it before a start or after the wait, not in
// between. The pointer stops being the current buffer once an operation is abandoned.
uint8_t* xhci_msc_bounce(XhciController* c) {
  if (!c || !bot_buffers_ready(c)) return nullptr;
  return c->bot->bounce;
}

