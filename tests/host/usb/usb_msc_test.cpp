// USB bulk-only mass storage on the fake controller: attach and the block
// device geometry, the CBW bytes, CSW checks, TEST UNIT READY retries, the
// stall recovery, and operations that time out while the device still holds
// their data.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "drevalcore/usb/blkio_usb.h"
#include "fixtures/xhci_fixture.h"

namespace {

using namespace fakexhci;

class UsbMsc : public Fixture {
 protected:
  Storage* disk = nullptr;
  uint32_t slot = 0;
  BlockDevice dev{};

  void SetUp() override {
    Fixture::SetUp();
    blkio_usb_reset_for_tests();
  }
  void TearDown() override {
    delete disk;
    Fixture::TearDown();
  }
  // A configured drive on port 1.
  void plug(uint32_t sector = 512, uint32_t sectors = 4096) {
    make();
    disk = new Storage(sector, sectors);
    for (size_t i = 0; i < disk->disk.size(); i++) disk->disk[i] = static_cast<uint8_t>(i * 7 + i / 512);
    hc->plug(1, disk);
    ASSERT_EQ(start(), 0);
    pump(60);
    slot = rec.port_slot[0];
    XhciSlot* s = xhci_slot(&rec, slot);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(s->msc_new, 1);
  }
  void attach(uint32_t sector = 512, uint32_t sectors = 4096) {
    plug(sector, sectors);
    ASSERT_EQ(blkio_usb_attach(&dev, &rec, slot), 0);
  }
  std::vector<uint8_t> sectors(uint32_t first, uint32_t n) const {
    auto b = disk->disk.begin() + static_cast<size_t>(first) * disk->sector_size;
    return std::vector<uint8_t>(b, b + static_cast<size_t>(n) * disk->sector_size);
  }
  size_t commands_of(uint32_t type) const {
    return std::count_if(hc->commands.begin(), hc->commands.end(),
                         [type](const Trb& t) { return trb_type(t.control) == type; });
  }
  uint8_t last_opcode() const { return disk->cbws.back()[15]; }
};

TEST_F(UsbMsc, AttachGivesA1KiBBlockDeviceAndReadsGoThroughRead10) {
  plug();
  disk->last_lba = 2097151;  // 1 GiB of 512-byte sectors (only the start is backed)
  ASSERT_EQ(blkio_usb_attach(&dev, &rec, slot), 0);
  EXPECT_NE(out().find("blkio_usb: MSC device ready"), std::string::npos);
  EXPECT_EQ(dev.block_size, 1024u);
  EXPECT_EQ(dev.block_count, 1048576u);
  BlockDeviceInfo info{};
  ASSERT_EQ(blkdev_info(&dev, &info), 0);
  EXPECT_EQ(info.sector_size, 512u);
  EXPECT_EQ(info.total_bytes, 1048576ull * 1024);
  EXPECT_EQ(info.read_only, 0);
  ASSERT_EQ(disk->cbws.size(), 2u);  // TEST UNIT READY, READ CAPACITY(10)
  EXPECT_EQ(disk->cbws[1][15], 0x25);

  uint8_t buf[1024];
  ASSERT_EQ(blkdev_read(&dev, 5, buf), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 1024), sectors(10, 2));
  ASSERT_EQ(disk->cbws.size(), 4u);
  EXPECT_EQ(disk->cbws[2][15], 0x00);  // every operation starts with TEST UNIT READY
  const std::vector<uint8_t> read10 = {
      0x55, 0x53, 0x42, 0x43,              // "USBC"
      4,    0,    0,    0,                 // the fourth tag
      0x00, 0x04, 0,    0,                 // 1024 bytes
      0x80, 0,    10,                      // IN, LUN 0, 10-byte command
      0x28, 0,    0,    0,    0,    10,    // READ(10), LBA 10
      0,    0,    2,    0,                 // two blocks
      0,    0,    0,    0,    0,    0};
  EXPECT_EQ(disk->cbws[3], read10);
  const std::vector<uint8_t> tur = {0x55, 0x53, 0x42, 0x43, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 6, 0,
                                    0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(disk->cbws[2], tur);
  EXPECT_EQ(blkdev_read(&dev, 1048576, buf), BLKDEV_EARG);  // out of range: nothing sent
  EXPECT_EQ(disk->cbws.size(), 4u);
}

TEST_F(UsbMsc, WritesLandInTheTwoSectorsOfTheBlock) {
  attach();
  std::vector<uint8_t> data(1024);
  for (int i = 0; i < 1024; i++) data[i] = static_cast<uint8_t>(255 - i % 251);
  ASSERT_EQ(blkdev_write(&dev, 3, data.data()), 0);
  EXPECT_EQ(sectors(6, 2), data);
  EXPECT_EQ(disk->cbws.back()[12], 0x00);  // OUT
  EXPECT_EQ(last_opcode(), 0x2A);
  uint8_t back[1024];
  ASSERT_EQ(blkdev_read(&dev, 3, back), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 1024), data);
}

