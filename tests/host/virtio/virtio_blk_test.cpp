// Virtio-blk over fake PCI: bring-up (status sequence, features, queue sizes,
// capacity), 1 KiB blocks through a fake disk that serves the rings from a host
// buffer, device errors as -3, and the 5-second limit that takes a silent disk
// out of service without hanging.
#include "drevalcore/virtio/virtio_blk.h"

#include <gtest/gtest.h>

#include <vector>

#include "drevalcore/block/blockdev.h"
#include "drevalcore/console/console.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/virtio/virtio.h"
#include "fakes/fake_pci.h"

namespace {

using fakepci::VirtioDevice;

// A virtio disk: serves each request from `disk` when the driver notifies,
// later (after `delay_steps` poll rounds) or never.
struct FakeDisk {
  VirtioDevice dev;
  std::vector<uint8_t> disk;
  // Any nonzero value also keeps serve() from moving data, as on a failed transfer.
  uint8_t status_reply = 0;  // written into the status byte
  bool write_status = true;
  bool answer = true;
  int delay_steps = 0;  // poll rounds before the answer
  // Above 0 an answer is due; -1 and 0 both mean idle, so step() serves a delayed request once.
  int pending_steps = -1;
  std::vector<VirtioBlkReqHeader> requests;
  std::vector<std::string> chain_faults;

  FakeDisk(fakepci::Ecam& ecam, uint8_t slot, uint64_t sectors, VirtioDevice::Options o = {},
           uint16_t id = VIRTIO_BLK_DEVICE_ID)
      : dev(ecam, slot, id, o), disk(sectors * 512) {
    // The virtio-blk configuration starts with the capacity, a 64-bit count of 512-byte sectors.
    std::memcpy(dev.devcfg.data(), &sectors, 8);
    // The i * 7 part repeats every 256 bytes, so i / 1024 is what tells neighbouring blocks apart:
    // block 0 starts with 0, block 1 with 1. The pattern comes round again after 256 blocks.
    for (size_t i = 0; i < disk.size(); i++) disk[i] = static_cast<uint8_t>(i * 7 + i / 1024);
    dev.on_notify = [this] {
      if (!answer) return;
      if (delay_steps > 0)
        pending_steps = delay_steps;
      else
        serve();
    };
  }

  // One poll round of the driver.
  void step() {
    if (pending_steps > 0 && --pending_steps == 0) serve();
  }

  // Recorded rather than asserted here, so tests check chain_faults themselves. After a fault
  // serve() returns without push_used, and the driver sees a request that never completes.
  void fault(const std::string& what) { chain_faults.push_back(what); }

