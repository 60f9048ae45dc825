// A fake xHCI controller for the host tests, behind the fake MMIO window
// (fakes/fake_mmio.h). The USB devices on its ports are in
// fake_usb_devices.h; xhci_fixture.h puts it on a fake PCI bus with a heap.
//
// The controller reads the driver's rings and contexts straight from memory
// (the test heap lives at real host addresses) and writes event TRBs into
// the driver's event ring: doorbell 0 consumes commands, a slot doorbell runs
// that endpoint's transfer ring against the device on the slot's port, and
// every ERDP write (each poll) retries transfers that were left pending and
// flushes events that did not fit. Devices answer control requests and bulk
// or interrupt transfers; a transfer may stay pending until the test lets it
// go. Knobs model controllers and devices that misbehave.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include "drevalcore/usb/xhci.h"
#include "fake_usb_devices.h"
#include "fake_mmio.h"
#include "engine/heartbeat.h"

namespace fakexhci {

// Plays the controller's half of the xHCI protocol in host memory. Register accesses arrive
// through the two callbacks that the constructor registers; doorbells then walk the driver's
// command and transfer rings, and the results go back as events. Events pass through a backlog
// first, and flush moves them into the driver's ring while there is room, which keeps them in
// order. Commands fill the slots and endpoints that transfers use later. The driver therefore has
// to write the ring and context addresses before it rings a doorbell.
struct Trb {
  uint64_t param;
  uint32_t status;
  uint32_t control;
};
// The accesses are volatile because driver code fills and reads the same memory, so each one must
// be a real load or store.
inline volatile Trb* trb_at(uint64_t a) { return reinterpret_cast<volatile Trb*>(a); }
// The type sits in bits 10 to 15, above the cycle bit and the flags: control 0x2401 gives type 9
// with the cycle bit set.
inline uint32_t trb_type(uint32_t control) { return (control >> 10) & 0x3F; }
inline uint32_t rd32(uint64_t a) { return *reinterpret_cast<volatile uint32_t*>(a); }
inline void wr32(uint64_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(a) = v; }
inline uint64_t rd64(uint64_t a) { return rd32(a) | (static_cast<uint64_t>(rd32(a + 4)) << 32); }

// ---- The controller -----------------------------------------------------------

struct Config {
  uint32_t max_slots = 8;
  uint32_t max_ports = 4;
  uint32_t scratchpads = 0;
  uint32_t pagesize = 1;      // PAGESIZE register
  bool csz = false;           // 64-byte contexts
  bool legacy = false;        // a USB legacy-support capability (behind another one)
  bool bios_owned = false;    // the firmware owns the controller at start
  bool bios_lets_go = true;   // the firmware releases it when the OS asks
  bool running = false;       // Run/Stop set at start
  bool halt_sticks = false;   // never halts after Run/Stop is cleared
  bool hcrst_sticks = false;  // HCRST never self-clears
  bool cnr_sticks = false;    // CNR never clears
  bool run_fails = false;     // HCHalted stays set after Run
  // With this set, a driver loop that does nothing but poll a register still sees the heartbeat
  // move, one tick for each read.
  bool tick_on_read = false;  // every register read advances the heartbeat
};

class Controller {
 public:
  static constexpr uint64_t BASE = 0x10000000;
  static constexpr uint64_t SIZE = 0x10000;
  static constexpr uint32_t CAPLEN = 0x40, RTS = 0x1000, DB = 0x2000, XECP = 0x800;

  struct Port {
    // Borrowed from the test, which must keep the device alive. The pointer stays set after
    // unplug, so connected decides whether the device can be reached.
    Device* dev = nullptr;
    bool connected = false, enabled = false, enable_on_reset = true, reset_pending = false;
    uint32_t change = 0;  // CSC, PRC ... as PORTSC bits
  };
  // Where the controller stands in one transfer ring. A TRB belongs to the controller when its
  // cycle bit equals ccs; link TRBs with the toggle flag flip ccs.
  struct Endpoint {
    bool valid = false, halted = false;
    uint64_t deq = 0;
    uint32_t ccs = 1;
  };
  struct Slot {
    bool enabled = false;
    uint32_t port = 0;
    // Indexed by DCI: 1 is the control endpoint, then 2n is endpoint n OUT and 2n+1 is endpoint n
    // IN.
    Endpoint ep[32];
  };

