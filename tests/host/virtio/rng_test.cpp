// Entropy source over a fake virtio-rng: backend selection and its refusal
// without a device, fills assembled from several replies, the allowance of
// empty replies and the bounded poll of a device that never answers.
#include "drevalcore/virtio/rng.h"

#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "drevalcore/console/console.h"
#include "drevalcore/virtio/virtio.h"
#include "drevalcore/virtio/virtio_rng.h"
#include "fakes/fake_pci.h"

namespace {

using fakepci::VirtioDevice;

// Answers each request with the next reply length (the last one repeats),
// filling the buffer with a running byte counter; or never answers.
struct FakeRng {
  VirtioDevice dev;
  // Brace initialization picks the initializer-list constructor, so this is one reply of 64 bytes
  // and not 64 replies of zero.
  std::deque<uint32_t> replies{64};
  // While false, requests stay in the available ring and nothing is pushed to the used ring.
  bool answer = true;
  // Counting from 1 makes byte i of a fill equal i + 1 and leaves 0 to mean "not written" in short
  // fills.
  uint8_t next_byte = 1;
  uint32_t requests = 0;

  // The callback captures this, so the object must stay at one address; the fixture holds it
  // through a unique_ptr.
  FakeRng(fakepci::Ecam& ecam, uint8_t slot, VirtioDevice::Options o, uint16_t id) : dev(ecam, slot, id, o) {
    dev.on_notify = [this] {
      uint16_t head;
      while (answer && dev.pop_avail(&head)) {
        requests++;
        VirtqDesc d = dev.desc_at(head);
        EXPECT_EQ(d.len, 64u);
        EXPECT_EQ(d.flags, VIRTQ_DESC_F_WRITE);
        uint32_t n = replies.front();
        // The last entry is never popped: {3, 0} gives one reply of 3 bytes and empty ones from
        // then on, and front() always has an element.
        if (replies.size() > 1) replies.pop_front();
        // Writing stops at the descriptor's length while push_used reports n uncapped, so a reply
        // of 200 writes 64 bytes, claims 200 and advances next_byte by 64.
        for (uint32_t i = 0; i < n && i < d.len; i++) dev.buffer<uint8_t>(d)[i] = next_byte++;
        dev.push_used(head, n);
      }
    };
  }
};

uint64_t polls = 0;
void count_poll() { polls++; }

class Rng : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fakepci::test_heap());
    console_serial_init(0);
    pci_reset_for_tests();
    // The chosen backend is state behind free functions and outlives a fixture, so each test has
    // to start by dropping it.
    rng_reset_for_tests();
    fake::uart_clear();
    fakepci::attach(acpi, ecam);
    polls = 0;
    virtio_set_poll_hook(count_poll);
  }
  void TearDown() override { virtio_set_poll_hook(nullptr); }
  FakeRng& device(VirtioDevice::Options o = {}, uint16_t id = VIRTIO_RNG_DEVICE_ID) {
    // The old device goes first; make_unique alone would build the new one on slot 5 while the old
    // one still existed.
    dev.reset();
    dev = std::make_unique<FakeRng>(ecam, 5, o, id);
    return *dev;
  }

  fakepci::Acpi acpi;
  fakepci::Ecam ecam;
  std::unique_ptr<FakeRng> dev;
};

TEST_F(Rng, WithoutADeviceEveryRequestIsRefused) {
  EXPECT_EQ(rng_init(), -1);
  EXPECT_TRUE(fakepci::printed("virtio-rng: no device on PCI bus 0"));
  EXPECT_TRUE(
      fakepci::printed("rng: WARNING \xE2\x80\x94 no entropy backend available; rng_get_bytes() will refuse "
                       "(no deterministic seed fallback)"));
  EXPECT_EQ(rng_available(), 0);
  uint8_t buf[16];
  // A known fill shows that a refused request leaves the caller's buffer untouched instead of
  // handing back weak bytes.
  std::memset(buf, 0x5A, sizeof buf);
  EXPECT_EQ(rng_get_bytes(buf, sizeof buf), -1);
  for (uint8_t b : buf) EXPECT_EQ(b, 0x5A);
  EXPECT_EQ(virtio_rng_fill(buf, sizeof buf), -1);
}

TEST_F(Rng, SelectsTheDeviceAndBringsItUp) {
  FakeRng& r = device();
  ASSERT_EQ(rng_init(), 0);
  EXPECT_TRUE(fakepci::printed("virtio-rng: found device"));
  EXPECT_TRUE(fakepci::printed("rng: backend = virtio-rng"));
  EXPECT_EQ(rng_available(), 1);
  EXPECT_EQ(virtio_rng_present(), 1u);
  // Each write adds one status bit to the last: reset, ACKNOWLEDGE (1), DRIVER (2), FEATURES_OK
  // (8), DRIVER_OK (4).
  EXPECT_EQ(r.dev.statuses, (std::vector<uint8_t>{0, 1, 3, 11, 15}));
  EXPECT_EQ(r.dev.queue_size, 1);  // whatever the device offers
  EXPECT_EQ(r.dev.queue_enable, 1);
}

TEST_F(Rng, TransitionalDevice) {
  device({}, VIRTIO_RNG_TRANSITIONAL_ID);
  ASSERT_EQ(rng_init(), 0);
  uint8_t b[32];
  EXPECT_EQ(rng_get_bytes(b, sizeof b), 0);
}