TEST_F(UsbMsc, SectorSizesThatDoNotDivideTheBlockAreRefused) {
  struct Case {
    uint32_t sector;
    uint32_t last_lba;
    int32_t result;
    uint32_t blocks;
  } cases[] = {{4096, 255, -2, 0},       {2048, 511, -2, 0},   {0, 100, -2, 0}, {1024, 99, 0, 100},
               {512, 199, 0, 100},       {256, 1023, 0, 256},  {1024, 0xFFFFFFFF, 0, 0xFFFFFFFF}};
  for (const Case& c : cases) {
    xhci_reset_for_tests();
    blkio_usb_reset_for_tests();
    fake::uart_clear();
    delete disk;
    plug(c.sector ? c.sector : 512, 64);
    disk->sector_size = c.sector;
    disk->last_lba = c.last_lba;
    dev = BlockDevice{};
    EXPECT_EQ(blkio_usb_attach(&dev, &rec, slot), c.result) << c.sector;
    bool refused = out().find("blkio_usb: SCSI block size doesn't divide Forth block size -- refusing") !=
                   std::string::npos;
    EXPECT_EQ(refused, c.result == -2) << c.sector;
    if (c.result == 0) {
      EXPECT_EQ(dev.block_count, c.blocks) << c.sector;
    }
  }
}

TEST_F(UsbMsc, BadStatusWrappersFailTheOperationAndTheNextOneWorks) {
  attach();
  struct Case {
    const char* name;
    void (*spoil)(Storage&);
    const char* line;
  } cases[] = {
      {"tag of an earlier CBW", [](Storage& d) { d.csw_tag_delta = -1; }, "xhci: CSW tag mismatch -- discarding"},
      {"signature", [](Storage& d) { d.csw_bad_signature = true; }, "xhci: CSW signature mismatch -- discarding"},
      {"residue beyond the transfer", [](Storage& d) { d.csw_residue = 5000; },
       "xhci: CSW residue larger than the transfer -- discarding"},
      {"residue on a passed command", [](Storage& d) { d.csw_residue = 512; },
       "xhci: CSW passed with data left over -- failing"},
  };
  uint8_t buf[1024];
  for (const Case& c : cases) {
    fake::uart_clear();
    c.spoil(*disk);
    EXPECT_EQ(blkdev_read(&dev, 1, buf), BLKDEV_EIO) << c.name;
    EXPECT_NE(out().find(c.line), std::string::npos) << c.name;
    disk->csw_tag_delta = 0;
    disk->csw_bad_signature = false;
    disk->csw_residue = 0;
    ASSERT_EQ(blkdev_read(&dev, 1, buf), 0) << c.name;
    EXPECT_EQ(std::vector<uint8_t>(buf, buf + 1024), sectors(2, 2)) << c.name;
  }
}