  explicit Controller(Config c = Config{}) : cfg(c) {
    if (cfg.running) usbcmd_ = 1;
    halted_ = !cfg.running;
    // Capability ID 1 with a zero next pointer, so the list ends here. Bit 16 is the firmware's
    // ownership flag and bit 24 the operating system's.
    legsup_ = 1 | (cfg.bios_owned ? (1u << 16) : 0);
    id_ = fake::add_device(
        BASE, SIZE,
        [this](uint64_t off, int) -> uint64_t {
          if (cfg.tick_on_read) heartbeat_tick();
          reads++;
          return read(static_cast<uint32_t>(off));
        },
        [this](uint64_t off, uint64_t v, int) { write(static_cast<uint32_t>(off), static_cast<uint32_t>(v)); });
  }
  ~Controller() { fake::remove_device(id_); }
  // The registered callbacks hold this object's address and the destructor removes id_, so a copy
  // would share a registration that it does not own.
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Config cfg;
  Port ports[64];
  Slot slots[256];
  bool auto_reset = true;         // a port reset completes at once
  bool answer_commands = true;    // false: commands are consumed and never completed
  std::map<uint32_t, uint32_t> command_code;  // TRB type -> completion code to answer
  std::vector<Trb> commands;
  // Holds the port numbers in the order of the resets. A reset request on an empty port is ignored
  // and leaves no entry.
  std::vector<uint32_t> port_resets;
  // Keyed by DCI alone, so a later Configure Endpoint command for the same DCI replaces the entry,
  // whichever slot it came from.
  std::map<uint32_t, std::vector<uint32_t>> configured;  // DCI -> endpoint context dwords 0..4
  uint32_t legctl_written = 0;
  uint64_t reads = 0;
  // Counts writes of the high half, the ones that complete a new dequeue pointer.
  uint32_t erdp_writes = 0;
  uint32_t doorbells = 0;

  uint64_t reg(uint32_t off) const { return BASE + off; }
  uint32_t ctx_size() const { return cfg.csz ? 64 : 32; }
  uint64_t dcbaap() const { return dcbaap_; }
  uint64_t crcr() const { return crcr_; }
  uint64_t erdp() const { return erdp_; }
  uint32_t config_reg() const { return config_; }
  uint32_t erstsz() const { return erstsz_; }
  uint64_t erstba() const { return erstba_; }
  bool is_running() const { return !halted_; }
  uint32_t legsup() const { return legsup_; }

  // A device arrives on a port (PED at once when enabled); a change event
  // follows when the controller runs.
  void plug(uint32_t port, Device* dev, bool enabled = false) {
    Port& p = ports[port];
    p.dev = dev;
    p.connected = true;
    p.enabled = enabled;
    // The change bit is latched even while the controller is halted. No event is posted then, and
    // the driver has to find the device by reading PORTSC.
    p.change |= XHCI_PORTSC_CSC;
    port_event(port);
  }
  void unplug(uint32_t port) {
    Port& p = ports[port];
    p.connected = false;
    p.enabled = false;
    p.reset_pending = false;
    p.change |= XHCI_PORTSC_CSC;
    port_event(port);
  }
  // Completes a port reset that auto_reset left pending.
  void finish_reset(uint32_t port) {
    Port& p = ports[port];
    if (!p.reset_pending || !p.connected) return;
    p.reset_pending = false;
    p.enabled = p.enable_on_reset;
    p.change |= XHCI_PORTSC_PRC;
    port_event(port);
  }
  uint32_t portsc(uint32_t port) const {
    const Port& p = ports[port];
    uint32_t v = XHCI_PORTSC_PP | p.change;
    if (p.connected) v |= XHCI_PORTSC_CCS | ((p.dev ? p.dev->speed : 0) << 10);
    if (p.enabled) v |= XHCI_PORTSC_PED;
    if (p.reset_pending) v |= XHCI_PORTSC_PR;
    return v;
  }

