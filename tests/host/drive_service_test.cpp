// The USB drive service over the fake xHCI controller with a booted Hera: a new
// drive is opened, its home-blocks header checked and offered to Artemis
// through Hera; the request waits while Hera compiles or runs a line and
// leaves her stack and flags alone; a removed drive is detached, also when
// its slot id already carries the next drive.
//
// There is no Artemis VM here, so Hera gets a test VM-EXEC (only when she has
// none) that records the request and, as Artemis's HERA-BLK-ATTACH-REQ does,
// attaches the record at the address it names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "drevalcore/blk_subsys.h"
#include "drevalcore/blkio_usb.h"
#include "drevalcore/homeblocks.h"
#include "drevalcore/vm/drive_service.h"
#include "drevalcore/vm/parity.h"
#include "fake_xhci.h"
#include "fake_xhci_pci.h"
#include "hera_boot.h"
#include "vm_session.h"

namespace {

using namespace fakexhci;

struct ArtemisStandIn {
  bool fail = false;  // the request fails as an unknown word would
  int requests = 0;
  std::string name, command;
  BlockDevice* dev = nullptr;
  int32_t attach = 99;
};
ArtemisStandIn artemis;

std::string vm_string(VM* vm, Cell addr, Cell len) {
  uint8_t* p = vm_host_ptr(vm, static_cast<uint64_t>(addr));
  return p ? std::string(reinterpret_cast<char*>(p), static_cast<size_t>(len)) : std::string("<bad address>");
}

void test_service_now(VM* vm) { usb_drive_service(vm); }

void test_vm_exec(VM* vm) {
  if (artemis.fail) return vm_set_error(vm);
  if (vm->dsp < 3) return vm_set_error(vm);
  Cell nlen = vm_pop(vm), naddr = vm_pop(vm), clen = vm_pop(vm), caddr = vm_pop(vm);
  artemis.requests++;
  artemis.name = vm_string(vm, naddr, nlen);
  artemis.command = vm_string(vm, caddr, clen);
  artemis.dev = blkdev_open_record(std::strtoull(artemis.command.c_str(), nullptr, 10));
  artemis.attach = artemis.dev ? blk_subsys_attach_device(artemis.dev) : 99;
}

VM* booted_hera() {
  static VM* hera = [] {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    ParityRecord r{};
    if (vm_boot_hera(&r) != 0) return static_cast<VM*>(nullptr);
    VM* h = vm_hera();
    if (!vm_find_word(h, "VM-EXEC", 7)) vm_register_word(h, "VM-EXEC", test_vm_exec);
    vm_register_word(h, "SERVICE-NOW", test_service_now);
    return h;
  }();
  return hera;
}

// A 2 MiB drive of 512-byte sectors whose 1 KiB blocks 4..7 hold a header.
std::unique_ptr<Storage> drive(uint32_t sectors = 4096, uint8_t version = 0, bool good_crc = true,
                               bool magic = true) {
  auto d = std::make_unique<Storage>(512, sectors);
  if (d->disk.size() < 8192) return d;
  uint8_t* h = d->disk.data() + 4096;
  if (magic) std::memcpy(h, "TOHB", 4);
  h[4] = version;
  std::memcpy(h + 8, "home of nobody", 14);
  uint64_t crc = homeblocks_header_crc(h) ^ (good_crc ? 0 : 1);
  for (int i = 0; i < 8; i++) h[HOMEBLOCKS_CRC_OFFSET + i] = static_cast<uint8_t>(crc >> (8 * i));
  return d;
}

class DriveService : public ::testing::Test {
 protected:
  VM* hera = nullptr;
  std::unique_ptr<Controller> hc;
  std::unique_ptr<Pci> pci;
  XhciController rec{};

  void SetUp() override { start(); }
  // A clean driver and service with the fake controller running.
  void start() {
    hera = booted_hera();
    ASSERT_NE(hera, nullptr);
    console_serial_init(0);
    fake::uart_clear();
    klog_set_level(LOG_INFO);
    xhci_reset_for_tests();
    blkio_usb_reset_for_tests();
    usb_drive_service_reset_for_tests();
    heartbeat_init(62500000, 100);
    artemis = ArtemisStandIn{};
    hc = std::make_unique<Controller>(Config{});
    pci = std::make_unique<Pci>(Controller::BASE);
    ASSERT_EQ(xhci_probe(&rec, 0), 0);
    ASSERT_EQ(xhci_init(&rec), 0);
  }
  void TearDown() override {
    if (artemis.dev) blk_subsys_detach_device(artemis.dev);
    xhci_reset_for_tests();
    pci.reset();
    hc.reset();
  }
  static std::string out() { return vmtest::normalise(fake::uart_output()); }
  static size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
    return n;
  }
  // Plugs a drive and polls until it is configured; its slot id.
  uint32_t plug(uint32_t port, Storage* d) {
    hc->plug(port, d);
    for (int i = 0; i < 60; i++) xhci_poll();
    uint32_t slot = rec.port_slot[port - 1];
    XhciSlot* s = xhci_slot(&rec, slot);
    EXPECT_TRUE(s && s->msc_new) << out();
    return slot;
  }
};

