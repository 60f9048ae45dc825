// The common frame of the xHCI and USB host tests: a heap over real memory,
// console capture at DEBUG level, a clean driver, and the fake controller on
// the fake PCI bus (fake_xhci.h, fake_xhci_pci.h).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "drevalcore/console.h"
#include "drevalcore/kheap.h"
#include "drevalcore/log.h"
#include "drevalcore/pmm.h"
#include "drevalcore/xhci.h"
#include "fake_xhci_pci.h"
#include "fake_xhci.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "heartbeat.h"
#include "memmap_builder.h"

namespace fakexhci {

// ---- Test memory ------------------------------------------------------------

// A page allocator and a 64 MiB heap over real memory at QEMU's RAM base.
inline void heap_setup() {
  static uint8_t* ram = memtest::map_low_ram(memtest::RAM_BASE, 128ull << 20);
  ASSERT_NE(ram, nullptr);
  std::memset(ram, 0, 4ull << 20);
  fake::set_kernel_text(0, 0);
  kheap_reset_for_tests();
  static memtest::MemMap map;
  static BootInfo bi;
  map = memtest::MemMap{};
  map.add(EFI_CONVENTIONAL_MEMORY, memtest::RAM_BASE, (128ull << 20) / memtest::PAGE);
  bi = map.boot_info();
  ASSERT_EQ(pmm_init(&bi), 0);
  ASSERT_EQ(kheap_init(64ull << 20), 0);
}

// ---- Common set-up ---------------------------------------------------------------

// Polls every running controller n times.
inline void pump(int n = 50) {
  for (int i = 0; i < n; i++) xhci_poll();
}

// Heap, console capture and a clean driver for each test.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    heap_setup();
    console_serial_init(0);
    fake::uart_clear();
    klog_set_level(LOG_DEBUG);
    xhci_reset_for_tests();
    heartbeat_init(62500000, 100);
  }
  void TearDown() override {
    xhci_reset_for_tests();
    klog_set_level(LOG_INFO);
    fake::reset_kernel_text();
  }
  static std::string out() { return fake::uart_output(); }
  static size_t count(const std::string& text) {
    size_t n = 0;
    for (size_t at = out().find(text); at != std::string::npos; at = out().find(text, at + 1)) n++;
    return n;
  }
  std::unique_ptr<Controller> hc;
  XhciController rec{};

  Controller& make(Config cfg = Config{}) {
    hc = std::make_unique<Controller>(cfg);
    return *hc;
  }
  // Probes the fake over PCI and starts it; 100 + the probe's result when
  // the probe fails, else xhci_init's result.
  int32_t start() {
    Pci pci(Controller::BASE);
    rec = XhciController{};
    int32_t r = xhci_probe(&rec, 0);
    if (r != 0) return 100 + r;
    return xhci_init(&rec);
  }
  int32_t bring_up(Config cfg = Config{}) {
    make(cfg);
    return start();
  }
};

}  // namespace fakexhci