  // Writes an event at the producer position, as the controller does.
  void post(uint64_t param, uint32_t status, uint32_t control) {
    backlog_.push_back(Trb{param, status, control});
    flush();
  }
  // Writes a raw event into ring slot index with the given cycle bit.
  void write_raw(uint32_t index, uint64_t param, uint32_t status, uint32_t control, uint32_t cycle) {
    volatile Trb* t = trb_at(ring_base_ + 16ull * index);
    t->param = param;
    t->status = status;
    t->control = (control & ~1u) | cycle;
  }
  uint64_t ring_base() const { return ring_base_; }

  // Retries every pending transfer.
  void service() {
    for (uint32_t s = 1; s <= cfg.max_slots; s++)
      if (slots[s].enabled)
        for (uint32_t d = 1; d < 32; d++)
          if (slots[s].ep[d].valid) run_endpoint(s, d);
    // Needed even when no endpoint ran, since the driver may just have made room for events that
    // were waiting.
    flush();
  }

 private:
  int id_ = 0;
  uint32_t usbcmd_ = 0;
  bool halted_ = true;
  uint32_t legsup_ = 0;
  // Low halves wait here until the high half is written; that second write forms the 64-bit value
  // and takes effect. Drivers must write low, then high.
  uint32_t crcr_lo_ = 0, dcbaap_lo_ = 0, erstba_lo_ = 0, erdp_lo_ = 0;
  uint64_t crcr_ = 0, dcbaap_ = 0, erstba_ = 0, erdp_ = 0;
  uint32_t config_ = 0, erstsz_ = 0;
  uint64_t cmd_deq_ = 0;
  uint32_t cmd_ccs_ = 1;
  uint64_t ring_base_ = 0;
  uint32_t ring_size_ = 0, ring_enq_ = 0, ring_pcs_ = 1;
  std::deque<Trb> backlog_;

  uint32_t read(uint32_t off) {
    if (off == 0x00) return 0x01000000 | CAPLEN;
    if (off == 0x04) return cfg.max_slots | (1u << 8) | (cfg.max_ports << 24);
    // The count is split, with its upper five bits at bit 21 and its lower five at bit 27. For 33
    // scratchpads both parts are 1, giving 0x08200000.
    if (off == 0x08) return (((cfg.scratchpads >> 5) & 0x1F) << 21) | ((cfg.scratchpads & 0x1F) << 27);
    // The capability pointer counts 32-bit words, so offset 0x800 is stored as 0x200 in the upper
    // half.
    if (off == 0x10) return (cfg.csz ? XHCI_HCC_CSZ : 0) | (cfg.legacy ? (XECP / 4) << 16 : 0);
    if (off == 0x14) return DB;
    if (off == 0x18) return RTS;
    if (cfg.legacy && off == XECP) return 2 | (4u << 8);  // a supported-protocol capability, next 4 words on
    if (cfg.legacy && off == XECP + 0x10) return legsup_;
    if (cfg.legacy && off == XECP + 0x14) return legctl_written;
    // The legacy checks above must come first, because XECP (0x800) lies inside this range.
    if (off >= CAPLEN && off < RTS) return read_op(off - CAPLEN);
    if (off == RTS + 0x28) return erstsz_;
    return 0;
  }
  uint32_t read_op(uint32_t o) {
    if (o == 0x00) return usbcmd_;
    if (o == 0x04) return (halted_ ? XHCI_USBSTS_HCH : 0) | (cfg.cnr_sticks ? XHCI_USBSTS_CNR : 0);
    if (o == 0x08) return cfg.pagesize;
    if (o == 0x38) return config_;
    // Port registers are 0x10 apart and ports count from 1: offset 0x410 is port 2.
    if (o >= 0x400 && o < 0x400 + 0x10 * cfg.max_ports && (o & 0xF) == 0) return portsc((o - 0x400) / 0x10 + 1);
    return 0;
  }

