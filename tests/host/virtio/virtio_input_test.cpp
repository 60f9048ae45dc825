// Virtio-input over fake PCI: pre-posted event buffers, INTx routing to the
// GIC, the interrupt handler over a fake device that posts events into the
// buffers, and the 16-slot key ring (15 held, newest dropped when full).
#include "drevalcore/virtio/virtio_input.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "drevalcore/console/console.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/irq/gic.h"
#include "drevalcore/console/kbd.h"
#include "drevalcore/virtio/virtio.h"
#include "fakes/fake_pci.h"

namespace {

using fakepci::VirtioDevice;

// GIC distributor registers as plain storage, and a CPU interface whose IAR
// hands out a scripted interrupt id once.
struct FakeGic {
  // Registers never written read as 0, because operator[] creates them on first access.
  std::map<uint64_t, uint32_t> dist;
  uint32_t pending = GIC_SPURIOUS;
  std::vector<uint32_t> eoi;
  int ids[2];
  FakeGic() {
    ids[0] = fake::add_device(
        GICD_DEFAULT_BASE, 0x10000, [this](uint64_t off, int) -> uint64_t { return dist[off]; },
        [this](uint64_t off, uint64_t v, int) { dist[off] = static_cast<uint32_t>(v); });
    ids[1] = fake::add_device(
        GICC_DEFAULT_BASE, 0x10000,
        [this](uint64_t off, int) -> uint64_t {
          if (off != GICC_IAR) return 0;
          uint32_t v = pending;
          // Later reads return the spurious id, so a dispatcher that reads until nothing is
          // pending comes to an end.
          pending = GIC_SPURIOUS;
          return v;
        },
        [this](uint64_t off, uint64_t v, int) {
          if (off == GICC_EOIR) eoi.push_back(static_cast<uint32_t>(v));
        });
  }
  // The handlers above capture this, so they must be gone before the object is.
  ~FakeGic() {
    fake::remove_device(ids[0]);
    fake::remove_device(ids[1]);
  }
  // Each 32-bit enable register covers 32 ids: id 37 is bit 5 of the register at offset 4.
  bool enabled(uint32_t id) { return (dist[GICD_ISENABLER + 4 * (id / 32)] >> (id % 32)) & 1; }
};

// A virtio keyboard: it keeps the buffers the driver makes available and
// writes one event into the next of them on post().
struct FakeKeyboard {
  VirtioDevice dev;
  std::vector<uint16_t> buffers;  // heads available to the device, oldest first

  // Buffers are collected on a notify, so one that the driver makes available without notifying
  // never gets into the list.
  FakeKeyboard(fakepci::Ecam& ecam, uint8_t slot, VirtioDevice::Options o)
      : dev(ecam, slot, VIRTIO_INPUT_DEVICE_ID, o) {
    dev.on_notify = [this] {
      uint16_t head;
      while (dev.pop_avail(&head)) buffers.push_back(head);
    };
  }
  // Fills the oldest buffer and reports it used, but raises no interrupt: tests call the handler
  // or the dispatcher themselves. Returns false when the driver has left no buffer.
  bool post(uint16_t type, uint16_t code, uint32_t value) {
    if (buffers.empty()) return false;
    uint16_t head = buffers.front();
    buffers.erase(buffers.begin());
    VirtqDesc d = dev.desc_at(head);
    // An event is 8 bytes: 16-bit type, 16-bit code and 32-bit value.
    EXPECT_EQ(d.len, 8u);
    EXPECT_EQ(d.flags, VIRTQ_DESC_F_WRITE);
    *dev.buffer<VirtioInputEvent>(d) = VirtioInputEvent{type, code, value};
    dev.push_used(head, 8);
    return true;
  }
};

class VirtioInput : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakepci::test_heap());
    console_serial_init(0);
    pci_reset_for_tests();
    virtio_input_reset_for_tests();
    fake::uart_clear();
    fakepci::attach(acpi, ecam);
  }
  FakeKeyboard& keyboard(uint8_t slot = 2, VirtioDevice::Options o = {}) {
    // The previous keyboard is removed first, so two never share a slot while the new one is
    // built.
    kb.reset();
    kb = std::make_unique<FakeKeyboard>(ecam, slot, o);
    return *kb;
  }
  // Takes keys oldest first until the ring reports empty, so a second call sees just what arrived
  // in between.
  std::vector<std::pair<uint16_t, int32_t>> drain() {
    std::vector<std::pair<uint16_t, int32_t>> out;
    uint16_t c;
    int32_t v;
    while (virtio_input_get_key(&c, &v)) out.emplace_back(c, v);
    return out;
  }

  FakeGic gic;
  fakepci::Acpi acpi;
  fakepci::Ecam ecam;
  std::unique_ptr<FakeKeyboard> kb;
};

