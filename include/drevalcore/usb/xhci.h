// xHCI host controllers, served only by polling.
//
// Start-up calls xhci_probe(record, n) for n = 0..7 on records it owns (zero
// at load): 1 ends the loop, 0 is followed by xhci_init(record), any other
// result skips the record. A running controller is entered in the controller
// table (at most 8) and from then on served by xhci_poll: the console key poll
// (once per heartbeat tick while a USB keyboard runs), the mass-storage wait
// and the drive services. No interrupter is enabled.
//
// Rules that hold:
// - Registers are reached only through mmio_read32/mmio_write32 at the
//   addresses kept in the record; 64-bit registers are written low dword
//   first, then the high dword.
// - Rings, contexts and buffers come from kmalloc_aligned and are handed to the
//   controller as their own addresses (memory is identity-mapped). A TRB's
//   control word, which carries the cycle bit, is written after its parameter
//   and status, and an event's cycle bit is read before its other fields.
// - cmd_state is the one lock on the command ring: a command is submitted only
//   from state 0, except the stall recovery's own two commands.
// - Every register wait is bounded by heartbeat ticks and by a poll count.
// - Foreground only; nothing here runs from an interrupt and no event handler
//   calls xhci_poll again.
#pragma once

#include "drevalcore/pci/pci.h"
#include "drevalcore/rt/types.h"

// ---- Hardware formats ------------------------------------------------------

// Transfer Request Block: 16 bytes, little-endian.
struct XhciTrb {
  uint64_t parameter;  // pointer or immediate data
  uint32_t status;     // length, or completion code (31..24) and residual (23..0) in events
  uint32_t control;    // bit 0 cycle, bits 10..15 type, 16..20 endpoint id, 24..31 slot id
};
static_assert(sizeof(XhciTrb) == 16, "a TRB is 16 bytes");

// One Event Ring Segment Table entry.
struct XhciErstEntry {
  uint64_t base;  // segment address
  uint32_t size;  // TRBs in the segment
  uint32_t reserved;
};
static_assert(sizeof(XhciErstEntry) == 16, "an ERST entry is 16 bytes");

constexpr uint32_t XHCI_RING_TRBS = 256;   // every ring, the event ring too
constexpr uint32_t XHCI_LINK_INDEX = 255;  // the link TRB of a producer ring
constexpr uint32_t XHCI_RING_BYTES = XHCI_RING_TRBS * sizeof(XhciTrb);
constexpr uint32_t XHCI_LINK_CONTROL = 0x1803;       // Link, Toggle Cycle, cycle 1
constexpr uint32_t XHCI_LINK_WRAP_CONTROL = 0x1802;  // Link, Toggle Cycle; | producer cycle
constexpr uint32_t XHCI_MAX_CONTROLLERS = 8;
constexpr uint32_t XHCI_TRACKED_PORTS = 32;
constexpr uint32_t XHCI_CONFIG_BUF = 128;  // bytes of a configuration set that are fetched
constexpr uint32_t XHCI_BOUNCE_BYTES = 1024;
constexpr uint32_t XHCI_KBD_REPORT_BUF = 128;
constexpr uint32_t XHCI_KBD_LED_OFFSET = 64;  // the LED byte of SET_REPORT in the report buffer
constexpr uint32_t XHCI_EVENTS_PER_POLL = 256;
constexpr uint64_t XHCI_INIT_WAIT_TICKS = 10000;
constexpr uint64_t XHCI_HANDOFF_WAIT_TICKS = 100;
constexpr uint64_t XHCI_WAIT_POLL_LIMIT = 100000000;

enum XhciTrbType : uint32_t {
  TRB_NORMAL = 1,
  TRB_SETUP = 2,
  TRB_DATA = 3,
  TRB_STATUS = 4,
  TRB_LINK = 6,
  TRB_ENABLE_SLOT = 9,
  TRB_DISABLE_SLOT = 10,
  TRB_ADDRESS_DEVICE = 11,
  TRB_CONFIGURE_ENDPOINT = 12,
  TRB_RESET_ENDPOINT = 14,
  TRB_SET_TR_DEQUEUE = 16,
  TRB_TRANSFER_EVENT = 32,
  TRB_COMMAND_COMPLETION = 33,
  TRB_PORT_STATUS_CHANGE = 34,
};

enum XhciCompletionCode : uint32_t {
  XHCI_CC_SUCCESS = 1,
  XHCI_CC_STALL = 6,
  XHCI_CC_SHORT_PACKET = 13,
};