  void write(uint32_t off, uint32_t v) {
    if (cfg.legacy && off == XECP + 0x10) {
      legsup_ = (legsup_ & ~(1u << 24)) | (v & (1u << 24));
      if (!(v & (1u << 16))) legsup_ &= ~(1u << 16);
      // The handover happens within the write. From 0x00010001, writing 0x01010001 leaves
      // 0x01000001; when the firmware does not let go, bit 16 stays set and the driver's wait has
      // to time out.
      if ((legsup_ & (1u << 24)) && cfg.bios_lets_go) legsup_ &= ~(1u << 16);
      return;
    }
    if (cfg.legacy && off == XECP + 0x14) {
      legctl_written = v;
      return;
    }
    if (off >= CAPLEN && off < RTS) return write_op(off - CAPLEN, v);
    if (off >= RTS && off < DB) return write_rt(off - RTS, v);
    if (off >= DB && off < DB + 4 * 256) return doorbell((off - DB) / 4, v);
  }
  void write_op(uint32_t o, uint32_t v) {
    switch (o) {
      case 0x00:
        if (v & XHCI_USBCMD_HCRST) {
          reset();
          usbcmd_ = cfg.hcrst_sticks ? XHCI_USBCMD_HCRST : 0;
          return;
        }
        usbcmd_ = v;
        if (v & XHCI_USBCMD_RUN) {
          if (!cfg.run_fails) halted_ = false;
        } else if (!cfg.halt_sticks) {
          halted_ = true;
        }
        return;
      case 0x18: crcr_lo_ = v; return;
      case 0x1C:
        crcr_ = (static_cast<uint64_t>(v) << 32) | crcr_lo_;
        // The low six bits are flags, not address: 0x2001 means a ring at 0x2000 whose first valid
        // cycle bit is 1.
        cmd_deq_ = crcr_ & ~0x3Full;
        cmd_ccs_ = crcr_lo_ & 1;
        return;
      case 0x30: dcbaap_lo_ = v; return;
      case 0x34: dcbaap_ = (static_cast<uint64_t>(v) << 32) | dcbaap_lo_; return;
      case 0x38: config_ = v; return;
      default: break;
    }
    if (o >= 0x400 && o < 0x400 + 0x10 * cfg.max_ports && (o & 0xF) == 0) write_portsc((o - 0x400) / 0x10 + 1, v);
  }
  void write_portsc(uint32_t n, uint32_t v) {
    Port& p = ports[n];
    // Clearing comes before the reset below. With auto_reset on, a write that clears PRC and sets
    // PR thus still ends with PRC set for the new reset.
    p.change &= ~(v & 0x00FE0000);  // change bits are write-one-to-clear
    if ((v & XHCI_PORTSC_PR) && p.connected) {
      port_resets.push_back(n);
      p.reset_pending = true;
      p.enabled = false;
      if (auto_reset) finish_reset(n);
    }
  }
  void write_rt(uint32_t o, uint32_t v) {
    switch (o) {
      case 0x28: erstsz_ = v; return;
      case 0x30: erstba_lo_ = v; return;
      case 0x34:
        erstba_ = (static_cast<uint64_t>(v) << 32) | erstba_lo_;
        // The segment table entry is read at this moment, so the driver must have filled it before
        // writing the high half. Producing restarts at index 0 with cycle 1.
        ring_base_ = rd64(erstba_);
        ring_size_ = rd32(erstba_ + 8);
        ring_enq_ = 0;
        ring_pcs_ = 1;
        return;
      case 0x38: erdp_lo_ = v; return;
      case 0x3C:
        erdp_ = (static_cast<uint64_t>(v) << 32) | erdp_lo_;
        erdp_writes++;
        service();
        return;
      default: return;
    }
  }

  void reset() {
    halted_ = true;
    for (auto& s : slots) s = Slot{};
    backlog_.clear();
    // Without a ring base, flush and port_event do nothing until the driver programs the event
    // ring again.
    ring_base_ = 0;
    for (auto& p : ports)
      if (p.connected) p.change |= XHCI_PORTSC_CSC;
  }

  void port_event(uint32_t port) {
    if (!halted_ && ring_base_) post(static_cast<uint64_t>(port) << 24, CC_SUCCESS << 24, TRB_PORT_STATUS_CHANGE << 10);
  }