TEST_F(UsbMsc, TestUnitReadyIsRetriedThreeTimes) {
  attach();
  uint8_t buf[1024];
  size_t before = disk->cbws.size();
  disk->tur_not_ready = 3;
  EXPECT_EQ(blkdev_read(&dev, 0, buf), 0);
  EXPECT_EQ(disk->cbws.size() - before, 5u);  // four TEST UNIT READY, then READ(10)
  EXPECT_EQ(count("xhci: unit not ready -- retrying TEST UNIT READY"), 3u);
  disk->tur_not_ready = 4;
  EXPECT_EQ(blkdev_read(&dev, 0, buf), BLKDEV_EIO);
  EXPECT_NE(out().find("xhci: unit still not ready -- giving up"), std::string::npos);
}

TEST_F(UsbMsc, StallRecoveryRepeatsTheStalledStageAndCountsPerOperation) {
  attach();
  uint8_t buf[1024];
  // First stall of an operation: Reset Endpoint, Set TR Dequeue, one clear,
  // then the READ(10) CBW again (TEST UNIT READY is not repeated).
  size_t before = disk->cbws.size();
  disk->stall_cbw_op = 0x28;
  disk->stall_cbw_op_count = 1;
  ASSERT_EQ(blkdev_read(&dev, 4, buf), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 1024), sectors(8, 2));
  ASSERT_EQ(disk->cbws.size() - before, 2u);
  EXPECT_EQ(disk->cbws[before][15], 0x00);
  EXPECT_EQ(disk->cbws[before + 1][15], 0x28);
  EXPECT_EQ(commands_of(TRB_RESET_ENDPOINT), 1u);
  EXPECT_EQ(commands_of(TRB_SET_TR_DEQUEUE), 1u);
  EXPECT_EQ(disk->clear_halts, 1u);
  EXPECT_EQ(disk->bot_resets, 0u);

  // A stall in the next operation takes the same first path again.
  disk->stall_data = 1;
  ASSERT_EQ(blkdev_read(&dev, 6, buf), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 1024), sectors(12, 2));
  EXPECT_EQ(commands_of(TRB_RESET_ENDPOINT), 2u);
  EXPECT_EQ(disk->bot_resets, 0u);

  // Two stalls in one operation: the second adds the BOT reset and clears
  // both endpoints.
  disk->stall_cbw_op = 0x28;
  disk->stall_cbw_op_count = 2;
  ASSERT_EQ(blkdev_read(&dev, 7, buf), 0);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 1024), sectors(14, 2));
  EXPECT_EQ(disk->bot_resets, 1u);
  EXPECT_EQ(disk->clear_halts, 2u + 1 + 2);
  EXPECT_EQ(commands_of(TRB_RESET_ENDPOINT), 4u);

  // A third one ends the operation; the drive still works afterwards.
  disk->stall_cbw_op_count = 3;
  EXPECT_EQ(blkdev_read(&dev, 7, buf), BLKDEV_EIO);
  EXPECT_NE(out().find("xhci: stall recovery exhausted -- failing command cleanly"), std::string::npos);
  disk->stall_cbw_op_count = 0;
  ASSERT_EQ(blkdev_read(&dev, 7, buf), 0);
  EXPECT_EQ(rec.cmd_state, XHCI_CMD_IDLE);
}

TEST_F(UsbMsc, WaitOfAnEndedOperationDoesNotPoll) {
  attach();
  uint32_t writes = hc->erdp_writes;
  EXPECT_EQ(xhci_msc_wait(&rec, 5), USB_MSC_PASS);
  EXPECT_EQ(hc->erdp_writes, writes);
  EXPECT_EQ(xhci_msc_wait(nullptr, 5), USB_MSC_FAIL);
  EXPECT_EQ(xhci_msc_read(&rec, slot, 0, 3, 512), -1);  // more than the bounce buffer
  EXPECT_EQ(xhci_msc_read(&rec, 0, 0, 1, 512), -1);
}