  void serve() {
    uint16_t head;
    while (dev.pop_avail(&head)) {
      // The size the driver programmed, not the one offered, bounds the next indexes followed
      // below.
      uint16_t qs = dev.queue_size;
      VirtqDesc d0 = dev.desc_at(head);
      // A request is a chain of three descriptors: a 16-byte header, the data, and one status byte
      // that the device writes.
      if (d0.len != 16 || !(d0.flags & VIRTQ_DESC_F_NEXT) || d0.next >= qs) return fault("header descriptor");
      VirtqDesc d1 = dev.desc_at(d0.next);
      if (!(d1.flags & VIRTQ_DESC_F_NEXT) || d1.next >= qs) return fault("data descriptor");
      VirtqDesc d2 = dev.desc_at(d1.next);
      // Comparing the whole flags value also rejects a NEXT bit, so the chain has to end here.
      if (d2.len != 1 || d2.flags != VIRTQ_DESC_F_WRITE) return fault("status descriptor");
      VirtioBlkReqHeader h = *dev.buffer<VirtioBlkReqHeader>(d0);
      requests.push_back(h);
      bool is_read = h.type == VIRTIO_BLK_T_IN;
      // Direction is seen from the device: for a read it writes the data buffer, so the WRITE flag
      // must be set, and for a write it must be clear.
      if (is_read != ((d1.flags & VIRTQ_DESC_F_WRITE) != 0)) return fault("data direction");
      uint64_t at = h.sector * 512;
      if (at + d1.len <= disk.size() && status_reply == 0) {
        if (is_read)
          std::memcpy(dev.buffer<uint8_t>(d1), &disk[at], d1.len);
        else
          std::memcpy(&disk[at], dev.buffer<uint8_t>(d1), d1.len);
      }
      // When this is skipped, the byte keeps what the driver put there, so a driver that had not
      // preset a non-OK value could take silence for success.
      if (write_status) *dev.buffer<uint8_t>(d2) = status_reply;
      // The used length counts bytes the device wrote: 1024 + 1 for a block read, just the status
      // byte for a write.
      dev.push_used(head, is_read ? d1.len + 1 : 1);
    }
  }
};

// The poll hook is a plain function without a context argument, so the disk and the clock step
// reach it through globals.
FakeDisk* current_disk = nullptr;
uint64_t clock_step_ticks = 0;  // counter ticks added per poll round
void poll_hook() {
  // Time moves before the disk does, so an answer in round n arrives with n steps already on the
  // clock.
  if (clock_step_ticks) fake::advance_counter(clock_step_ticks);
  if (current_disk) current_disk->step();
}

class VirtioBlk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakepci::test_heap());
    console_serial_init(0);
    pci_reset_for_tests();
    // At 62.5 MHz one tick is 16 ns and 62500000 ticks are one second, the unit the timeout tests
    // count in.
    fake::set_counter(1000, 62500000);
    timer_init(nullptr);
    fake::uart_clear();
    fakepci::attach(acpi, ecam);
    clock_step_ticks = 0;
    current_disk = nullptr;
    virtio_set_poll_hook(poll_hook);
  }
  void TearDown() override {
    // This runs before the fixture's members are destroyed, so the hook cannot step a disk that is
    // gone.
    virtio_set_poll_hook(nullptr);
    current_disk = nullptr;
  }
  FakeDisk& disk(uint64_t sectors, VirtioDevice::Options o = {}, uint16_t id = VIRTIO_BLK_DEVICE_ID) {
    // The pointer is cleared before the disk it names is freed, and the old disk leaves slot 3
    // before the new one is built there.
    current_disk = nullptr;
    fd.reset();
    fd = std::make_unique<FakeDisk>(ecam, 3, sectors, o, id);
    current_disk = fd.get();
    return *fd;
  }
  // Device 3 must match the slot used in disk(), since virtio_blk_init is given this location
  // instead of searching for it.
  static PciFunction fn(uint16_t id = VIRTIO_BLK_DEVICE_ID) { return PciFunction{0, 3, 0, VIRTIO_VENDOR, id}; }

  fakepci::Acpi acpi;
  fakepci::Ecam ecam;
  std::unique_ptr<FakeDisk> fd;
  // Several tests pass this zeroed and unopened and still read blocks: the op functions work from
  // the state virtio_blk_init left behind, not from fields of the device.
  BlockDevice bd{};
};

TEST_F(VirtioBlk, BringUpFollowsTheStatusSequence) {
  FakeDisk& d = disk(4096);
  PciFunction f = fn();
  ASSERT_EQ(virtio_blk_init(&f), 0);
  EXPECT_EQ(d.dev.statuses, (std::vector<uint8_t>{0, 1, 3, 11, 15}));
  // Features are exchanged in 32-bit words, so bit 32 is bit 0 of word 1.
  EXPECT_EQ(d.dev.driver_features[1], 1u);  // VERSION_1 (bit 32) only
  EXPECT_EQ(d.dev.driver_features[0], 0u);
  EXPECT_EQ(d.dev.queue_size, 4);  // min(128, 4)
  EXPECT_EQ(d.dev.queue_enable, 1);
  // 0xFFFF is virtio's "no vector" value: neither configuration changes nor the queue raise an
  // MSI-X interrupt.
  EXPECT_EQ(d.dev.msix_config, 0xFFFF);
  EXPECT_EQ(d.dev.queue_msix, 0xFFFF);
  EXPECT_NE(d.dev.desc, 0u);
  EXPECT_EQ(d.dev.desc % 64, 0u);
  // The low three command bits are I/O space, memory space and bus mastering; without the last the
  // device could not reach the rings.
  EXPECT_EQ(d.dev.fn->command() & 0x7, 0x7);
  EXPECT_EQ(virtio_blk_capacity(), 4096u);
}