  // Event ring: full when one more event would reach the consumer's slot.
  void flush() {
    if (!ring_base_ || !ring_size_) return;
    while (!backlog_.empty()) {
      // The low four bits of ERDP are flags. With the ring at 0x1000, ERDP 0x1028 gives index 2.
      // An index outside the ring, as before the first ERDP write, counts as 0 on the next line.
      uint32_t deq = static_cast<uint32_t>(((erdp_ & ~0xFull) - ring_base_) / 16);
      if (deq >= ring_size_) deq = 0;
      // One slot stays empty so that a full ring differs from an empty one: with 16 slots and the
      // consumer at 0, 15 events fit.
      if ((ring_enq_ + 1) % ring_size_ == deq) return;
      Trb e = backlog_.front();
      backlog_.pop_front();
      write_raw(ring_enq_, e.param, e.status, e.control, ring_pcs_);
      if (++ring_enq_ == ring_size_) {
        ring_enq_ = 0;
        // Flipping the cycle at the wrap lets the driver tell new events from those of the
        // previous lap.
        ring_pcs_ ^= 1;
      }
    }
  }

  // ---- commands ----
  void doorbell(uint32_t n, uint32_t v) {
    doorbells++;
    // A bell rung while halted is counted and then ignored; the TRBs stay on the ring.
    if (halted_) return;
    if (n == 0) {
      run_commands();
    } else if (n <= cfg.max_slots && slots[n].enabled && (v & 0xFF) < 32 && slots[n].ep[v & 0xFF].valid) {
      run_endpoint(n, v & 0xFF);
    }
    flush();
  }

  void run_commands() {
    for (int guard = 0; guard < 1024; guard++) {
      volatile Trb* t = trb_at(cmd_deq_);
      uint32_t control = t->control;
      if ((control & 1) != cmd_ccs_) return;
      if (trb_type(control) == TRB_LINK) {
        cmd_deq_ = t->param & ~0xFull;
        if (control & 2) cmd_ccs_ ^= 1;
        continue;
      }
      Trb cmd{t->param, t->status, control};
      // Saved before the advance, because the completion event must name the command's own TRB.
      uint64_t at = cmd_deq_;
      cmd_deq_ += 16;
      commands.push_back(cmd);
      // An unanswered command has no effect on the slots either, since execute is skipped.
      if (!answer_commands) continue;
      uint32_t slot = 0;
      uint32_t code = execute(cmd, &slot);
      auto o = command_code.find(trb_type(control));
      // The override changes the reported code after execute has run. Enable Slot can thus report
      // a failure while the slot is in fact taken.
      if (o != command_code.end()) code = o->second;
      post(at, code << 24, (TRB_COMMAND_COMPLETION << 10) | (slot << 24));
    }
  }

