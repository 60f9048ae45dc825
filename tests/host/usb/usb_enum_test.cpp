// USB enumeration against the fake controller: root ports and the held port
// events, the slot commands, descriptor fetching and classification, endpoint
// contexts, unplugging, and devices whose descriptors cannot be trusted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drevalcore/usb/usb_desc.h"
#include "drevalcore/usb/xhci_ports.h"
#include "fixtures/xhci_fixture.h"

namespace {

using namespace fakexhci;

// Drives the host's enumeration code against a fake controller and checks both sides: the driver's
// own record (rec, its slots and log) and what the fake saw (commands, port resets, endpoint
// contexts, requests reaching each device). A test builds the pair with make(), sets how the fake
// behaves, plugs devices in before or after start(), and then calls pump() so that pending events
// are handled and the next step is issued. One command state is shared by the ports, so much of
// the checking is about order: who holds it, what waits, and that it is idle again after success
// or failure. The last tests on descriptors and the interval test call the parsing and arithmetic
// helpers directly, with no controller.
class UsbEnum : public Fixture {
 protected:
  size_t commands_of(uint32_t type) const {
    return std::count_if(hc->commands.begin(), hc->commands.end(),
                         [type](const Trb& t) { return trb_type(t.control) == type; });
  }
  XhciSlot* slot_of(uint32_t port) { return xhci_slot(&rec, rec.port_slot[port - 1]); }
};

TEST_F(UsbEnum, TwoDevicesPresentAtStartAreEnumeratedOneAfterTheOther) {
  make();
  Keyboard kbd;
  Storage disk;
  hc->plug(1, &kbd);
  hc->plug(2, &disk);
  ASSERT_EQ(start(), 0);
  // Port 1 is being reset; port 2's connect waits for the command ring.
  EXPECT_EQ(hc->port_resets, std::vector<uint32_t>{1});
  // The second connect must be held, not dropped: the port raises no further connect event for a
  // device that stays plugged in, so losing this one would leave the disk unused.
  EXPECT_NE(out().find("xhci: command ring busy -- event queued"), std::string::npos);
  pump(100);
  EXPECT_EQ(hc->port_resets, (std::vector<uint32_t>{1, 2}));
  // Port 2 was reset only after port 1's Address Device: commands 0..1 are
  // port 1's Enable Slot and Address Device.
  ASSERT_GE(hc->commands.size(), 4u);
  EXPECT_EQ(trb_type(hc->commands[0].control), TRB_ENABLE_SLOT);
  EXPECT_EQ(trb_type(hc->commands[1].control), TRB_ADDRESS_DEVICE);
  // The top byte of a command's control word is the slot ID, here the one that Enable Slot just
  // returned for port 1.
  EXPECT_EQ(hc->commands[1].control >> 24, 1u);
  EXPECT_EQ(rec.port_slot[0], 1u);
  EXPECT_EQ(rec.port_slot[1], 2u);
  EXPECT_EQ(kbd.configuration, 1);
  EXPECT_EQ(disk.configuration, 1);
  EXPECT_NE(out().find("USB keyboard ready"), std::string::npos);
  EXPECT_EQ(xhci_keyboard_present(), 1);
  ASSERT_NE(slot_of(2), nullptr);
  ASSERT_NE(slot_of(1), nullptr);
  // msc_new is the hand-over flag for a drive waiting to be attached. The keyboard's slot must
  // leave it at 0, or the drive service would be offered a keyboard.
  EXPECT_EQ(slot_of(2)->msc_new, 1);
  EXPECT_EQ(slot_of(1)->msc_new, 0);
  EXPECT_EQ(commands_of(TRB_CONFIGURE_ENDPOINT), 2u);
  EXPECT_EQ(rec.cmd_state, XHCI_CMD_IDLE);
}

TEST_F(UsbEnum, AnEnabledPortGetsEnableSlotWithoutAReset) {
  make();
  Storage disk;
  disk.speed = 4;
  // The third argument plugs the device into a port that is already enabled, as a SuperSpeed port
  // is once its link has trained. A reset would be needless, so enumeration starts at Enable Slot.
  hc->plug(3, &disk, true);
  ASSERT_EQ(start(), 0);
  pump(60);
  EXPECT_TRUE(hc->port_resets.empty());
  ASSERT_NE(slot_of(3), nullptr);
  EXPECT_EQ(slot_of(3)->msc_new, 1);
  EXPECT_NE(out().find("xhci: port enabled (PED set)"), std::string::npos);
  // EP0 of a SuperSpeed device starts at 512 bytes; root port and speed in
  // the slot context, as the controller copied them to the output context.
  XhciSlot* s = slot_of(3);
  // The device context array is indexed by slot ID, not by port. The controller writes its output
  // context through this entry.
  EXPECT_EQ(rec.dcbaa[rec.port_slot[2]], reinterpret_cast<uint64_t>(s->output_ctx));
  const uint32_t* out_ctx = reinterpret_cast<const uint32_t*>(s->output_ctx);
  // Contexts here are 8 dwords each, the slot context first and EP0 second, so index 8 + 1 is
  // EP0's dword 1. The low part 38 is 4 << 3 (control endpoint) plus 3 << 1 (three tries on
  // error); the maximum packet size sits in the upper half.
  EXPECT_EQ(out_ctx[8 + 1], (512u << 16) + 38);
  EXPECT_EQ((out_ctx[0] >> 20) & 0xF, 4u);
  EXPECT_EQ(out_ctx[1] >> 16, 3u);
}

TEST_F(UsbEnum, EndpointContextsOfBothDeviceKinds) {
  make();
  Keyboard kbd(10, 8);
  hc->plug(1, &kbd);
  ASSERT_EQ(start(), 0);
  pump(60);
  XhciSlot* k = slot_of(1);
  ASSERT_NE(k, nullptr);
  // Contexts are keyed by DCI, which is 2 * endpoint number + 1 for IN and + 0 for OUT. Endpoint 1
  // IN gives 3.
  std::vector<uint32_t> dw = hc->configured[3];  // interrupt IN endpoint 1
  ASSERT_EQ(dw.size(), 5u);
  EXPECT_EQ(dw[0], 6u << 16);  // full speed, bInterval 10
  // 62 is 7 << 3 (interrupt IN) plus 3 << 1 (error count 3).
  EXPECT_EQ(dw[1], (8u << 16) + 62);
  // Bit 0 is the dequeue cycle state. It has to match the cycle bit the driver writes into a fresh
  // ring, or the controller would see no work there.
  EXPECT_EQ(dw[2], static_cast<uint32_t>(reinterpret_cast<uint64_t>(k->kbd_ring)) | 1);
  EXPECT_EQ(dw[4], (8u << 16) + 8);

  // The keyboard also used DCI 3. Without this clear its old entry could satisfy the check for the
  // drive's bulk IN endpoint.
  hc->configured.clear();
  Storage disk;
  hc->plug(2, &disk);
  pump(60);
  XhciSlot* d = slot_of(2);
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(hc->configured.count(3), 1u);  // bulk IN 0x81
  ASSERT_EQ(hc->configured.count(4), 1u);  // bulk OUT 0x02
  // 0x36 is 6 << 3 (bulk IN) plus 6 for error count 3, and 0x16 is 2 << 3 (bulk OUT) plus the same
  // 6.
  EXPECT_EQ(hc->configured[3][1], (512u << 16) | 0x36);
  EXPECT_EQ(hc->configured[4][1], (512u << 16) | 0x16);
  EXPECT_EQ(hc->configured[3][2], static_cast<uint32_t>(reinterpret_cast<uint64_t>(d->bulk_in_ring)) | 1);
  EXPECT_EQ(hc->configured[4][4], 1024u);
  // The slot context now names four context entries (the highest DCI).
  EXPECT_EQ(*reinterpret_cast<uint32_t*>(d->input_ctx + 32) >> 27, 4u);
}

TEST_F(UsbEnum, IntervalExponentAndEp0MaxPacket) {
  // Low and full speed give bInterval in milliseconds, so the exponent is the rounded-down log2 of
  // 8 * bInterval microframes: 10 gives 80, hence 6, and 255 gives 2040, hence 10. High speed and
  // SuperSpeed already carry an exponent plus one, so 4 gives 3. An interval of 0 counts as 1, and
  // anything above 16 is capped at 15.
  struct {
    uint32_t speed;
    uint8_t interval;
    uint32_t exponent;
  } cases[] = {{1, 10, 6}, {1, 0, 3}, {1, 1, 3}, {1, 255, 10}, {2, 4, 5}, {3, 4, 3}, {3, 0, 0}, {3, 16, 15},
               {4, 40, 15}};
  for (const auto& c : cases)
    EXPECT_EQ(xhci_kbd_interval_exponent(c.speed, c.interval), c.exponent) << c.speed << "/" << int(c.interval);
  EXPECT_EQ(xhci_ep0_max_packet(2), 8u);
  EXPECT_EQ(xhci_ep0_max_packet(4), 512u);
  EXPECT_EQ(xhci_ep0_max_packet(1), 64u);
  EXPECT_EQ(xhci_ep0_max_packet(3), 64u);
}

TEST_F(UsbEnum, DeviceUnpluggedDuringItsPortResetDoesNotBlockTheNextOne) {
  make();
  // Port resets now stay pending until finish_reset() is called, which leaves a window for
  // unplugging in the middle of one.
  hc->auto_reset = false;
  Storage gone, next;
  hc->plug(1, &gone);
  hc->plug(2, &next);
  ASSERT_EQ(start(), 0);
  // The pending reset occupies the command state, so port 2's connect is held. If the unplug did
  // not release that state, port 2 would wait forever.
  EXPECT_EQ(rec.cmd_state, XHCI_CMD_PORT_RESET);
  hc->unplug(1);
  pump(5);
  EXPECT_NE(out().find("xhci: device gone during port reset -- reset abandoned"), std::string::npos);
  // Port 2's held connect was replayed: its reset runs now.
  EXPECT_EQ(hc->port_resets, (std::vector<uint32_t>{1, 2}));
  hc->finish_reset(2);
  pump(60);
  EXPECT_EQ(next.configuration, 1);
  ASSERT_NE(slot_of(2), nullptr);
  EXPECT_EQ(slot_of(2)->msc_new, 1);
  // And the port that was left works for a new device.
  Storage again;
  hc->plug(1, &again);
  // The connect has to be handled first, so that a reset is running when finish_reset() ends it.
  pump(2);
  hc->finish_reset(1);
  pump(60);
  EXPECT_EQ(again.configuration, 1);
}

TEST_F(UsbEnum, HeldPortEventsKeepOnlyTheNewestAndDropStaleConnects) {
  make();
  hc->auto_reset = false;
  Storage first, second;
  hc->plug(1, &first);
  ASSERT_EQ(start(), 0);  // port 1's reset is under way
  hc->plug(2, &second);
  pump(2);
  ASSERT_TRUE(rec.port_queue[1].valid);
  // The disconnect replaces the held connect for the same port. Replaying the old connect would
  // start a reset on an empty port.
  hc->unplug(2);  // gone again before it was looked at: nothing is left to replay
  pump(2);
  EXPECT_FALSE(rec.port_queue[1].valid);
  hc->plug(2, &second);
  pump(2);
  EXPECT_TRUE(rec.port_queue[1].valid);
  EXPECT_EQ(rec.port_queue[1].connect, 1);
  hc->finish_reset(1);
  // Port 1 must finish enumerating before port 2's held connect is replayed. Only then is there a
  // reset on port 2 to finish.
  pump(30);
  hc->finish_reset(2);
  pump(60);
  // Port 2 was plugged twice but is reset once, since its first connect was cancelled while held.
  EXPECT_EQ(hc->port_resets, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(first.configuration, 1);
  EXPECT_EQ(second.configuration, 1);
}

TEST_F(UsbEnum, UnplugFlagsAnAttachedDriveAndFreesTheSlot) {
  make();
  Storage disk;
  hc->plug(1, &disk);
  ASSERT_EQ(start(), 0);
  pump(60);
  // The ID and slot pointer are taken before the unplug, because the unplug clears port_slot and
  // the slot could no longer be found through the port.
  uint32_t id = rec.port_slot[0];
  XhciSlot* s = xhci_slot(&rec, id);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(s->msc_new, 1);
  s->msc_new = 0;
  s->msc_attached = 1;  // as the drive service does
  hc->unplug(1);
  pump(5);
  // An attached drive becomes a removed one, so the drive service can learn of the loss even
  // though the slot itself is already free.
  EXPECT_EQ(s->msc_attached, 0);
  EXPECT_EQ(s->msc_removed, 1);
  EXPECT_EQ(rec.port_slot[0], 0u);
  EXPECT_EQ(s->in_use, 0u);
  EXPECT_EQ(rec.dcbaa[id], 0u);
  EXPECT_EQ(commands_of(TRB_DISABLE_SLOT), 1u);
  EXPECT_EQ(hc->commands.back().control >> 24, id);
  EXPECT_NE(out().find("xhci: disable slot succeeded"), std::string::npos);
}

TEST_F(UsbEnum, FailedCommandsStopOnlyThatDevice) {
  make();
  // The fake completes each command of this type with the given code until the map is cleared, so
  // only the chosen step fails.
  hc->command_code[TRB_ADDRESS_DEVICE] = CC_TRANSACTION_ERROR;
  Storage a;
  hc->plug(1, &a);
  ASSERT_EQ(start(), 0);
  pump(20);
  EXPECT_NE(out().find("xhci: address device failed"), std::string::npos);
  // A failed command must still return the state to idle. Otherwise the healthy device plugged in
  // next would stay queued.
  EXPECT_EQ(rec.cmd_state, XHCI_CMD_IDLE);
  EXPECT_EQ(a.configuration, 0);
  hc->command_code.clear();
  Storage b;
  hc->plug(2, &b);
  pump(60);
  EXPECT_EQ(b.configuration, 1);

  hc->command_code[TRB_ENABLE_SLOT] = CC_NO_SLOTS;
  Storage c;
  hc->plug(3, &c);
  pump(20);
  EXPECT_NE(out().find("xhci: enable slot failed"), std::string::npos);
  EXPECT_EQ(rec.cmd_state, XHCI_CMD_IDLE);
}

TEST_F(UsbEnum, PortsBeyondTheTrackedRangeAreOnlyLogged) {
  Config cfg;
  cfg.max_ports = 34;
  make(cfg);
  Storage disk;
  ASSERT_EQ(start(), 0);  // the start-time scan looks at ports 1..32 only
  // Plugging it in as already enabled takes the path that leads straight to Enable Slot, the step
  // that must be skipped because port_slot has no entry for this port.
  hc->plug(33, &disk, true);
  pump(5);
  EXPECT_NE(out().find("xhci: port beyond tracked range -- enable slot skipped"), std::string::npos);
  EXPECT_EQ(commands_of(TRB_ENABLE_SLOT), 0u);
  hc->unplug(33);
  pump(5);
  EXPECT_NE(out().find("xhci: port status change -- device disconnected"), std::string::npos);
  EXPECT_EQ(rec.cmd_state, XHCI_CMD_IDLE);
}

// A long configuration is fetched in part; what lies past byte 128 is not seen.
TEST_F(UsbEnum, ConfigurationLongerThanTheBufferIsCut) {
  std::vector<std::vector<uint8_t>> parts = {interface_desc(0, 8, 6, 0x50, 2), endpoint_desc(0x81, 2, 512, 0)};
  // The header (9), interface (9) and first endpoint (7) make 25 bytes, and 21 fillers of 8 bring
  // it to 193. The bulk OUT descriptor therefore sits at 193..199, beyond the cut. Byte 128 falls
  // inside a filler, so a descriptor split by the cut must not count as a fault.
  for (int i = 0; i < 21; i++) parts.push_back({8, 0x24, 0, 0, 0, 0, 0, 0});  // class-specific filler
  parts.push_back(endpoint_desc(0x02, 2, 512, 0));
  Storage disk;
  disk.config_desc = config_set(parts);
  ASSERT_EQ(disk.config_desc.size(), 200u);
  make();
  hc->plug(1, &disk, true);
  ASSERT_EQ(start(), 0);
  pump(60);
  EXPECT_NE(out().find("xhci: config of 200 bytes cut to 128 -- rest unseen"), std::string::npos);
  ASSERT_GE(disk.requests.size(), 3u);
  // The 9-byte header is fetched first to learn the total length. The second fetch asks for that
  // total, limited to the buffer size.
  EXPECT_EQ(disk.requests[1].length, 9);
  EXPECT_EQ(disk.requests[2].length, 128);
  XhciSlot* s = slot_of(1);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->bulk_in_ep, 0x81);
  EXPECT_EQ(s->bulk_out_ep, 0);
  EXPECT_NE(out().find("xhci: warning -- BOT device missing a bulk IN"), std::string::npos);
  EXPECT_EQ(commands_of(TRB_CONFIGURE_ENDPOINT), 0u);
  EXPECT_EQ(disk.configuration, 1);  // still configured and handed on, as a drive that will not attach
  EXPECT_EQ(s->msc_new, 1);
}

// Devices whose descriptors are wrong or hostile are refused with a line that
// says why; nothing is configured for them and the controller goes on.
TEST_F(UsbEnum, UntrustworthyDescriptorsAreRefused) {
  auto msc = [](std::vector<uint8_t> in_ep, std::vector<uint8_t> out_ep) {
    return config_set({interface_desc(0, 8, 6, 0x50, 2), in_ep, out_ep});
  };
  // The vector is taken by value, so each case changes its own copy and good stays intact for the
  // next.
  auto with = [](std::vector<uint8_t> v, size_t at, uint8_t b) {
    v[at] = b;
    return v;
  };
  // Offsets in the expected lines follow from this layout: header at 0, interface at 9, bulk IN at
  // 18, bulk OUT at 25, end at 32. Byte 13 is thus the interface's endpoint count, and a claimed
  // total of 60 makes the walk go on to byte 32, where no descriptor was sent.
  std::vector<uint8_t> good = msc(endpoint_desc(0x81, 2, 512, 0), endpoint_desc(0x02, 2, 512, 0));
  struct Case {
    const char* name;
    std::vector<uint8_t> config;
    // Total length the device reports in place of the real one; 0 leaves the real size in force.
    uint16_t claimed_total;
    const char* line;
  } cases[] = {
      {"claims more than it sends", good, 60, "xhci: config byte 32: length below 2 -- device not used"},
      {"nine bytes", config_set({}), 0, "xhci: a configuration of 9 bytes has no interface -- not used"},
      {"zero-length descriptor", with(good, 9, 0), 0, "xhci: config byte 9: length below 2 -- device not used"},
      {"length 1", with(good, 18, 1), 0, "xhci: config byte 18: length below 2 -- device not used"},
      {"short interface", config_set({{5, 4, 0, 0, 2, 8, 6, 0x50, 0}, endpoint_desc(0x81, 2, 512, 0)}), 0,
       "xhci: config byte 9: short interface -- device not used"},
      {"impossible endpoint count", with(good, 13, 31), 0,
       "xhci: config byte 9: too many endpoints -- device not used"},
      {"short endpoint", msc({4, 5, 0x81, 2, 0, 2, 0}, endpoint_desc(0x02, 2, 512, 0)), 0,
       "xhci: config byte 18: short endpoint -- device not used"},
      {"endpoint number 0", msc(endpoint_desc(0x80, 2, 512, 0), endpoint_desc(0x02, 2, 512, 0)), 0,
       "xhci: config byte 18: endpoint number 0 -- device not used"},
      {"max packet 0", msc(endpoint_desc(0x81, 2, 512, 0), endpoint_desc(0x02, 2, 0, 0)), 0,
       "xhci: config byte 25: max packet 0 -- device not used"},
      {"not a configuration", with(good, 1, 4), 0, "xhci: config byte 0: bad config header -- device not used"},
      {"no interface", config_set({endpoint_desc(0x81, 2, 512, 0)}), 0,
       "xhci: no Interface descriptor found in config set"},
      {"first interface decides",
       config_set({interface_desc(0, 3, 1, 2, 1), endpoint_desc(0x81, 3, 4, 10), interface_desc(1, 8, 6, 0x50, 2),
                   endpoint_desc(0x82, 2, 512, 0), endpoint_desc(0x02, 2, 512, 0)}),
       0, "xhci: neither a Mass Storage/SCSI/BOT drive nor a boot keyboard"},  // cut at 63
      {"keyboard without interrupt IN", config_set({interface_desc(0, 3, 1, 1, 1), endpoint_desc(0x01, 3, 8, 10)}),
       0, "xhci: keyboard without an interrupt IN endpoint -- not used"},
  };
  make();
  ASSERT_EQ(start(), 0);
  uint32_t port = 1;
  for (const Case& c : cases) {
    // The log and the command list are emptied for each case, so a match or a count can come only
    // from the current device.
    fake::uart_clear();
    hc->commands.clear();
    Device dev;
    dev.config_desc = c.config;
    dev.config_reported_total = c.claimed_total;
    hc->plug(port, &dev, true);
    pump(40);
    EXPECT_NE(out().find(c.line), std::string::npos) << c.name << "\n" << out();
    EXPECT_EQ(commands_of(TRB_CONFIGURE_ENDPOINT), 0u) << c.name;
    EXPECT_EQ(dev.configuration, 0) << c.name;
    EXPECT_EQ(rec.cmd_state, XHCI_CMD_IDLE) << c.name;
    // The fake works with a pointer to dev, which dies at the end of this pass, so the device is
    // unplugged first. The pump then lets the driver handle the disconnect before another device
    // arrives.
    hc->unplug(port);
    pump(5);
    // Ports cycle 1, 2, 3, 4, 1, so slots and ports are used again after a refusal. After 13 cases
    // the good disk lands on port 2.
    port = port % 4 + 1;
  }
  // The controller still serves a good device after all of them.
  Storage disk;
  hc->plug(port, &disk, true);
  pump(60);
  EXPECT_EQ(disk.configuration, 1);
}

TEST_F(UsbEnum, ParserFindsTheEndpointsItNeeds) {
  // Expected results for each set; an endpoint address of 0 means none was found. In the keyboard
  // case the interrupt OUT endpoint 0x02 is passed over, and wMaxPacketSize 0x0808 yields 8
  // because only bits 0..10 hold the size.
  struct Case {
    const char* name;
    std::vector<uint8_t> set;
    uint32_t kind;
    uint8_t in, out, kbd_ep, kbd_interval;
    uint16_t kbd_mps;
  } cases[] = {
      {"drive", config_set({interface_desc(0, 8, 6, 0x50, 2), endpoint_desc(0x81, 2, 512, 0),
                            endpoint_desc(0x02, 2, 512, 0)}),
       USB_KIND_MASS_STORAGE, 0x81, 0x02, 0, 0, 0},
      {"later endpoint of a direction wins",
       config_set({interface_desc(0, 8, 6, 0x50, 3), endpoint_desc(0x81, 2, 64, 0), endpoint_desc(0x83, 2, 64, 0),
                   endpoint_desc(0x02, 2, 64, 0)}),
       USB_KIND_MASS_STORAGE, 0x83, 0x02, 0, 0, 0},
      {"next interface ends the walk",
       config_set({interface_desc(0, 8, 6, 0x50, 1), endpoint_desc(0x81, 2, 64, 0), interface_desc(1, 8, 6, 0x50, 1),
                   endpoint_desc(0x02, 2, 64, 0)}),
       USB_KIND_MASS_STORAGE, 0x81, 0, 0, 0, 0},
      {"keyboard", config_set({interface_desc(2, 3, 1, 1, 2), hid_desc(), endpoint_desc(0x02, 3, 8, 1),
                               endpoint_desc(0x83, 3, 0x0808, 7)}),
       USB_KIND_BOOT_KEYBOARD, 0, 0, 0x83, 7, 8},
      {"other", config_set({interface_desc(0, 9, 0, 0, 1)}), USB_KIND_OTHER, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    UsbConfigSummary s;
    usb_parse_config(c.set.data(), static_cast<uint16_t>(c.set.size()), &s);
    EXPECT_EQ(s.fault, USB_DESC_OK) << c.name;
    EXPECT_EQ(s.kind, c.kind) << c.name;
    EXPECT_EQ(s.bulk_in_ep, c.in) << c.name;
    EXPECT_EQ(s.bulk_out_ep, c.out) << c.name;
    EXPECT_EQ(s.kbd_ep, c.kbd_ep) << c.name;
    EXPECT_EQ(s.kbd_interval, c.kbd_interval) << c.name;
    EXPECT_EQ(s.kbd_mps, c.kbd_mps) << c.name;
    EXPECT_EQ(s.configuration_value, 1) << c.name;
  }
  UsbConfigSummary s;
  std::vector<uint8_t> kb = cases[3].set;
  // The same summary is parsed into twice. The shorter second parse must reset kbd_ep from 0x83 to
  // 0, so results of an earlier call do not leak through.
  usb_parse_config(kb.data(), static_cast<uint16_t>(kb.size()), &s);
  EXPECT_EQ(s.kbd_interface, 2);
  // Cut just before the interrupt endpoint's bInterval: it is not seen.
  usb_parse_config(kb.data(), static_cast<uint16_t>(kb.size() - 1), &s);
  EXPECT_EQ(s.kbd_ep, 0);
  // Starts at a value the function does not produce here, which shows that the flag is written
  // even when the length is refused.
  int32_t cut = 7;
  // A total of 9 is just the header and gives 0, meaning there is nothing worth fetching. 10 is
  // the smallest length accepted, and 129 is the first one cut to 128.
  EXPECT_EQ(xhci_clamp_config_length(9, 128, &cut), 0);
  EXPECT_EQ(cut, 0);
  EXPECT_EQ(xhci_clamp_config_length(10, 128, &cut), 10);
  EXPECT_EQ(xhci_clamp_config_length(129, 128, &cut), 128);
  EXPECT_EQ(cut, 1);
}

}  // namespace