// A write whose data stage hangs times out; the next write puts other data
// in its buffer; when the device finally takes the first write's data, that
// data is still the first write's and lands where the first write said.
TEST_F(UsbMsc, LateDataOfATimedOutWriteIsNeverTheNextOperations) {
  attach();
  std::vector<uint8_t> a(1024, 0xAA), b(1024, 0xBB);
  std::vector<uint8_t> block9 = sectors(18, 2);
  disk->hold = true;
  EXPECT_EQ(blkdev_write(&dev, 4, a.data()), BLKDEV_EIO);
  EXPECT_NE(out().find("xhci: USB storage operation timed out -- abandoned"), std::string::npos);
  EXPECT_EQ(rec.scsi_op, 0u);
  EXPECT_EQ(rec.bot_abandoned, 1u);
  EXPECT_EQ(blkdev_write(&dev, 9, b.data()), BLKDEV_EIO);  // queued behind the first on the device
  disk->hold = false;
  hc->service();
  pump(20);
  EXPECT_EQ(sectors(8, 2), a);
  EXPECT_EQ(sectors(18, 2), block9);
  EXPECT_EQ(rec.scsi_op, 0u);
}

// A read whose data arrives after its wait ran out: the data goes to the
// retired buffer and its completion is not taken for the next operation's.
TEST_F(UsbMsc, LateCompletionOfATimedOutReadIsStale) {
  attach();
  uint8_t buf[1024];
  disk->hold = true;
  EXPECT_EQ(blkdev_read(&dev, 2, buf), BLKDEV_EIO);
  ASSERT_EQ(xhci_msc_read(&rec, slot, 0, 2, 512), 0);  // the next operation, in fresh buffers
  uint8_t* fresh = rec.bot->bounce;
  std::vector<uint8_t> untouched(fresh, fresh + 1024);
  fake::uart_clear();
  disk->hold = false;
  hc->service();
  pump(20);
  EXPECT_NE(out().find("xhci: stale transfer event -- ignored"), std::string::npos);
  EXPECT_EQ(std::vector<uint8_t>(fresh, fresh + 1024), untouched);
  EXPECT_EQ(rec.scsi_op, USB_SCSI_TEST_UNIT_READY);  // still waiting for its own CBW
}

TEST_F(UsbMsc, AbandonedBuffersAreBounded) {
  attach();
  for (uint32_t i = 0; i < XHCI_BOT_MAX_ABANDONED; i++) {
    ASSERT_NE(xhci_msc_bounce(&rec), nullptr);
    rec.scsi_op = USB_SCSI_READ10;  // as if the wait had run out mid-transfer
    xhci_msc_abandon(&rec);
  }
  EXPECT_EQ(xhci_msc_bounce(&rec), nullptr);
  EXPECT_NE(out().find("xhci: too many abandoned USB transfers -- storage stopped"), std::string::npos);
  uint8_t buf[1024];
  EXPECT_EQ(blkdev_read(&dev, 0, buf), BLKDEV_EIO);
}

TEST_F(UsbMsc, DriveWithoutBothBulkEndpointsDoesNotAttach) {
  make();
  disk = new Storage();
  disk->config_desc = config_set({interface_desc(0, 8, 6, 0x50, 1), endpoint_desc(0x81, 2, 512, 0)});
  hc->plug(1, disk);
  ASSERT_EQ(start(), 0);
  pump(60);
  slot = rec.port_slot[0];
  ASSERT_EQ(xhci_slot(&rec, slot)->msc_new, 1);
  EXPECT_EQ(blkio_usb_attach(&dev, &rec, slot), -1);
  EXPECT_EQ(blkio_usb_attach(nullptr, &rec, slot), -1);
  EXPECT_EQ(blkio_usb_priv_for_slot(&rec, 0), nullptr);
  EXPECT_EQ(blkio_usb_priv_for_slot(&rec, 9), nullptr);
  EXPECT_NE(blkio_usb_priv_for_slot(&rec, 8), nullptr);
}

}  // namespace