  uint32_t execute(const Trb& cmd, uint32_t* slot_out) {
    uint32_t slot = cmd.control >> 24;
    *slot_out = slot;
    uint32_t ctx = ctx_size();
    switch (trb_type(cmd.control)) {
      case TRB_ENABLE_SLOT:
        for (uint32_t s = 1; s <= cfg.max_slots; s++)
          if (!slots[s].enabled) {
            slots[s] = Slot{};
            slots[s].enabled = true;
            *slot_out = s;
            return CC_SUCCESS;
          }
        *slot_out = 0;
        return CC_NO_SLOTS;
      case TRB_DISABLE_SLOT:
        if (slot == 0 || slot > cfg.max_slots || !slots[slot].enabled) return CC_SLOT_NOT_ENABLED;
        slots[slot] = Slot{};
        return CC_SUCCESS;
      case TRB_ADDRESS_DEVICE: {
        if (slot == 0 || slot > cfg.max_slots || !slots[slot].enabled) return CC_SLOT_NOT_ENABLED;
        uint64_t in = cmd.param;
        // An input context starts with a control context, then the slot context at ctx and the
        // control endpoint's at 2 * ctx. The port number is in bits 16 to 23 of the slot context's
        // second word.
        uint32_t port = (rd32(in + ctx + 4) >> 16) & 0xFF;
        if (port == 0 || port > cfg.max_ports || !ports[port].connected) return CC_TRANSACTION_ERROR;
        uint64_t out = rd64(dcbaap_ + 8ull * slot);
        std::memcpy(reinterpret_cast<void*>(out), reinterpret_cast<void*>(in + ctx), 2ull * ctx);
        wr32(out + 12, (2u << 27) | slot);  // addressed, USB address = slot id
        slots[slot].port = port;
        uint64_t tr = rd64(in + 2ull * ctx + 8);
        slots[slot].ep[1] = Endpoint{true, false, tr & ~0xFull, static_cast<uint32_t>(tr & 1)};
        return CC_SUCCESS;
      }
      case TRB_CONFIGURE_ENDPOINT: {
        if (slot == 0 || slot > cfg.max_slots || !slots[slot].enabled) return CC_SLOT_NOT_ENABLED;
        uint64_t in = cmd.param;
        uint32_t add = rd32(in + 4);
        uint64_t out = rd64(dcbaap_ + 8ull * slot);
        std::memcpy(reinterpret_cast<void*>(out), reinterpret_cast<void*>(in + ctx), ctx);
        for (uint32_t d = 2; d < 32; d++) {
          if (!(add & (1u << d))) continue;
          // The leading control context shifts the input by one place. With 32-byte contexts, DCI
          // 3 is read at 0x80 and stored at 0x60.
          uint64_t e = in + (d + 1ull) * ctx;
          std::vector<uint32_t> dw;
          for (int i = 0; i < 5; i++) dw.push_back(rd32(e + 4ull * i));
          configured[d] = dw;
          std::memcpy(reinterpret_cast<void*>(out + d * ctx), reinterpret_cast<void*>(e), ctx);
          uint64_t tr = rd64(e + 8);
          slots[slot].ep[d] = Endpoint{true, false, tr & ~0xFull, static_cast<uint32_t>(tr & 1)};
        }
        return CC_SUCCESS;
      }
      case TRB_RESET_ENDPOINT: {
        uint32_t d = (cmd.control >> 16) & 0x1F;
        if (slot == 0 || slot > cfg.max_slots || !slots[slot].ep[d].valid) return CC_TRB_ERROR;
        // The dequeue pointer still names the TRB that stalled, so the next run would repeat it
        // unless Set TR Dequeue moves it first.
        slots[slot].ep[d].halted = false;
        return CC_SUCCESS;
      }
      case TRB_SET_TR_DEQUEUE: {
        uint32_t d = (cmd.control >> 16) & 0x1F;
        if (slot == 0 || slot > cfg.max_slots || !slots[slot].ep[d].valid) return CC_TRB_ERROR;
        slots[slot].ep[d].deq = cmd.param & ~0xFull;
        slots[slot].ep[d].ccs = static_cast<uint32_t>(cmd.param & 1);
        return CC_SUCCESS;
      }
      default:
        return CC_TRB_ERROR;
    }
  }

  // ---- transfers ----
  void transfer_event(uint64_t trb, uint32_t code, uint32_t residual, uint32_t slot, uint32_t dci) {
    post(trb, (code << 24) | (residual & 0xFFFFFF), (TRB_TRANSFER_EVENT << 10) | (dci << 16) | (slot << 24));
  }

  // Follows link TRBs from *deq; false when the next TRB is not the driver's yet.
  static bool next_trb(uint64_t* deq, uint32_t* ccs) {
    for (int i = 0; i < 4; i++) {
      uint32_t control = trb_at(*deq)->control;
      if ((control & 1) != *ccs) return false;
      if (trb_type(control) != TRB_LINK) return true;
      *deq = trb_at(*deq)->param & ~0xFull;
      if (control & 2) *ccs ^= 1;
    }
    return false;
  }