TEST_F(Rng, HundredBytesFromTwoReplies) {
  FakeRng& r = device();
  ASSERT_EQ(rng_init(), 0);
  uint8_t buf[100];
  ASSERT_EQ(rng_get_bytes(buf, sizeof buf), 0);
  EXPECT_EQ(r.requests, 2u);
  // The first reply whole, then the first 36 bytes of the second.
  for (int i = 0; i < 100; i++) EXPECT_EQ(buf[i], i + 1) << i;
}

TEST_F(Rng, ShortRepliesAreJoinedAndLongOnesCapped) {
  FakeRng& r = device();
  ASSERT_EQ(rng_init(), 0);
  r.replies = {10, 0, 200, 30};  // 200 claims more than the 64-byte buffer
  uint8_t buf[90];
  ASSERT_EQ(rng_get_bytes(buf, sizeof buf), 0);
  // 10, nothing, 64 of the claimed 200, then 16 of the 30 offered.
  EXPECT_EQ(r.requests, 4u);
  for (int i = 0; i < 90; i++) EXPECT_EQ(buf[i], i + 1) << i;
  // The first 74 bytes carry 1 to 74, so the last reply starts at 75; the caller takes 16 bytes,
  // 75 to 90, and index 16 holds 91.
  EXPECT_EQ(virtio_rng_buffer()[16], 91);  // the rest of the last reply stays behind
}

TEST_F(Rng, RefusedArguments) {
  FakeRng& r = device();
  ASSERT_EQ(rng_init(), 0);
  uint8_t b[4];
  EXPECT_EQ(rng_get_bytes(b, 0), -1);
  EXPECT_EQ(rng_get_bytes(nullptr, 4), -1);
  // The two layers answer differently: the driver's fill returns -2 for a null buffer and counts a
  // zero length as done, where rng_get_bytes returns -1 for both.
  EXPECT_EQ(virtio_rng_fill(nullptr, 4), -2);
  EXPECT_EQ(virtio_rng_fill(b, 0), 0);
  EXPECT_EQ(r.requests, 0u);
}

TEST_F(Rng, EmptyRepliesRunOutAfterSixtyFour) {
  FakeRng& r = device();
  ASSERT_EQ(rng_init(), 0);
  r.replies = {0};
  uint8_t b[8];
  EXPECT_EQ(rng_get_bytes(b, sizeof b), -2);
  EXPECT_EQ(r.requests, 64u);

  // The allowance is per call, and bytes already received stay.
  r.replies = {3, 0};
  std::memset(b, 0, sizeof b);
  EXPECT_EQ(rng_get_bytes(b, sizeof b), -2);
  // 64 from the first call, one reply that brought 3 bytes, then a fresh run of 64 empty ones.
  EXPECT_EQ(r.requests, 64u + 1 + 64);
  EXPECT_NE(b[0], 0);
  EXPECT_EQ(b[3], 0);
}

TEST_F(Rng, SilentDeviceFailsAfterTheFullPoll) {
  FakeRng& r = device();
  ASSERT_EQ(rng_init(), 0);
  r.answer = false;
  uint8_t b[32];
  EXPECT_EQ(rng_get_bytes(b, sizeof b), -2);
  // Exactly one full poll: a timeout ends the call at once and is not retried like an empty reply.
  EXPECT_EQ(polls, uint64_t{VIRTIO_RNG_POLL_LIMIT});
  uint32_t len = 99;
  polls = 0;
  EXPECT_EQ(virtio_rng_request(&len), -2);
  EXPECT_EQ(polls, 33554432u);
  // The length is not written on failure, so the 99 set beforehand survives.
  EXPECT_EQ(len, 99u);
}

TEST_F(Rng, BringUpFailures) {
  // Each option breaks a different step of the bring-up, so each case has to end with its own
  // message.
  VirtioDevice::Options no_common, refuse, empty_queue;
  no_common.notify_cap = false;
  refuse.accept_features = false;
  empty_queue.queue_max = 0;
  struct Case {
    const char* line;
    VirtioDevice::Options o;
  };
  for (const Case& c :
       {Case{"virtio-rng: cap walk failed", no_common}, Case{"virtio-rng: FEATURES_OK rejected", refuse},
        Case{"virtio-rng: bad queue size", empty_queue}}) {
    SCOPED_TRACE(c.line);
    rng_reset_for_tests();
    fake::uart_clear();
    device(c.o);
    EXPECT_EQ(rng_init(), -1);
    EXPECT_TRUE(fakepci::printed("virtio-rng: found device"));
    EXPECT_TRUE(fakepci::printed(c.line));
    EXPECT_TRUE(fakepci::printed("rng: WARNING"));
    EXPECT_EQ(rng_available(), 0);
    EXPECT_EQ(virtio_rng_present(), 0u);
  }
  rng_reset_for_tests();
  fake::uart_clear();
  device();
  {
    fakepci::HeapExhaust full;
    // The probe is called directly to see its own code; through rng_init the failures above all
    // come back as -1.
    EXPECT_EQ(virtio_rng_probe(), -2);
  }
  EXPECT_TRUE(fakepci::printed("virtio-rng: queue alloc failed"));
}

}  // namespace
