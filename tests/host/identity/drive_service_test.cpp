// The USB drive attach service over the fake xHCI controller with a booted
// Hera and a born Artemis: a new drive is opened, its home-blocks header
// checked and offered to Artemis through Hera; Artemis attaches it and answers
// Hera through kernel-Zedaru, and Hera's BLK-ATTACH-ACK completes the attach.
// The request waits while Hera compiles or runs a line and leaves her stack
// and flags alone; forged replies attach nothing; a removed drive is
// detached, also when its slot id already carries the next drive.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/usb/blkio_usb.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "drevalcore/vm/identity/drive_service.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/zedaru/kernel_zedaru_channels.h"
#include "drevalcore/vm/zedaru/kernel_zedaru_hold.h"
#include "drevalcore/vm/context/parity.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "fakes/fake_xhci.h"
#include "fakes/fake_xhci_pci.h"
#include "hera/hera_boot.h"
#include "engine/stadium.h"
#include "fixtures/fleet_boot.h"
#include "fixtures/vm_session.h"

namespace {

using namespace fakexhci;

constexpr const char ATTACHED[] = "Kernel-Zedaru BLK-ATTACH-EVENT (real, Stage C): ledger held=";

void test_service_now(VM* vm) { usb_drive_service(vm); }

// Hera booted as the start-up boots her, over the fleet's tables.
VM* booted_hera() {
  static VM* hera = [] {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    VM* h = fleettest::boot_hera();
    if (!h) return static_cast<VM*>(nullptr);
    vm_register_word(h, "SERVICE-NOW", test_service_now);
    return h;
  }();
  return hera;
}

bool artemis_live(VmRecord* rec) {
  return capsule_vm_lookup_name("Artemis", rec) == 0 && rec->state == VM_STATE_LIVE && rec->vm;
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
  VM* artemis = nullptr;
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
    VmRecord a;
    if (!artemis_live(&a)) vm_interpret(hera, "S\" Artemis\" BIRTH");
    ASSERT_TRUE(artemis_live(&a)) << out();
    artemis = a.vm;
    // Nothing here runs Artemis's context, which would take the log records
    // every VM sends her: they would stay held from test to test and fill the
    // kernel-Zedaru slots, until her attach answer found none free.
    for (uint32_t i = 0; i < KH_SLOT_COUNT && kh_queued_count(artemis->identity) > 0; i++) kh_deliver(artemis);
    ASSERT_EQ(kh_queued_count(artemis->identity), 0);
    hc = std::make_unique<Controller>(Config{});
    pci = std::make_unique<Pci>(Controller::BASE);
    ASSERT_EQ(xhci_probe(&rec, 0), 0);
    ASSERT_EQ(xhci_init(&rec), 0);
  }
  void TearDown() override {
    // Every device in this process's chain is a test drive: detach newest first.
    while (BlkDeviceEntry* e = blk_state()->chain) {
      while (e->next) e = e->next;
      if (blk_subsys_detach_device(e->device) != 0) break;
    }
    hera->error = 0;
    xhci_reset_for_tests();
    pci.reset();
    hc.reset();
  }
  static std::string out() { return vmtest::normalise(fake::uart_output()); }
  static size_t count_of(const std::string& text, const std::string& piece) { return count(text, piece); }
  static size_t count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) n++;
    return n;
  }
  // The block-device range of the drive record the service attached last.
  static bool attached_range(uint32_t* lbn, uint32_t* n) {
    BlockDevice* dev = usb_attached_drive();
    return dev && blk_device_range(dev, lbn, n) == 0;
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

TEST_F(DriveService, NewDriveIsCheckedAndAttachedThroughArtemis) {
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
    // Artemis attached the drive's own record and Hera took the answer.
    EXPECT_EQ(count(out(), ATTACHED), 1u) << out();
    EXPECT_EQ(xhci_slot(&rec, slot)->msc_attached, 1);
    EXPECT_FALSE(usb_drive_attach_pending());
    ASSERT_NE(usb_attached_drive(), nullptr);
    EXPECT_EQ(usb_attached_drive()->block_count, c.d->disk.size() / 1024);
    uint32_t lbn = 0, n = 0;
    EXPECT_TRUE(attached_range(&lbn, &n));
    EXPECT_EQ(hera->error, 0u);
    EXPECT_EQ(hera->dsp, -1) << "the handshake left cells on Hera's stack";

    // A second pass has nothing new to offer.
    fake::uart_clear();
    usb_drive_service(hera);
    EXPECT_EQ(count(out(), ATTACHED), 0u) << out();
  }
}

