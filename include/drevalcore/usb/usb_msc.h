// USB bulk-only mass storage (BOT) with TEST UNIT READY, READ CAPACITY(10),
// READ(10) and WRITE(10). The block device on top of it is blkio_usb.h.
//
// An operation is a chain of stages run inside xhci_process_events: each
// stage is queued, its completion picks the next one through the slot's
// awaiting code and next_step. Callers start one with xhci_msc_attach, _read
// or _write and poll with xhci_msc_wait.
//
// Rules that hold:
// - One operation per controller: its fields and buffers live in the
//   controller record, and every operation begins with TEST UNIT READY.
// - Every operation starts with a clean stall count and result.
// - A wait that runs out abandons the operation: its buffers are retired (the
//   controller may still move data there), its slot stops awaiting, and any
//   completion it still produces is stale and ignored. A later operation
//   works in fresh buffers. At most XHCI_BOT_MAX_ABANDONED blocks are retired
//   per controller; after that its drives are refused.
// - A CSW with a wrong signature or tag, a residue above the transfer length,
//   or a residue on a command that passed fails the operation.
#pragma once

#include "xhci.h"

enum UsbScsiOp : uint32_t {
  USB_SCSI_NONE = 0,
  USB_SCSI_TEST_UNIT_READY = 1,
  USB_SCSI_READ10 = 2,
  USB_SCSI_READ_CAPACITY10 = 3,
  USB_SCSI_WRITE10 = 4,
};

enum UsbMscOp : uint32_t {
  USB_MSC_READ = 1,
  USB_MSC_ATTACH = 2,
  USB_MSC_WRITE = 3,
};

// Results of xhci_msc_wait.
enum UsbMscWait : uint32_t {
  USB_MSC_PASS = 1,
  USB_MSC_FAIL = 2,
  USB_MSC_RUNNING = 3,
};

constexpr uint32_t USB_CBW_SIGNATURE = 0x43425355;  // "USBC"
constexpr uint32_t USB_CSW_SIGNATURE = 0x53425355;  // "USBS"
constexpr uint32_t USB_CBW_LEN = 31;
constexpr uint32_t USB_CSW_LEN = 13;
constexpr uint32_t USB_MSC_WAIT_POLLS = 100000;
constexpr uint32_t USB_TUR_RETRIES = 3;
constexpr uint32_t XHCI_BOT_MAX_ABANDONED = 32;

int32_t xhci_msc_attach(XhciController* c, uint32_t slot_id);
int32_t xhci_msc_read(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size);
int32_t xhci_msc_write(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size);
uint32_t xhci_msc_wait(XhciController* c, uint32_t max_polls);
// The bounce buffer the next operation will use (an open operation is
// abandoned first); null when none can be had.
uint8_t* xhci_msc_bounce(XhciController* c);
// Ends an open operation as failed and retires its buffers.
void xhci_msc_abandon(XhciController* c);

int32_t xhci_bot_cbw_test_unit_ready(XhciController* c, uint32_t slot_id);
int32_t xhci_bot_cbw_read_capacity(XhciController* c, uint32_t slot_id);
int32_t xhci_bot_cbw_read10(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size);
int32_t xhci_bot_cbw_write10(XhciController* c, uint32_t slot_id, uint32_t lba, uint16_t count, uint32_t block_size);
int32_t xhci_bot_data_in(XhciController* c, uint32_t slot_id);
int32_t xhci_bot_data_out(XhciController* c, uint32_t slot_id);
int32_t xhci_bot_csw_receive(XhciController* c, uint32_t slot_id);
void xhci_bulk_out_submit(XhciController* c, uint32_t slot_id, const void* buffer, uint32_t length, uint32_t control);
void xhci_bulk_in_submit(XhciController* c, uint32_t slot_id, void* buffer, uint32_t length, uint32_t control);

void xhci_stall_recover(XhciController* c, uint32_t slot_id, uint32_t awaiting);
void xhci_stall_fail(XhciController* c);
int32_t xhci_is_bot_phase(uint32_t awaiting);
int32_t xhci_cmd_reset_endpoint(XhciController* c, uint32_t slot_id, uint8_t endpoint);
int32_t xhci_cmd_set_tr_dequeue(XhciController* c, uint32_t slot_id, uint8_t endpoint, uint64_t pointer, int32_t cycle);
int32_t xhci_clear_endpoint_halt(XhciController* c, uint32_t slot_id, uint8_t endpoint);
int32_t xhci_bot_reset(XhciController* c, uint32_t slot_id);
// The stall recovery's Reset Endpoint, once the command ring is idle.
void xhci_msc_reset_endpoint_step(XhciController* c, uint32_t slot_id, XhciSlot* s);

// Event handlers called by xhci_process_events.
void xhci_msc_transfer_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code);
// Success of awaiting 9 (CLEAR_FEATURE) or 10 (BOT reset).
void xhci_msc_recovery_done(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code);
// A completion other than Success for awaiting 9 or 10.
void xhci_msc_recovery_failed(XhciController* c, uint32_t slot_id, XhciSlot* s, uint32_t code);
// Command completion for cmd_state 6 and 7.
void xhci_msc_command_done(XhciController* c, uint32_t code);