TEST_F(VirtioBlk, QueueSizes) {
  struct Case {
    uint16_t reported;
    int32_t result;
    // The smaller of the reported size and 4, or 0 where bring-up is refused. 40000 is refused
    // because virtio queues end at 32768 entries.
    uint16_t used;
  };
  // A request takes three descriptors, so a queue below 3 entries is refused.
  const Case cases[] = {{0, -2, 0}, {1, -2, 0},  {2, -2, 0},    {3, 0, 3},
                        {4, 0, 4},  {256, 0, 4}, {32768, 0, 4}, {40000, -2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reported);
    fake::uart_clear();
    VirtioDevice::Options o;
    o.queue_max = c.reported;
    FakeDisk& d = disk(64, o);
    PciFunction f = fn();
    EXPECT_EQ(virtio_blk_init(&f), c.result);
    EXPECT_EQ(fakepci::printed("virtio-blk: bad queue size"), c.result != 0);
    if (c.result != 0) continue;
    EXPECT_EQ(d.dev.queue_size, c.used);
    // Requests keep working across the ring's wrap.
    uint8_t buf[1024];
    // With 4 entries this makes 9 requests, passing the end of the ring twice; i % 32 stays within
    // the 32 blocks that 64 sectors hold.
    for (int i = 0; i < 2 * c.used + 1; i++) ASSERT_EQ(virtio_blk_op_read(&bd, i % 32, buf), 0);
    EXPECT_TRUE(d.chain_faults.empty());
  }
}

TEST_F(VirtioBlk, BlocksRoundTripThroughTheDisk) {
  // 200 sectors are 100 blocks, so block 99 is the last one and block 100 the first to be refused.
  FakeDisk& d = disk(200);
  PciFunction f = fn();
  ASSERT_EQ(virtio_blk_init(&f), 0);
  uint8_t buf[1024];
  ASSERT_EQ(virtio_blk_op_read(&bd, 7, buf), 0);
  EXPECT_EQ(0, std::memcmp(buf, &d.disk[7 * 1024], 1024));
  ASSERT_EQ(d.requests.size(), 1u);
  EXPECT_EQ(d.requests[0].type, VIRTIO_BLK_T_IN);
  EXPECT_EQ(d.requests[0].sector, 14u);  // block n = sectors 2n, 2n + 1

  uint8_t out[1024];
  // Differs from the disk's own pattern, so the comparison after the write cannot pass on old
  // contents.
  for (int i = 0; i < 1024; i++) out[i] = static_cast<uint8_t>(0xA5 ^ i);
  ASSERT_EQ(virtio_blk_op_write(&bd, 99, out), 0);
  EXPECT_EQ(d.requests.back().type, VIRTIO_BLK_T_OUT);
  EXPECT_EQ(d.requests.back().sector, 198u);
  EXPECT_EQ(0, std::memcmp(&d.disk[99 * 1024], out, 1024));
  ASSERT_EQ(virtio_blk_op_read(&bd, 99, buf), 0);
  EXPECT_EQ(0, std::memcmp(buf, out, 1024));
  EXPECT_TRUE(d.chain_faults.empty());
  EXPECT_EQ(virtio_blk_op_flush(&bd), 0);

  // Out of range, null device or buffer: refused before any request.
  size_t before = d.requests.size();
  EXPECT_EQ(virtio_blk_op_read(&bd, 100, buf), -1);
  EXPECT_EQ(virtio_blk_op_write(&bd, 100, buf), -1);
  EXPECT_EQ(virtio_blk_op_read(nullptr, 0, buf), -1);
  EXPECT_EQ(virtio_blk_op_read(&bd, 0, nullptr), -1);
  EXPECT_EQ(virtio_blk_op_write(&bd, 0, nullptr), -1);
  EXPECT_EQ(d.requests.size(), before);
}

TEST_F(VirtioBlk, ProbeOpensTheBlockDevice) {
  FakeDisk& d = disk(2001);
  ASSERT_EQ(virtio_blk_probe(&bd), 0);
  EXPECT_TRUE(fakepci::printed("virtio-blk: found device"));
  EXPECT_EQ(bd.open, 1);
  EXPECT_EQ(bd.ops, &virtio_blk_ops);
  EXPECT_NE(bd.priv, nullptr);
  EXPECT_EQ(bd.block_size, 1024u);
  EXPECT_EQ(bd.block_count, 1000u);
  uint8_t buf[1024];
  ASSERT_EQ(blkdev_read(&bd, 999, buf), 0);
  EXPECT_EQ(0, std::memcmp(buf, &d.disk[999 * 1024], 1024));
  EXPECT_EQ(blkdev_read(&bd, 1000, buf), -1);

  // Total bytes follow the sectors; the odd sector is not a block.
  BlockDeviceInfo info{};
  ASSERT_EQ(virtio_blk_op_info(&bd, &info), 0);
  EXPECT_EQ(info.block_size, 1024u);
  EXPECT_EQ(info.block_count, 1000u);
  EXPECT_EQ(info.sector_size, 512u);
  // The total is 1024512 bytes, 512 more than block_count times block_size, so neither figure can
  // be derived from the other.
  EXPECT_EQ(info.total_bytes, 2001u * 512);
  EXPECT_EQ(info.read_only, 0);
  EXPECT_EQ(virtio_blk_op_info(&bd, nullptr), -1);
  EXPECT_EQ(virtio_blk_op_info(nullptr, &info), -1);
}