TEST_F(DriveService, BlankDriveWithAnArtemisSuperblockIsArtemisOwnDisk) {
  // A blank drive (no home-blocks header) that carries a valid superblock on
  // its page (pages - 65).
  auto d = drive(4096, 0, true, false);
  ArtemisSuperblock sb{};
  sb.magic = ARTEMIS_SB_MAGIC;
  std::memcpy(sb.volume_id, "volume of a test", 16);
  sb.const_32 = 1;
  sb.crc = crc64(&sb, ARTEMIS_SB_CRC_SPAN);
  uint64_t pages = d->disk.size() / 4096;
  std::memcpy(d->disk.data() + (pages - ARTEMIS_SB_PAGES_FROM_END) * 4096, &sb, sizeof sb);
  plug(1, d.get());
  klog_set_level(LOG_DEBUG);
  usb_drive_service(hera);
  EXPECT_NE(out().find("xhci: USB drive not recognized (blank or foreign media)"), std::string::npos) << out();
  EXPECT_NE(out().find("xhci: USB drive recognized as Artemis's own disk"), std::string::npos) << out();
  EXPECT_NE(out().find("xhci: Artemis's own disk attached via USB-MSC"), std::string::npos) << out();
  ASSERT_NE(usb_own_disk_drive(), nullptr);
  EXPECT_EQ(usb_own_disk_drive(), usb_attached_drive());
  EXPECT_EQ(usb_home_drive(), nullptr);

  // A blank drive without one is attached for general use only.
  TearDown();
  start();
  auto plain = drive(4096, 0, true, false);
  plug(1, plain.get());
  klog_set_level(LOG_DEBUG);
  usb_drive_service(hera);
  EXPECT_NE(usb_attached_drive(), nullptr) << out();
  EXPECT_EQ(usb_own_disk_drive(), nullptr);
  EXPECT_EQ(out().find("Artemis's own disk"), std::string::npos) << out();
}

TEST_F(DriveService, ArtemisRefusalIsLoggedAndLeavesTheDriveUnattached) {
  auto d = drive();
  uint32_t slot = plug(1, d.get());
  vm_interpret(hera, ": HOLD");  // keeps the request back, so only our answer comes
  usb_drive_service(hera);
  vm_interpret(hera, ";");
  ASSERT_TRUE(usb_drive_attach_pending());
  char line[64];
  std::snprintf(line, sizeof line, "%llu 0 KH-BLK-ATTACH-SEND .",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(usb_drive_record_for_tests(0, slot))));
  fake::uart_clear();
  vm_interpret(artemis, line);
  EXPECT_NE(out().find("1 "), std::string::npos) << "the reply was not sent: " << out();
  kh_deliver(hera);
  EXPECT_NE(out().find("xhci: USB MSC block-subsystem attach failed"), std::string::npos) << out();
  EXPECT_EQ(out().find(ATTACHED), std::string::npos) << out();
  EXPECT_EQ(xhci_slot(&rec, slot)->msc_attached, 0);
  EXPECT_EQ(usb_attached_drive(), nullptr);
  EXPECT_FALSE(usb_drive_attach_pending());
}

TEST_F(DriveService, RepliesAreOnlyTakenFromArtemisForPendingDrives) {
  auto d = drive();
  uint32_t slot = plug(1, d.get());
  // Hold the request back with an open definition, so the drive stays pending.
  vm_interpret(hera, ": HOLD");
  usb_drive_service(hera);
  vm_interpret(hera, ";");
  ASSERT_TRUE(usb_drive_attach_pending());

  struct Case {
    VM* vm;
    std::string line, text;
  } cases[] = {
      {hera, "1 1 KH-BLK-ATTACH-SEND", "KH-BLK-ATTACH-SEND: refused -- only Artemis replies to a storage attach"},
      {hera, "KH-BLK-ATTACH-SEND", "KH-BLK-ATTACH-SEND: expects dev-addr ok? -- nothing on the stack"},
      {artemis, "1 1 BLK-ATTACH-ACK", "BLK-ATTACH-ACK: refused -- Hera's own, from Artemis's reply"},
      {hera, "BLK-ATTACH-ACK", "BLK-ATTACH-ACK: stack underflow"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    fake::uart_clear();
    vm_interpret(c.vm, c.line.c_str());
    EXPECT_EQ(c.vm->error, 1u);
    EXPECT_NE(out().find(c.text), std::string::npos) << out();
    c.vm->error = 0;
    c.vm->dsp = -1;
  }
  // A reply naming no drive record of the service does nothing.
  fake::uart_clear();
  vm_interpret(hera, "12345 1 BLK-ATTACH-ACK");
  EXPECT_EQ(hera->error, 0u);
  EXPECT_EQ(out().find(ATTACHED), std::string::npos) << out();
  EXPECT_TRUE(usb_drive_attach_pending());
  EXPECT_EQ(xhci_slot(&rec, slot)->msc_attached, 0);

  // The held request goes out on the next pass and completes.
  fake::uart_clear();
  usb_drive_service(hera);
  EXPECT_EQ(count(out(), ATTACHED), 1u) << out();
  EXPECT_EQ(xhci_slot(&rec, slot)->msc_attached, 1);
  // A second, stale answer for the same drive changes nothing.
  char stale[64];
  std::snprintf(stale, sizeof stale, "%llu 1 BLK-ATTACH-ACK",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(usb_attached_drive())));
  fake::uart_clear();
  vm_interpret(hera, stale);
  EXPECT_EQ(out().find(ATTACHED), std::string::npos) << out();
}