// What the command ring is doing (cmd_state).
enum XhciCmdState : uint32_t {
  XHCI_CMD_IDLE = 0,
  XHCI_CMD_PORT_RESET = 1,
  XHCI_CMD_ENABLE_SLOT = 2,
  XHCI_CMD_ADDRESS_DEVICE = 3,
  XHCI_CMD_DISABLE_SLOT = 4,
  XHCI_CMD_CONFIGURE_ENDPOINT = 5,
  XHCI_CMD_RESET_ENDPOINT = 6,
  XHCI_CMD_SET_TR_DEQUEUE = 7,
};

// The request whose completion a slot awaits (XhciSlot::awaiting).
enum XhciAwait : uint32_t {
  XHCI_AWAIT_NONE = 0,
  XHCI_AWAIT_DEVICE_DESC = 1,
  XHCI_AWAIT_CONFIG_HEADER = 2,  // 9 bytes or fewer
  XHCI_AWAIT_CONFIG_FULL = 3,
  XHCI_AWAIT_SET_CONFIG = 4,
  XHCI_AWAIT_CBW = 5,
  XHCI_AWAIT_DATA_IN = 6,
  XHCI_AWAIT_DATA_OUT = 7,
  XHCI_AWAIT_CSW = 8,
  XHCI_AWAIT_CLEAR_HALT = 9,
  XHCI_AWAIT_BOT_RESET = 10,
  XHCI_AWAIT_SET_PROTOCOL = 11,
  XHCI_AWAIT_SET_REPORT = 12,
};

// Slot steps run by the step pass (XhciSlot::next_step).
enum XhciStep : uint32_t {
  XHCI_STEP_NONE = 0,
  XHCI_STEP_DEVICE_DESC = 1,
  XHCI_STEP_CONFIG_DESC = 2,
  XHCI_STEP_CONFIGURE = 3,
  XHCI_STEP_SET_CONFIG = 4,
  XHCI_STEP_DATA_IN = 5,
  XHCI_STEP_DATA_OUT = 6,
  XHCI_STEP_CSW = 7,
  XHCI_STEP_TUR = 8,
  XHCI_STEP_READ10 = 9,
  XHCI_STEP_READ_CAPACITY = 10,
  XHCI_STEP_WRITE10 = 11,
  XHCI_STEP_CLEAR_HALT = 12,
  XHCI_STEP_BOT_RESET = 13,
  XHCI_STEP_SET_PROTOCOL = 14,
  XHCI_STEP_KBD_SERVICE = 15,
  XHCI_STEP_RESET_ENDPOINT = 16,  // the stall recovery's Reset Endpoint, once the ring is idle
};

// Register offsets.
enum XhciCapReg : uint32_t {
  XHCI_CAP_CAPLENGTH = 0x00,  // low byte
  XHCI_CAP_HCSPARAMS1 = 0x04,
  XHCI_CAP_HCSPARAMS2 = 0x08,
  XHCI_CAP_HCCPARAMS1 = 0x10,
  XHCI_CAP_DBOFF = 0x14,
  XHCI_CAP_RTSOFF = 0x18,
};
enum XhciOpReg : uint32_t {
  XHCI_OP_USBCMD = 0x00,
  XHCI_OP_USBSTS = 0x04,
  XHCI_OP_PAGESIZE = 0x08,
  XHCI_OP_CRCR = 0x18,
  XHCI_OP_DCBAAP = 0x30,
  XHCI_OP_CONFIG = 0x38,
  XHCI_OP_PORTSC = 0x400,  // + 0x10 x (port - 1)
};
enum XhciIrReg : uint32_t {  // interrupter 0, from ir0
  XHCI_IR_ERSTSZ = 0x08,
  XHCI_IR_ERSTBA = 0x10,
  XHCI_IR_ERDP = 0x18,
};
constexpr uint32_t XHCI_RT_IR0 = 0x20;

constexpr uint32_t XHCI_USBCMD_RUN = 1u << 0;
constexpr uint32_t XHCI_USBCMD_HCRST = 1u << 1;
constexpr uint32_t XHCI_USBSTS_HCH = 1u << 0;
constexpr uint32_t XHCI_USBSTS_CNR = 1u << 11;
constexpr uint32_t XHCI_HCC_CSZ = 1u << 2;
constexpr uint32_t XHCI_ERDP_EHB = 1u << 3;
constexpr uint32_t XHCI_LEGSUP_BIOS_OWNED = 1u << 16;
constexpr uint32_t XHCI_LEGSUP_OS_OWNED = 1u << 24;
constexpr uint32_t XHCI_LEGCTL_SMI_ENABLES = 0xE011;
constexpr uint32_t XHCI_LEGCTL_SMI_STATUS = 0xE0000000;

