// xHCI controller bring-up and rings against the fake controller: probe over
// PCI and the firmware hand-off, the start sequence and its bounded waits,
// ring wrap, the event loop's 256-event bound and ERDP, the controller table.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drevalcore/arch/mmio.h"
#include "drevalcore/usb/xhci.h"
#include "fixtures/xhci_fixture.h"

namespace {

using fakexhci::Config;
using fakexhci::Controller;
using fakexhci::Pci;

class Xhci : public fakexhci::Fixture {};

TEST_F(Xhci, ProbeMapsTheRegistersAndTakesTheControllerFromTheFirmware) {
  Config cfg;
  cfg.legacy = true;
  cfg.bios_owned = true;
  cfg.max_slots = 16;
  cfg.max_ports = 6;
  cfg.scratchpads = 37;  // high and low five bits both used
  hc = std::make_unique<Controller>(cfg);
  Pci pci(Controller::BASE);
  ASSERT_EQ(xhci_probe(&rec, 0), 0);
  EXPECT_EQ(rec.cap_regs, Controller::BASE);
  EXPECT_EQ(rec.op_regs, Controller::BASE + Controller::CAPLEN);
  EXPECT_EQ(rec.rt_regs, Controller::BASE + Controller::RTS);
  EXPECT_EQ(rec.db_regs, Controller::BASE + Controller::DB);
  EXPECT_EQ(rec.ir0, Controller::BASE + Controller::RTS + 0x20);
  EXPECT_EQ(rec.max_slots, 16u);
  EXPECT_EQ(rec.max_ports, 6u);
  EXPECT_EQ(rec.scratchpad_count, 37u);
  EXPECT_EQ(rec.pci.vendor_id, 0x1B36);
  EXPECT_EQ(pci.command & 7, 7);  // memory, I/O and bus mastering on
  // Found behind another capability; the firmware let go when asked.
  EXPECT_EQ(hc->legsup() & ((1u << 16) | (1u << 24)), 1u << 24);
  EXPECT_EQ(hc->legctl_written, 0xE0000000u);
  EXPECT_NE(out().find("xhci: controller vendor/device=0x1b36000d"), std::string::npos);
  EXPECT_NE(out().find("xhci: controller taken from the firmware"), std::string::npos);
  EXPECT_EQ(xhci_probe(&rec, 1), 1);  // no second controller
  EXPECT_EQ(xhci_probe(nullptr, 0), -1);
}

TEST_F(Xhci, FirmwareThatKeepsTheControllerIsOverruledAfterItsWait) {
  Config cfg;
  cfg.legacy = true;
  cfg.bios_owned = true;
  cfg.bios_lets_go = false;
  cfg.tick_on_read = true;  // the heartbeat runs: the 100-tick limit ends the wait
  hc = std::make_unique<Controller>(cfg);
  Pci pci(Controller::BASE);
  ASSERT_EQ(xhci_probe(&rec, 0), 0);
  EXPECT_EQ(hc->legsup() & ((1u << 16) | (1u << 24)), 1u << 24);
  EXPECT_NE(out().find("[WARN ]"), std::string::npos);
  EXPECT_NE(out().find("xhci: firmware did not hand the controller over -- taken"), std::string::npos);
  EXPECT_LT(hc->reads, 400u);
}

TEST_F(Xhci, ProbeWithoutControllerOrWithAnIoBar) {
  EXPECT_EQ(xhci_probe(&rec, 0), 1);  // no PCI window at all
  EXPECT_EQ(out().find("xhci:"), std::string::npos);
  Pci io(Controller::BASE, 0x10000, true);
  EXPECT_EQ(xhci_probe(&rec, 0), -1);
  EXPECT_NE(out().find("xhci: BAR0 read failed (zero or I/O BAR)"), std::string::npos);
}

TEST_F(Xhci, InitBuildsTheRingsAndStartsTheController) {
  ASSERT_EQ(bring_up(), 0);
  EXPECT_TRUE(hc->is_running());
  EXPECT_EQ(hc->dcbaap(), reinterpret_cast<uint64_t>(rec.dcbaa));
  EXPECT_EQ(hc->crcr(), reinterpret_cast<uint64_t>(rec.cmd_ring) | 1);
  EXPECT_EQ(hc->erstsz(), 1u);
  EXPECT_EQ(hc->erstba(), reinterpret_cast<uint64_t>(rec.erst));
  EXPECT_EQ(rec.erst->base, reinterpret_cast<uint64_t>(rec.event_ring));
  EXPECT_EQ(rec.erst->size, 256u);
  EXPECT_EQ(hc->config_reg(), 8u);
  EXPECT_EQ(rec.cmd_ring[255].control, 0x1803u);
  EXPECT_EQ(rec.cmd_ring[255].parameter, reinterpret_cast<uint64_t>(rec.cmd_ring));
  EXPECT_EQ(reinterpret_cast<uint64_t>(rec.cmd_ring) % 64, 0u);
  EXPECT_EQ(rec.dcbaa[0], 0u);  // no scratchpads
  EXPECT_EQ(rec.scratchpad_array, nullptr);
  EXPECT_EQ(rec.cbw_tag_next, 1u);
  EXPECT_EQ(xhci_controller_count(), 1u);
  EXPECT_EQ(xhci_controller_get(0), &rec);
  EXPECT_EQ(xhci_controller_get(1), nullptr);
  EXPECT_EQ(xhci_context_size(&rec), 32u);
  EXPECT_NE(out().find("xhci: context size = 32 bytes"), std::string::npos);
  // The slot registry: ids 1..max_slots only.
  EXPECT_EQ(xhci_slot(&rec, 0), nullptr);
  EXPECT_EQ(xhci_slot(&rec, 9), nullptr);
  EXPECT_EQ(xhci_slot(&rec, 8), &rec.msc_slots[8]);
  EXPECT_EQ(xhci_slot(nullptr, 1), nullptr);
  EXPECT_EQ(xhci_init(nullptr), -2);
}

TEST_F(Xhci, ScratchpadsTakeTheControllersPageSize) {
  struct Case {
    uint32_t pagesize_reg;
    uint64_t page;
  } cases[] = {{0, 4096}, {1, 4096}, {2, 8192}, {0x10, 65536}};
  for (const Case& c : cases) {
    xhci_reset_for_tests();
    Config cfg;
    cfg.scratchpads = 3;
    cfg.pagesize = c.pagesize_reg;
    cfg.csz = true;
    ASSERT_EQ(bring_up(cfg), 0) << c.pagesize_reg;
    ASSERT_NE(rec.scratchpad_array, nullptr);
    EXPECT_EQ(rec.dcbaa[0], reinterpret_cast<uint64_t>(rec.scratchpad_array));
    for (uint32_t i = 0; i < 3; i++) {
      EXPECT_NE(rec.scratchpad_array[i], 0u);
      EXPECT_EQ(rec.scratchpad_array[i] % c.page, 0u) << c.pagesize_reg;
    }
    EXPECT_EQ(xhci_context_size(&rec), 64u);
  }
  EXPECT_NE(out().find("xhci: context size = 64 bytes"), std::string::npos);
}

// Each start-up wait gives up: by the tick limit while the heartbeat runs, by
// the poll bound while it stands still (as during start-up).
TEST_F(Xhci, EveryStartWaitIsBoundedWhenTheControllerNeverAnswers) {
  struct Case {
    const char* name;
    void (*knob)(Config&);
    int32_t result;
    const char* line;
  } cases[] = {
      {"halt", [](Config& c) { c.running = c.halt_sticks = true; }, -1,
       "xhci: timeout waiting for halt before reset"},
      {"hcrst", [](Config& c) { c.hcrst_sticks = true; }, -1, "xhci: timeout waiting for HCRST to self-clear"},
      {"cnr", [](Config& c) { c.cnr_sticks = true; }, -1, "xhci: timeout waiting for CNR to clear"},
      {"run", [](Config& c) { c.run_fails = true; }, -3, "xhci: controller did not leave halted state after RUN"},
  };
  for (bool ticking : {true, false}) {
    for (const Case& c : cases) {
      xhci_reset_for_tests();
      fake::uart_clear();
      if (!ticking) xhci_set_wait_poll_limit_for_tests(5000);
      Config cfg;
      c.knob(cfg);
      cfg.tick_on_read = ticking;
      EXPECT_EQ(bring_up(cfg), c.result) << c.name;
      EXPECT_NE(out().find(c.line), std::string::npos) << c.name;
      EXPECT_LT(hc->reads, 12000u) << c.name;
      EXPECT_EQ(xhci_controller_count(), 0u) << c.name;  // never entered, never polled
    }
  }
}

TEST_F(Xhci, RegisterWaitEndsAtThePollBoundWithTheTicksStill) {
  hc = std::make_unique<Controller>();
  xhci_set_wait_poll_limit_for_tests(777);
  uint64_t before = hc->reads;
  EXPECT_EQ(xhci_wait_reg(hc->reg(Controller::CAPLEN + 4), XHCI_USBSTS_HCH, 0, 10000), -1);
  EXPECT_EQ(hc->reads - before, 777u);
  EXPECT_EQ(xhci_wait_reg(hc->reg(Controller::CAPLEN + 4), XHCI_USBSTS_HCH, 1, 10000), 0);
}

TEST_F(Xhci, RingWrapAfter255TrbsFlipsTheCycle) {
  auto* ring = static_cast<XhciTrb*>(kmalloc_aligned(XHCI_RING_BYTES, 64));
  ASSERT_NE(ring, nullptr);
  xhci_transfer_ring_init(ring);
  uint32_t cycle = 1, enq = 0;
  for (uint32_t i = 0; i < 255; i++) {
    uint64_t at = xhci_ring_put(ring, &cycle, &enq, i, i, 0x400);
    EXPECT_EQ(at, reinterpret_cast<uint64_t>(&ring[i]));
  }
  EXPECT_EQ(enq, 0u);
  EXPECT_EQ(cycle, 0u);
  EXPECT_EQ(ring[254].control, 0x401u);
  EXPECT_EQ(ring[255].control, 0x1803u);  // the old cycle, Toggle Cycle set
  EXPECT_EQ(ring[255].parameter, reinterpret_cast<uint64_t>(ring));
  xhci_ring_put(ring, &cycle, &enq, 7, 7, 0x400);
  EXPECT_EQ(ring[0].control, 0x400u);  // index 0 again, the opposite cycle
  EXPECT_EQ(ring[0].parameter, 7u);
  for (uint32_t i = 1; i < 255; i++) xhci_ring_put(ring, &cycle, &enq, i, i, 0x400);
  EXPECT_EQ(ring[255].control, 0x1802u);
  EXPECT_EQ(cycle, 1u);
}

// The controller side follows the link TRB: 600 commands through the
// 255-TRB command ring all arrive, and their completions all come back.
TEST_F(Xhci, CommandRingWrapsAsTheControllerExpects) {
  ASSERT_EQ(bring_up(), 0);
  for (int batch = 0; batch < 6; batch++) {
    for (int i = 0; i < 100; i++) xhci_cmd_submit(&rec, 0, 0, 23, 0);  // No Op
    fakexhci::pump(3);
  }
  EXPECT_EQ(hc->commands.size(), 600u);
  EXPECT_EQ(count("xhci: command completion event"), 600u);
}

TEST_F(Xhci, AtMost256EventsPerCallAndErdpFollows) {
  ASSERT_EQ(bring_up(), 0);
  fake::uart_clear();
  uint64_t base = hc->ring_base();
  ASSERT_EQ(base, reinterpret_cast<uint64_t>(rec.event_ring));
  const uint32_t psc_bad_port = (34u << 10);
  for (uint32_t i = 0; i < 256; i++) hc->write_raw(i, 200ull << 24, 1u << 24, psc_bad_port, 1);
  xhci_process_events(&rec);
  EXPECT_EQ(count("xhci: port status change event (bad port id)"), 256u);
  EXPECT_EQ(rec.event_dequeue, 0u);
  EXPECT_EQ(rec.event_cycle, 0u);
  EXPECT_EQ(hc->erdp(), base | 8);

  // The rest of a longer burst follows on the next call.
  for (uint32_t i = 0; i < 44; i++) hc->write_raw(i, 200ull << 24, 1u << 24, psc_bad_port, 0);
  hc->write_raw(44, 200ull << 24, 1u << 24, psc_bad_port, 1);  // stale cycle: not new
  hc->write_raw(45, 200ull << 24, 1u << 24, psc_bad_port, 0);  // looks new, but lies beyond
  xhci_process_events(&rec);
  EXPECT_EQ(count("xhci: port status change event (bad port id)"), 300u);
  EXPECT_EQ(rec.event_dequeue, 44u);
  EXPECT_EQ(hc->erdp(), (base + 44 * 16) | 8);
  uint32_t writes = hc->erdp_writes;
  xhci_process_events(&rec);  // nothing new: ERDP is still written
  EXPECT_EQ(count("xhci: port status change event (bad port id)"), 300u);
  EXPECT_EQ(hc->erdp_writes, writes + 1);
  xhci_process_events(nullptr);
}

TEST_F(Xhci, LogHexAlwaysPrintsEightLowerCaseDigits) {
  xhci_log_hex("xhci: x=", 0xABCD);
  xhci_log_hex("xhci: y=", 0xDEADBEEF);
  xhci_log_hex("xhci: z=", 0);
  EXPECT_NE(out().find("xhci: x=0x0000abcd\r\n"), std::string::npos);
  EXPECT_NE(out().find("xhci: y=0xdeadbeef\r\n"), std::string::npos);
  EXPECT_NE(out().find("xhci: z=0x00000000\r\n"), std::string::npos);
}

}  // namespace