TEST_F(VirtioBlk, TransitionalDeviceAndDefaultCapacity) {
  VirtioDevice::Options o;
  // Without the device configuration the 8 sectors given below cannot be read, and the driver
  // assumes 61440 sectors (30 MiB, 30720 blocks).
  o.devcfg_cap = false;
  disk(8, o, VIRTIO_BLK_TRANSITIONAL_ID);
  ASSERT_EQ(virtio_blk_probe(&bd), 0);
  EXPECT_EQ(virtio_blk_capacity(), 61440u);
  EXPECT_EQ(bd.block_count, 30720u);
  uint8_t buf[1024];
  size_t before = fd->requests.size();
  EXPECT_EQ(virtio_blk_op_read(&bd, 30720, buf), -1);
  EXPECT_EQ(fd->requests.size(), before);
}

TEST_F(VirtioBlk, ProbeFailures) {
  EXPECT_EQ(virtio_blk_probe(nullptr), -1);
  // Nothing is attached yet, which gives -1; a device that is found but fails its bring-up gives
  // -2 below.
  EXPECT_EQ(virtio_blk_probe(&bd), -1);
  EXPECT_TRUE(fakepci::printed("virtio-blk: no device on PCI bus 0"));

  struct Case {
    const char* line;
    VirtioDevice::Options o;
  };
  VirtioDevice::Options no_notify, refuse;
  no_notify.notify_cap = false;
  refuse.accept_features = false;
  for (const Case& c :
       {Case{"virtio-blk: cap walk failed", no_notify}, Case{"virtio-blk: FEATURES_OK rejected", refuse}}) {
    SCOPED_TRACE(c.line);
    fake::uart_clear();
    FakeDisk& d = disk(64, c.o);
    BlockDevice fresh{};
    EXPECT_EQ(virtio_blk_probe(&fresh), -2);
    EXPECT_TRUE(fakepci::printed(c.line));
    EXPECT_EQ(fresh.open, 0);
    EXPECT_NE(d.dev.status() & VIRTIO_STATUS_DRIVER_OK, VIRTIO_STATUS_DRIVER_OK);
    uint8_t buf[1024];
    EXPECT_EQ(virtio_blk_op_read(&fresh, 0, buf), -1);  // no blocks without a bring-up
  }
  // fd still holds the disk of the last case, the one that rejected the features; the driver must
  // end by telling it that it gave up.
  EXPECT_EQ(fd->dev.statuses.back(), VIRTIO_STATUS_FAILED);
}

TEST_F(VirtioBlk, DeviceErrorsAreIoErrorsNeverData) {
  FakeDisk& d = disk(64);
  PciFunction f = fn();
  ASSERT_EQ(virtio_blk_init(&f), 0);
  uint8_t buf[1024];
  struct Case {
    uint8_t status;
    bool written;
  };
  // IOERR, UNSUPP, an unknown value, and a status byte the device never wrote.
  for (Case c : {Case{1, true}, Case{2, true}, Case{0x7F, true}, Case{0, false}}) {
    SCOPED_TRACE(int{c.status});
    d.status_reply = c.status;
    d.write_status = c.written;
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(virtio_blk_op_read(&bd, 3, buf), -3);
    // In the last case the fake does deliver the data and merely leaves out the status, so an
    // untouched buffer shows that the driver receives into memory of its own and copies out after
    // checking the status.
    for (uint8_t b : buf) ASSERT_EQ(b, 0xEE) << "the caller's buffer is left alone";
    EXPECT_EQ(virtio_blk_op_write(&bd, 3, buf), -3);
  }
  // The disk stays in service.
  d.status_reply = 0;
  d.write_status = true;
  EXPECT_EQ(virtio_blk_out_of_service(), 0u);
  EXPECT_EQ(virtio_blk_op_read(&bd, 3, buf), 0);
  // Compared with the disk as it is now: the write whose status was left out did store its 0xEE
  // bytes in this block.
  EXPECT_EQ(0, std::memcmp(buf, &d.disk[3 * 1024], 1024));
}