constexpr uint32_t XHCI_PORTSC_CCS = 1u << 0;
constexpr uint32_t XHCI_PORTSC_PED = 1u << 1;
constexpr uint32_t XHCI_PORTSC_PR = 1u << 4;
constexpr uint32_t XHCI_PORTSC_PP = 1u << 9;
constexpr uint32_t XHCI_PORTSC_CSC = 1u << 17;
constexpr uint32_t XHCI_PORTSC_PRC = 1u << 21;

// ---- Driver records --------------------------------------------------------

// A port change held while the command ring is busy (one per root port).
struct XhciPortEvent {
  uint8_t valid;
  uint8_t connect;  // 1 connect, 0 disconnect
  uint32_t port;
  uint32_t portsc;   // PORTSC when the event was held
  uint32_t slot_id;  // of a disconnect
};

// The DMA buffers of one bulk-only operation. An operation abandoned while the
// controller may still move data retires its block, so a late completion can
// only land in memory that no later operation uses.
struct XhciBotBuffers {
  uint8_t cbw[32];  // the 31-byte Command Block Wrapper being sent
  uint8_t csw[16];  // the 13-byte Command Status Wrapper received
  uint8_t bounce[XHCI_BOUNCE_BYTES];  // data of every mass-storage data stage
};

// One record per slot id in the controller's registry.
struct XhciSlot {
  uint32_t in_use;  // 1 from Address Device on, 0 after Disable Slot
  uint8_t* input_ctx;
  uint8_t* output_ctx;  // also in the controller's dcbaa
  XhciTrb* ep0_ring;
  uint32_t ep0_cycle;
  uint32_t ep0_enqueue;
  uint8_t dev_desc[18];
  uint8_t config_buf[XHCI_CONFIG_BUF];  // the first bytes of the configuration set
  uint16_t config_total;                // wTotalLength as the device reported it
  uint8_t bulk_in_ep;
  uint16_t bulk_in_mps;
  uint8_t bulk_out_ep;
  uint16_t bulk_out_mps;
  XhciTrb* bulk_in_ring;
  uint32_t bulk_in_cycle;
  uint32_t bulk_in_enqueue;
  XhciTrb* bulk_out_ring;
  uint32_t bulk_out_cycle;
  uint32_t bulk_out_enqueue;
  uint8_t is_keyboard;
  uint8_t kbd_running;
  uint8_t kbd_interface;
  uint8_t kbd_ep;
  uint16_t kbd_mps;  // 11 bits
  uint8_t kbd_interval;
  XhciTrb* kbd_ring;
  uint32_t kbd_cycle;
  uint32_t kbd_enqueue;
  uint8_t* kbd_report_buf;  // 128 bytes; byte 64 carries the LED byte of SET_REPORT
  uint8_t kbd_prev_report[8];
  uint8_t kbd_led_sent;
  uint8_t msc_new;       // set here, taken and cleared by the drive service
  uint8_t msc_attached;  // set by the drive service, cleared here on disconnect
  uint8_t msc_removed;   // set here, taken and cleared by the drive service
  uint32_t awaiting;     // XhciAwait
  uint32_t next_step;    // XhciStep
  uint16_t config_req_len;
  uint8_t config_value;
  // The request in flight: its endpoint (DCI) and the TRBs it queued. A
  // transfer event for anything else is stale and is not taken as its answer.
  uint32_t await_dci;
  uint32_t await_count;
  uint64_t await_trbs[3];
};