TEST_F(VirtioInput, ProbePostsBuffersRoutesAndStarts) {
  FakeKeyboard& k = keyboard(2);  // pin 1 on device 2
  ASSERT_EQ(virtio_input_probe(), 0);
  EXPECT_TRUE(fakepci::printed("virtio-input: found device"));
  EXPECT_TRUE(fakepci::printed("virtio-input: driver ready"));
  EXPECT_EQ(k.dev.statuses, (std::vector<uint8_t>{0, 1, 3, 11, 15}));
  EXPECT_EQ(k.dev.fn->command() & PCI_CMD_INTX_DISABLE, 0) << "INTx must be able to fire";
  EXPECT_EQ(k.dev.fn->command() & 0x7, 0x7);
  EXPECT_EQ(k.dev.queue_size, 8);  // min(128, 8)
  EXPECT_EQ(k.buffers, (std::vector<uint16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  // One notify covers all eight buffers, so they are posted together and announced once.
  EXPECT_EQ(k.dev.notifies, 1u);
  EXPECT_EQ(virtio_input_intid(), 37u);
  EXPECT_TRUE(gic.enabled(37));
  EXPECT_EQ(virtio_input_ready(), 1u);
}

TEST_F(VirtioInput, InterruptRouting) {
  struct Case {
    uint8_t slot, pin;
    uint32_t intid;
  };
  // The id is 35 + (slot + pin - 1) % 4, the usual PCI rotation of four lines: slot 1 pin 4 gives
  // 4 % 4 = 0 and id 35, slot 5 pin 3 gives 7 % 4 = 3 and id 38.
  const Case cases[] = {{2, 1, 37}, {1, 4, 35}, {0, 1, 35}, {3, 2, 35}, {5, 3, 38}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "device " << int{c.slot} << " pin " << int{c.pin});
    VirtioDevice::Options o;
    o.int_pin = c.pin;
    keyboard(c.slot, o);
    PciFunction f{0, c.slot, 0, VIRTIO_VENDOR, VIRTIO_INPUT_DEVICE_ID};
    ASSERT_EQ(virtio_input_route_irq(&f), 0);
    EXPECT_EQ(virtio_input_intid(), c.intid);
    EXPECT_TRUE(gic.enabled(c.intid));
    // Priorities take one byte per id, four to a register: id 37 is in the register at offset 36,
    // shifted down by 8. The shift binds tighter than the final mask.
    uint32_t prio = gic.dist[GICD_IPRIORITYR + (c.intid & ~3u)] >> ((c.intid & 3) * 8) & 0xFF;
    EXPECT_EQ(prio, 0x80u);
  }
}

TEST_F(VirtioInput, BadInterruptPinLeavesTheDeviceIdle) {
  // PCI numbers its interrupt pins 1 to 4, and 0 means the function uses none, so these are the
  // values on both sides of the range and the extreme.
  for (uint8_t pin : {0, 5, 0xFF}) {
    SCOPED_TRACE(int{pin});
    virtio_input_reset_for_tests();
    fake::uart_clear();
    VirtioDevice::Options o;
    o.int_pin = pin;
    FakeKeyboard& k = keyboard(2, o);
    EXPECT_EQ(virtio_input_probe(), -2);
    EXPECT_TRUE(fakepci::printed("virtio-input: bad/absent INT_PIN"));
    EXPECT_TRUE(fakepci::printed("virtio-input: interrupt route unavailable, device idle"));
    EXPECT_FALSE(fakepci::printed("virtio-input: driver ready"));
    // The route is settled before DRIVER_OK, so a device whose interrupts could not arrive is
    // never started.
    EXPECT_EQ(k.dev.status() & VIRTIO_STATUS_DRIVER_OK, 0);
    EXPECT_EQ(virtio_input_intid(), 0u);
    EXPECT_EQ(virtio_input_ready(), 0u);
  }
}

TEST_F(VirtioInput, ProbeFailures) {
  EXPECT_EQ(virtio_input_probe(), -1);
  EXPECT_TRUE(fakepci::printed("virtio-input: no device on PCI bus 0"));
  // The vendor matches and the device id does not, so the search has to compare both.
  ecam.add(0, 4, 0, VIRTIO_VENDOR, 0x1053);  // another virtio device id
  EXPECT_EQ(virtio_input_probe(), -1);

  VirtioDevice::Options no_isr, refuse, no_queues, empty_queue;
  no_isr.isr_cap = false;
  refuse.accept_features = false;
  no_queues.num_queues = 0;
  empty_queue.queue_max = 0;
  struct Case {
    const char* line;
    VirtioDevice::Options o;
  };
  for (const Case& c :
       {Case{"virtio-input: cap walk failed", no_isr}, Case{"virtio-input: FEATURES_OK rejected", refuse},
        Case{"virtio-input: no queues reported", no_queues}, Case{"virtio-input: bad eventq size", empty_queue}}) {
    SCOPED_TRACE(c.line);
    fake::uart_clear();
    keyboard(2, c.o);
    EXPECT_EQ(virtio_input_probe(), -2);
    EXPECT_TRUE(fakepci::printed(c.line));
    EXPECT_EQ(virtio_input_ready(), 0u);
  }
  // kb still holds the device of the last case, the one with the empty queue.
  EXPECT_EQ(kb->dev.status() & VIRTIO_STATUS_DRIVER_OK, 0);

  fake::uart_clear();
  keyboard(2);
  {
    fakepci::HeapExhaust full;
    EXPECT_EQ(virtio_input_probe(), -2);
  }
  EXPECT_TRUE(fakepci::printed("virtio-input: alloc failed"));
}

TEST_F(VirtioInput, InterruptBeforeTheProbeChangesNothing) {
  FakeKeyboard& k = keyboard(2);
  PciFunction f{0, 2, 0, VIRTIO_VENDOR, VIRTIO_INPUT_DEVICE_ID};
  ASSERT_EQ(virtio_input_init(&f), 0);  // set up, but the probe has not finished
  ASSERT_TRUE(k.post(EV_KEY, 30, 1));
  virtio_input_irq();
  EXPECT_EQ(virtio_input_irq_count(), 0u);
  // Reading the ISR register acknowledges the interrupt on a virtio device, so a handler that is
  // not ready must leave it alone.
  EXPECT_EQ(k.dev.isr_reads, 0u);
  EXPECT_TRUE(drain().empty());
}

TEST_F(VirtioInput, OnlyKeyEventsReachTheRingAndEveryBufferIsPostedAgain) {
  FakeKeyboard& k = keyboard(2);
  ASSERT_EQ(virtio_input_probe(), 0);
  // A burst as a keyboard sends it: key, sync, key, sync, misc, key.
  ASSERT_TRUE(k.post(EV_KEY, 30, 1));
  ASSERT_TRUE(k.post(0, 0, 0));
  ASSERT_TRUE(k.post(EV_KEY, 30, 0));
  ASSERT_TRUE(k.post(0, 0, 0));
  ASSERT_TRUE(k.post(4, 4, 0x70004));
  // Value 2 is an autorepeat; the ring carries it unchanged, unlike the console's event further
  // down.
  ASSERT_TRUE(k.post(EV_KEY, 48, 2));
  uint16_t avail_before = k.dev.avail_idx();
  virtio_input_irq();
  EXPECT_EQ(virtio_input_irq_count(), 1u);
  EXPECT_EQ(k.dev.isr_reads, 1u);
  EXPECT_EQ(k.dev.notifies, 2u);  // once at bring-up, once per interrupt
  // All six buffers go back, also those of the three events that were not keys; otherwise sync
  // events would slowly use up the queue.
  EXPECT_EQ(k.dev.avail_idx(), avail_before + 6);
  // This also needs the handler's notify, since the fake collects returned buffers at that moment.
  EXPECT_EQ(k.buffers.size(), 8u);
  EXPECT_EQ(drain(), (std::vector<std::pair<uint16_t, int32_t>>{{30, 1}, {30, 0}, {48, 2}}));

  // An interrupt that carried nothing still counts and acknowledges.
  virtio_input_irq();
  EXPECT_EQ(virtio_input_irq_count(), 2u);
  EXPECT_EQ(k.dev.isr_reads, 2u);
}

TEST_F(VirtioInput, SmallQueueWrapsItsPositions) {
  VirtioDevice::Options o;
  o.queue_max = 4;
  FakeKeyboard& k = keyboard(2, o);
  ASSERT_EQ(virtio_input_probe(), 0);
  EXPECT_EQ(k.dev.queue_size, 4);
  EXPECT_EQ(k.buffers.size(), 4u);
  // Three rounds of three keys: ring positions pass 4 twice.
  for (int round = 0; round < 3; round++) {
    // Codes differ between rounds (0 to 2, 10 to 12, 20 to 22), so an event read again from an old
    // position would show.
    for (uint16_t i = 0; i < 3; i++) ASSERT_TRUE(k.post(EV_KEY, static_cast<uint16_t>(round * 10 + i), 1));
    virtio_input_irq();
    auto keys = drain();
    ASSERT_EQ(keys.size(), 3u);
    for (uint16_t i = 0; i < 3; i++) EXPECT_EQ(keys[i].first, round * 10 + i);
    EXPECT_EQ(k.buffers.size(), 4u);
  }
}

TEST_F(VirtioInput, ForeignUsedIdIsSkipped) {
  FakeKeyboard& k = keyboard(2);
  ASSERT_EQ(virtio_input_probe(), 0);
  // The queue has 8 buffers, so id 200 must not be used as an index. The entry still takes up a
  // used position, which the driver has to step over to reach the real key behind it.
  k.dev.push_used(200, 8);  // names no buffer of the driver
  ASSERT_TRUE(k.post(EV_KEY, 2, 1));
  uint16_t avail_before = k.dev.avail_idx();
  virtio_input_irq();
  EXPECT_EQ(drain(), (std::vector<std::pair<uint16_t, int32_t>>{{2, 1}}));
  // Just the real key's buffer is posted again; the foreign id gives nothing back.
  EXPECT_EQ(k.dev.avail_idx(), avail_before + 1);
}

TEST_F(VirtioInput, RingHoldsFifteenAndDropsTheNewest) {
  // Keys go straight into the ring here, so no keyboard or probe is needed.
  for (uint16_t i = 0; i < 15; i++) virtio_input_put_key(static_cast<uint16_t>(100 + i), 1);
  virtio_input_put_key(999, 1);  // the 16th
  auto keys = drain();
  ASSERT_EQ(keys.size(), 15u);
  for (uint16_t i = 0; i < 15; i++) EXPECT_EQ(keys[i].first, 100 + i);
  EXPECT_EQ(virtio_input_get_key(nullptr, nullptr), 0);

  // After the wrap the ring still holds 15, and null outputs still consume.
  for (uint16_t i = 0; i < 20; i++) virtio_input_put_key(i, 0);
  // Of the 20 keys, 0 to 14 were kept and 15 to 19 dropped; this call takes one without reporting
  // it, which leaves 14.
  EXPECT_EQ(virtio_input_get_key(nullptr, nullptr), 1);
  EXPECT_EQ(drain().size(), 14u);
}

TEST_F(VirtioInput, DispatcherDeliversKeysToTheConsole) {
  FakeKeyboard& k = keyboard(2);
  ASSERT_EQ(virtio_input_probe(), 0);
  ASSERT_TRUE(k.post(EV_KEY, 35, 2));  // an autorepeat
  gic.pending = 37;
  irq_dispatch();
  // The id written back must be the one read from IAR, and just once, for the interrupt to be
  // completed.
  EXPECT_EQ(gic.eoi, (std::vector<uint32_t>{37}));
  uint16_t code = 0;
  // Starts at a value that is neither pressed nor released, so a call that failed to set it would
  // show.
  int32_t pressed = -1;
  ASSERT_EQ(kbd_next_event(&code, &pressed), 1);
  EXPECT_EQ(code, 35);
  // The console reports pressed or not, so the repeat value 2 arrives as 1.
  EXPECT_EQ(pressed, 1);
}

}  // namespace