TEST_F(VirtioBlk, LateAnswerWithinTheLimitCompletes) {
  FakeDisk& d = disk(64);
  PciFunction f = fn();
  ASSERT_EQ(virtio_blk_init(&f), 0);
  clock_step_ticks = 62500000;  // one second per poll round
  // Served in the fourth poll round with the clock 4 s on, one second inside the limit.
  d.delay_steps = 4;            // answered after 4 s
  uint8_t buf[1024];
  EXPECT_EQ(virtio_blk_op_read(&bd, 5, buf), 0);
  EXPECT_EQ(0, std::memcmp(buf, &d.disk[5 * 1024], 1024));
  EXPECT_EQ(virtio_blk_out_of_service(), 0u);
}

TEST_F(VirtioBlk, SilentDiskIsTakenOutOfService) {
  FakeDisk& d = disk(64);
  PciFunction f = fn();
  ASSERT_EQ(virtio_blk_init(&f), 0);
  d.answer = false;
  clock_step_ticks = 62500000 / 2;  // half a second per poll round
  uint64_t t0 = timer_monotonic_ns();
  uint8_t buf[1024] = {};
  EXPECT_EQ(virtio_blk_op_write(&bd, 10, buf), -3);
  uint64_t waited = timer_monotonic_ns() - t0;
  // The clock moves in half seconds, so more than 5 s and at most 5.5 s means exactly 11 rounds:
  // the wait ends once the limit is passed, not when it is reached.
  EXPECT_GT(waited, 5000000000ull);
  EXPECT_LE(waited, 5500000000ull);
  // SetUp has no reset for this state, so the next virtio_blk_init has to put the disk back in
  // service for the tests that follow.
  EXPECT_EQ(virtio_blk_out_of_service(), 1u);
  // The logger shows the first 63 characters of the message.
  EXPECT_TRUE(fakepci::printed("[ROZAZ][ERROR]"));
  EXPECT_TRUE(fakepci::printed("virtio_blk: request never completed in 5 s (write=1 sector=20"));

  // Every later request fails at once, for any block, without reaching the device.
  uint32_t notifies = d.dev.notifies;
  // The disk would answer again, so the failures below come from the driver's own record and not
  // from the device.
  d.answer = true;
  uint64_t t1 = timer_monotonic_ns();
  EXPECT_EQ(virtio_blk_op_read(&bd, 0, buf), -3);
  EXPECT_EQ(virtio_blk_op_write(&bd, 31, buf), -3);
  EXPECT_EQ(virtio_blk_request(0, 4, buf, 1024), -3);
  EXPECT_EQ(d.dev.notifies, notifies);
  // An unchanged clock means no poll round ran, as each would have added half a second.
  EXPECT_EQ(timer_monotonic_ns(), t1);
}

TEST_F(VirtioBlk, StoppedClockStillEndsTheWait) {
  FakeDisk& d = disk(64);
  PciFunction f = fn();
  ASSERT_EQ(virtio_blk_init(&f), 0);
  // SetUp left clock_step_ticks at 0, so a limit in time alone would never expire; the wait needs
  // a bound on its rounds as well.
  d.answer = false;  // and the clock never moves
  uint8_t buf[1024];
  EXPECT_EQ(virtio_blk_op_read(&bd, 1, buf), -3);
  EXPECT_EQ(virtio_blk_out_of_service(), 1u);
}

TEST_F(VirtioBlk, AllocationFailures) {
  disk(64);
  PciFunction f = fn();
  {
    fakepci::HeapExhaust full;
    EXPECT_EQ(virtio_blk_init(&f), -2);
  }
  EXPECT_TRUE(fakepci::printed("virtio-blk: queue alloc failed"));
  uint8_t buf[1024];
  EXPECT_EQ(virtio_blk_request(0, 0, buf, 1024), -3);  // nothing to send on
  // The failed bring-up leaves no blocks, so the op refuses the block number with -1 before it
  // gets to a request, which would give -3.
  EXPECT_EQ(virtio_blk_op_read(&bd, 0, buf), -1);
}

}  // namespace