// One record per controller.
struct XhciController {
  PciFunction pci;
  uint64_t cap_regs;  // BAR0
  uint64_t op_regs;   // cap_regs + CAPLENGTH
  uint64_t rt_regs;   // cap_regs + (RTSOFF & ~0x1F)
  uint64_t db_regs;   // cap_regs + (DBOFF & ~0x3)
  uint32_t max_slots;
  uint32_t max_ports;
  uint32_t scratchpad_count;
  uint64_t* dcbaa;  // max_slots + 1 entries; entry 0 the scratchpad array
  uint64_t* scratchpad_array;
  XhciTrb* cmd_ring;
  uint32_t cmd_cycle;
  uint32_t cmd_enqueue;
  XhciTrb* event_ring;
  XhciErstEntry* erst;
  uint32_t event_cycle;
  uint32_t event_dequeue;
  uint64_t ir0;  // interrupter 0's register set
  uint32_t port_slot[XHCI_TRACKED_PORTS];  // slot bound to port 1..32, 0 none
  uint32_t enum_port;                      // port whose enumeration command is in flight
  uint32_t enum_speed;
  XhciPortEvent port_queue[XHCI_TRACKED_PORTS];
  uint32_t cmd_state;  // XhciCmdState
  uint32_t addr_slot;
  uint32_t disable_slot_id;
  XhciSlot* msc_slots;  // max_slots + 1 records; record 0 serves no slot
  // Bulk-only transport, one operation per controller (usb_msc.h).
  XhciBotBuffers* bot;  // buffers of the current operation, null until one starts
  uint32_t cbw_tag_next;
  uint32_t cbw_tag_last;
  uint32_t bot_data_len;
  uint32_t scsi_op;     // UsbScsiOp
  uint32_t bot_result;  // 1 pass, 2 fail
  uint32_t msc_op;      // UsbMscOp
  uint32_t tur_retries;
  uint32_t read_lba;
  uint16_t read_count;
  uint32_t read_block_size;
  uint32_t write_lba;
  uint16_t write_count;
  uint32_t write_block_size;
  uint32_t cap_last_lba;
  uint32_t cap_block_size;
  uint32_t stall_count;
  int8_t stall_ep;  // endpoint whose halt is being cleared (bit 7: IN)
  uint8_t clears_left;
  uint32_t resume_step;
  uint32_t bot_slot;       // slot of the operation in progress
  uint32_t bot_abandoned;  // buffer blocks retired by abandoned operations
};

// ---- Controller interface --------------------------------------------------

// 1 no n-th xHCI function, 0 found, -1 null record or unusable BAR0, -2 BAR0
// mapping refused.
int32_t xhci_probe(XhciController* r, uint32_t n);
void xhci_bios_handoff(XhciController* r);
// 0 running, -1 a register wait timed out, -2 null record or allocation
// failed, -3 still halted after Run.
int32_t xhci_init(XhciController* r);
// 0 once ((register & mask) != 0) equals want_set; -1 on timeout.
int32_t xhci_wait_reg(uint64_t reg, uint32_t mask, int32_t want_set, uint64_t tick_limit);
void xhci_yield();
// DEBUG line: label, "0x" and 8 lower-case hex digits.
void xhci_log_hex(const char* label, uint32_t value);

uint32_t xhci_controller_count();
XhciController* xhci_controller_get(uint32_t i);
XhciSlot* xhci_slot(XhciController* c, uint32_t slot_id);
uint32_t xhci_context_size(XhciController* c);
// Device Context Index of an endpoint address: 2 x number + (bit 7).
uint32_t xhci_ep_dci(uint8_t address);

void xhci_transfer_ring_init(XhciTrb* ring);
// Puts one TRB at the ring's enqueue index (control | cycle written last),
// wrapping over the link TRB; returns the address of the TRB written.
uint64_t xhci_ring_put(XhciTrb* ring, uint32_t* cycle, uint32_t* enqueue, uint64_t parameter, uint32_t status,
                       uint32_t control);
void xhci_cmd_submit(XhciController* c, uint64_t parameter, uint32_t status, uint32_t type, uint32_t flags);
void xhci_ring_doorbell(XhciController* c, uint32_t slot_id, uint32_t target);

// Starts a request on a slot: its awaiting code and endpoint; the TRBs that
// follow are recorded with xhci_await_trb.
void xhci_await_begin(XhciSlot* s, uint32_t code, uint32_t dci);
void xhci_await_trb(XhciSlot* s, uint64_t trb);
void xhci_await_clear(XhciSlot* s);

void xhci_poll();
void xhci_process_events(XhciController* c);

// The count of running USB keyboards.
int32_t xhci_keyboard_present();
void xhci_keyboard_started();
void xhci_keyboard_stopped();  // lowers the count when non-zero

#if defined(DREVALCORE_HOST)
// Host tests only: forget the controller table and the keyboard count, and
// set the poll bound of register waits (0 restores the built-in one).
void xhci_reset_for_tests();
void xhci_set_wait_poll_limit_for_tests(uint64_t polls);
#endif