TEST_F(DriveService, DriveThatCannotBeOpenedIsNotOffered) {
  auto d = drive();
  d->tur_not_ready = 100;
  uint32_t slot = plug(1, d.get());
  usb_drive_service(hera);
  EXPECT_EQ(xhci_slot(&rec, slot)->msc_new, 0);
  EXPECT_EQ(out().find("blkio_usb: MSC device ready"), std::string::npos);
  EXPECT_EQ(out().find(ATTACHED), std::string::npos);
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
  EXPECT_EQ(count(out(), ATTACHED), 0u) << out();
  EXPECT_TRUE(usb_drive_attach_pending());
  vm_interpret(hera, "; SEVEN . .");
  EXPECT_EQ(hera->error, 0u);
  EXPECT_NE(out().find("7 77 "), std::string::npos) << out();

  // So does a pass run from inside a line (a key wait of a running word).
  vm_interpret(hera, "SERVICE-NOW");
  EXPECT_EQ(count(out(), ATTACHED), 0u) << out();
  EXPECT_TRUE(usb_drive_attach_pending());
  // Both requests go out on the next pass; each answer is delivered in its turn.
  for (int pass = 0; pass < 3 && usb_drive_attach_pending(); pass++) usb_drive_service(hera);
  EXPECT_EQ(count(out(), ATTACHED), 2u) << out();
  EXPECT_FALSE(usb_drive_attach_pending());
}

TEST_F(DriveService, FailedRequestLeavesHerasStackAndFlagsAsTheyWere) {
  auto d = drive();
  plug(1, d.get());
  vm_interpret(hera, "S\" Artemis\" KILL");
  vm_interpret(hera, "41 42");
  int32_t depth = hera->dsp;
  fake::uart_clear();
  usb_drive_service(hera);
  EXPECT_NE(out().find("VM-EXEC: VM not found: Artemis"), std::string::npos) << out();
  EXPECT_EQ(hera->dsp, depth) << "a failed request left its strings behind";
  EXPECT_EQ(hera->error, 0u);
  EXPECT_EQ(hera->abort_flag, 0u);
  EXPECT_TRUE(usb_drive_attach_pending());  // no answer came
  vm_interpret(hera, ". .");
  EXPECT_NE(out().find("42 41 "), std::string::npos) << out();
}

TEST_F(DriveService, RemovedDriveIsDetachedBeforeItsSlotTakesTheNextDrive) {
  auto first = drive(4096);
  uint32_t slot = plug(1, first.get());
  usb_drive_service(hera);
  BlockDevice* dev = usb_attached_drive();
  ASSERT_NE(dev, nullptr) << out();
  uint32_t lbn = 0, count = 0;
  ASSERT_EQ(blk_device_range(dev, &lbn, &count), 0);

  // The drive goes and another one takes the same slot id before the next pass.
  hc->unplug(1);
  for (int i = 0; i < 20; i++) xhci_poll();
  EXPECT_EQ(xhci_slot(&rec, slot)->msc_removed, 1);
  auto second = drive(2048);
  ASSERT_EQ(plug(1, second.get()), slot);
  fake::uart_clear();
  usb_drive_service(hera);

  EXPECT_EQ(xhci_slot(&rec, slot)->msc_removed, 0);
  EXPECT_NE(out().find("blk: detaching disk"), std::string::npos) << out();
  EXPECT_EQ(count_of(out(), ATTACHED), 1u) << out();
  ASSERT_EQ(usb_attached_drive(), dev);  // the same record, now the second drive
  EXPECT_EQ(dev->block_count, 1024u);
  ASSERT_EQ(blk_device_range(dev, &lbn, &count), 0);
}

}  // namespace