TEST_F(DriveService, NewDriveIsOpenedCheckedAndOfferedToArtemis) {
  struct Case {
    const char* name;
    std::unique_ptr<Storage> d;
    int32_t level;
    const char* line;
  } cases[] = {
      {"valid header", drive(), LOG_DEBUG, "xhci: USB drive recognized as a home-blocks drive"},
      {"blank drive", drive(4096, 0, true, false), LOG_DEBUG,
       "xhci: USB drive not recognized (blank or foreign media)"},
      {"version 1", drive(4096, 1), LOG_WARN, "xhci: USB drive has a home-blocks header of an unrecognized"},
      {"bad CRC", drive(4096, 0, false), LOG_WARN, "xhci: USB drive has a home-blocks header that fails its"},
      {"four blocks only", drive(8), LOG_ERROR, "xhci: USB drive signature check failed to read the device"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    start();
    klog_set_level(c.level);
    uint32_t slot = plug(1, c.d.get());
    fake::uart_clear();
    usb_drive_service(hera);

    EXPECT_NE(out().find("blkio_usb: MSC device ready\n"), std::string::npos) << out();
    EXPECT_NE(out().find(c.line), std::string::npos) << out();
    EXPECT_EQ(xhci_slot(&rec, slot)->msc_new, 0);
    // The request names the drive's own open record, which Artemis attaches.
    ASSERT_EQ(artemis.requests, 1);
    EXPECT_EQ(artemis.name, "Artemis");
    char expected[64];
    std::snprintf(expected, sizeof expected, "%llu HERA-BLK-ATTACH-REQ",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(artemis.dev)));
    EXPECT_EQ(artemis.command, expected);
    ASSERT_NE(artemis.dev, nullptr);
    EXPECT_EQ(artemis.dev->block_count, c.d->disk.size() / 1024);
    EXPECT_TRUE(usb_drive_attach_pending());

    // A second pass has nothing new to offer.
    usb_drive_service(hera);
    EXPECT_EQ(artemis.requests, 1);
  }
}

TEST_F(DriveService, DriveThatCannotBeOpenedIsNotOffered) {
  auto d = drive();
  d->tur_not_ready = 100;
  uint32_t slot = plug(1, d.get());
  usb_drive_service(hera);
  EXPECT_EQ(xhci_slot(&rec, slot)->msc_new, 0);
  EXPECT_EQ(out().find("blkio_usb: MSC device ready"), std::string::npos);
  EXPECT_EQ(artemis.requests, 0);
  EXPECT_FALSE(usb_drive_attach_pending());
}

TEST_F(DriveService, RequestWaitsWhileHeraCompilesOrRunsALine) {
  auto d1 = drive();
  auto d2 = drive();
  plug(1, d1.get());
  plug(2, d2.get());

  // A definition left open between console lines holds the requests back:
  // their strings would land in its body.
  vm_interpret(hera, "77 : SEVEN 7");
  ASSERT_EQ(hera->compile_flag, 1u);
  usb_drive_service(hera);
  EXPECT_EQ(count(out(), "blkio_usb: MSC device ready"), 2u) << out();
  EXPECT_EQ(artemis.requests, 0);
  EXPECT_TRUE(usb_drive_attach_pending());
  vm_interpret(hera, "; SEVEN . .");
  EXPECT_EQ(hera->error, 0u);
  EXPECT_NE(out().find("7 77 "), std::string::npos) << out();

  // So does a pass run from inside a line (a key wait of a running word).
  vm_interpret(hera, "SERVICE-NOW");
  EXPECT_EQ(artemis.requests, 0);
  usb_drive_service(hera);
  EXPECT_EQ(artemis.requests, 2);
}

TEST_F(DriveService, FailedRequestLeavesHerasStackAndFlagsAsTheyWere) {
  auto d = drive();
  plug(1, d.get());
  vm_interpret(hera, "41 42");
  int32_t depth = hera->dsp;
  artemis.fail = true;
  usb_drive_service(hera);
  EXPECT_EQ(hera->dsp, depth) << "a failed request left its strings behind";
  EXPECT_EQ(hera->error, 0u);
  EXPECT_EQ(hera->abort_flag, 0u);
  vm_interpret(hera, ". .");
  EXPECT_NE(out().find("42 41 "), std::string::npos) << out();
}

TEST_F(DriveService, RemovedDriveIsDetachedBeforeItsSlotTakesTheNextDrive) {
  auto first = drive(4096);
  uint32_t slot = plug(1, first.get());
  usb_drive_service(hera);
  ASSERT_EQ(artemis.attach, 0) << out();
  BlockDevice* dev = artemis.dev;
  uint32_t lbn = 0, count = 0;
  ASSERT_EQ(blk_device_range(dev, &lbn, &count), 0);
  xhci_slot(&rec, slot)->msc_attached = 1;  // Artemis's answer, as BLK-ATTACH-ACK takes it

  // The drive goes and another one takes the same slot id before the next pass.
  hc->unplug(1);
  for (int i = 0; i < 20; i++) xhci_poll();
  EXPECT_EQ(xhci_slot(&rec, slot)->msc_removed, 1);
  auto second = drive(2048);
  ASSERT_EQ(plug(1, second.get()), slot);
  artemis.dev = nullptr;
  usb_drive_service(hera);

  EXPECT_EQ(xhci_slot(&rec, slot)->msc_removed, 0);
  EXPECT_NE(out().find("blk: detaching disk"), std::string::npos) << out();
  ASSERT_EQ(artemis.dev, dev);  // the same record, now the second drive
  EXPECT_EQ(dev->block_count, 1024u);
  EXPECT_EQ(artemis.attach, 0) << out();
  ASSERT_EQ(blk_device_range(dev, &lbn, &count), 0);
}

}  // namespace