  void run_endpoint(uint32_t slot, uint32_t dci) {
    Endpoint& e = slots[slot].ep[dci];
    Device* dev = ports[slots[slot].port].dev;
    if (!ports[slots[slot].port].connected) dev = nullptr;
    for (int guard = 0; guard < 512 && !e.halted; guard++) {
      if (!next_trb(&e.deq, &e.ccs)) return;
      if (!dev) return;
      if (dci == 1) {
        if (!run_control(slot, e, dev)) return;
        continue;
      }
      volatile Trb* t = trb_at(e.deq);
      uint64_t at = e.deq;
      uint32_t len = t->status & 0x1FFFF;
      uint8_t* buf = reinterpret_cast<uint8_t*>(static_cast<uint64_t>(t->param));
      uint32_t control = t->control;
      uint8_t ep = static_cast<uint8_t>(dci / 2);
      Xfer x = (dci & 1) ? dev->transfer_in(ep, buf, len) : dev->transfer_out(ep, buf, len);
      // The dequeue pointer has not moved, so the next doorbell or ERDP write offers the same
      // buffer to the device again.
      if (x.pending) return;
      if (x.code == CC_STALL) {
        e.halted = true;
        transfer_event(at, CC_STALL, len, slot, dci);
        return;
      }
      e.deq += 16;
      uint32_t code = x.code;
      // A device that returns 13 bytes for a 512-byte request yields a short packet with residual
      // 499.
      if (code == CC_SUCCESS && x.actual < len) code = CC_SHORT_PACKET;
      // Bit 5 asks for an event on completion. Full transfers without it finish silently, while
      // short and failed ones are reported regardless.
      if ((control & (1u << 5)) || code != CC_SUCCESS) transfer_event(at, code, len - x.actual, slot, dci);
    }
  }

  // One control transfer: Setup, optional Data, Status. False when the
  // driver has not queued all of it yet.
  bool run_control(uint32_t slot, Endpoint& e, Device* dev) {
    // Works on copies of the ring position, so that a transfer queued halfway leaves the endpoint
    // untouched and is read again from its Setup TRB later.
    uint64_t deq = e.deq;
    uint32_t ccs = e.ccs;
    uint64_t setup_at = deq;
    volatile Trb* setup = trb_at(deq);
    if (trb_type(setup->control) != TRB_SETUP) {  // not a control transfer: consume it
      e.deq += 16;
      transfer_event(setup_at, CC_TRB_ERROR, 0, slot, 1);
      return true;
    }
    uint64_t sp = setup->param;
    // The eight setup bytes sit in the TRB itself, lowest byte first. 0x0012000001000680 splits
    // into type 0x80, request 0x06, value 0x0100, index 0 and length 18.
    Setup s{static_cast<uint8_t>(sp), static_cast<uint8_t>(sp >> 8), static_cast<uint16_t>(sp >> 16),
            static_cast<uint16_t>(sp >> 32), static_cast<uint16_t>(sp >> 48)};
    deq += 16;
    uint64_t data_at = 0;
    if (!next_trb(&deq, &ccs)) return false;
    if (trb_type(trb_at(deq)->control) == TRB_DATA) {
      data_at = deq;
      deq += 16;
      if (!next_trb(&deq, &ccs)) return false;
    }
    if (trb_type(trb_at(deq)->control) != TRB_STATUS) return false;
    uint64_t status_at = deq;
    e.deq = deq + 16;
    e.ccs = ccs;

    std::vector<uint8_t> data;
    uint8_t* buf = nullptr;
    uint32_t len = 0;
    if (data_at) {
      buf = reinterpret_cast<uint8_t*>(static_cast<uint64_t>(trb_at(data_at)->param));
      len = trb_at(data_at)->status & 0x1FFFF;
      // Bit 7 of the type means device to host. For the other direction the device must see the
      // driver's bytes, so they are copied before the call.
      if (!(s.type & 0x80)) data.assign(buf, buf + len);
    }
    uint32_t code = dev->control(s, data);
    if (code != CC_SUCCESS) {
      transfer_event(setup_at, code, 0, slot, 1);
      return true;
    }
    // The copy is clipped to the buffer the driver queued, so a device that answers with more than
    // was asked for cannot overrun it.
    if (data_at && (s.type & 0x80)) std::memcpy(buf, data.data(), data.size() < len ? data.size() : len);
    transfer_event(status_at, CC_SUCCESS, 0, slot, 1);
    return true;
  }
};

}  // namespace fakexhci
