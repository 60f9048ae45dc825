// The keyboard words in Forth sessions: the empty-ring answers, VKBD-EVENT's
// raw virtio values against KEY-EVENT's press state and USB-first order, that
// a taken event never reaches the console, VKBD-DEBUG's interrupt count over
// a fake virtio keyboard, and ALT+TAB switching a routed TrueType screen.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "drevalcore/console/console.h"
#include "drevalcore/display/fb.h"
#include "drevalcore/irq/gic.h"
#include "drevalcore/console/kbd.h"
#include "drevalcore/virtio/virtio_input.h"
#include "drevalcore/display/vt100.h"
#include "fakes/fake_pci.h"
#include "fixtures/vm_word_rows.h"

namespace {

using vmtest::Row;
using vmtest::Session;

// Leaves both key rings with nothing queued. The virtio side has a reset hook; the USB side is
// drained by taking keys until usb_kbd_get_key returns 0, with null pointers because the codes are
// not wanted.
void empty_rings() {
  virtio_input_reset_for_tests();
  while (usb_kbd_get_key(nullptr, nullptr)) {
  }
}

// The rings are shared by the whole test program and not owned by a Session, so they are emptied
// on both sides of each test: a key left queued would otherwise turn up as an extra event in a
// later one.
class KeyboardWords : public ::testing::Test {
 protected:
  void SetUp() override { empty_rings(); }
  void TearDown() override { empty_rings(); }
};

TEST_F(KeyboardWords, EmptyRingsAndTheFixedAnswers) {
  vmtest::run_rows({
      {{"KBD-SCAN"}, "", {0}, false},
      {{"KBD-DEBUG"}, "", {0, 0}, false},
      {{"VKBD-EVENT"}, "", {0}, false},
      {{"KEY-EVENT"}, "", {0}, false},
      {{"VKBD-DEBUG"}, "", {0}, false},
      {{"7 ALT+TAB"}, "", {7}, false},  // no screen: nothing happens
  });
}

// Both words push code, value and -1 for an event, or a single 0 when there is none. They differ
// on autorepeat: raw value 2 stays 2 for VKBD-EVENT, while KEY-EVENT folds it into 1, "pressed".
TEST_F(KeyboardWords, VkbdEventGivesTheRawValueAndKeyEventThePressState) {
  const struct {
    const char* word;
    Cell value;
  } cases[] = {{"VKBD-EVENT", 2}, {"KEY-EVENT", 1}};
  for (const auto& c : cases) {
    empty_rings();
    virtio_input_put_key(30, 1);
    virtio_input_put_key(30, 2);  // autorepeat
    virtio_input_put_key(30, 0);
    Session s;
    std::string w = c.word;
    // Four calls for three queued events. The first three leave 30 1 -1, 30 2 -1 (or 30 1 -1) and
    // 30 0 -1, and the fourth finds the ring empty and leaves the closing 0.
    vmtest::Result r = s.run(w + " " + w + " " + w + " " + w);
    EXPECT_FALSE(r.error) << r.output;
    EXPECT_EQ(r.stack, (std::vector<Cell>{30, 1, -1, 30, c.value, -1, 30, 0, -1, 0})) << w;
    EXPECT_EQ(kbd_next_event(nullptr, nullptr), 0) << w << ": the console sees none of them";
  }
}

TEST_F(KeyboardWords, KeyEventTakesUsbFirstAndVkbdEventOnlyTheVirtioRing) {
  usb_kbd_put_key(42, 1);
  virtio_input_put_key(48, 1);
  Session s;
  // Key 42 is already waiting on the USB side, yet the first call answers 48 and the second 0. Key
  // 42 stays queued and is the first one KEY-EVENT returns below.
  vmtest::Result r = s.run("VKBD-EVENT VKBD-EVENT");
  EXPECT_EQ(r.stack, (std::vector<Cell>{48, 1, -1, 0})) << "the USB event is not VKBD-EVENT's";
  usb_kbd_put_key(57, 0);
  virtio_input_put_key(28, 1);
  // The four cells of the first run are still on the stack and would come ahead of 42 in the next
  // comparison.
  s.clear_stacks();
  r = s.run("KEY-EVENT KEY-EVENT KEY-EVENT KEY-EVENT");
  EXPECT_FALSE(r.error) << r.output;
  // Both USB events come out before the virtio one, in the order they were put: 42, then 57, then
  // 28. So the order is by source first and by age only within a source.
  EXPECT_EQ(r.stack, (std::vector<Cell>{42, 1, -1, 57, 0, -1, 28, 1, -1, 0}));
}

// GIC distributor registers as plain storage, so that routing can enable the line.
struct FakeGicDist {
  // A register that was never written reads as 0, because operator[] creates the entry on first
  // access.
  std::map<uint64_t, uint32_t> regs;
  int ids[2];
  FakeGicDist() {
    // The handlers capture this, so the object has to stay at one address while the device is
    // registered, and the destructor must remove it before regs goes away.
    ids[0] = fake::add_device(
        GICD_DEFAULT_BASE, 0x10000, [this](uint64_t off, int) -> uint64_t { return regs[off]; },
        [this](uint64_t off, uint64_t v, int) { regs[off] = static_cast<uint32_t>(v); });
    // The CPU interface answers each read with the spurious id, meaning no interrupt is pending,
    // and drops writes. The test calls the interrupt handler itself.
    ids[1] = fake::add_device(
        GICC_DEFAULT_BASE, 0x10000, [](uint64_t, int) -> uint64_t { return GIC_SPURIOUS; },
        [](uint64_t, uint64_t, int) {});
  }
  ~FakeGicDist() {
    fake::remove_device(ids[0]);
    fake::remove_device(ids[1]);
  }
};

TEST_F(KeyboardWords, VkbdDebugCountsEveryInterruptServed) {
  Session s;  // sets up the kernel heap the driver's rings come from
  FakeGicDist gic;
  fakepci::Acpi acpi;
  fakepci::Ecam ecam;
  pci_reset_for_tests();
  fakepci::attach(acpi, ecam);
  fakepci::VirtioDevice dev(ecam, 2, VIRTIO_INPUT_DEVICE_ID, {});
  std::vector<uint16_t> heads;
  // Collects the descriptor heads the driver offers, in order. It is set before the probe, since
  // the buffers posted during the probe are the ones the loop below fills.
  dev.on_notify = [&] {
    uint16_t h;
    while (dev.pop_avail(&h)) heads.push_back(h);
  };
  ASSERT_EQ(virtio_input_probe(), 0);
  ASSERT_FALSE(heads.empty());

  // One interrupt with a key, one with a sync event only, one with nothing.
  const VirtioInputEvent events[] = {{EV_KEY, 30, 1}, {0, 0, 0}};
  for (const VirtioInputEvent& ev : events) {
    // Plays the device's part: write the event into the oldest offered buffer, then report it as
    // used with 8 bytes, the size of one event (two 16-bit fields and one 32-bit). The data must
    // be in place before the handler looks at the used ring.
    VirtqDesc d = dev.desc_at(heads.front());
    *dev.buffer<VirtioInputEvent>(d) = ev;
    dev.push_used(heads.front(), 8);
    heads.erase(heads.begin());
    virtio_input_irq();
  }
  virtio_input_irq();
  vmtest::Result r = s.run("VKBD-DEBUG VKBD-EVENT VKBD-EVENT");
  // The count is 3 because the sync-only and the empty interrupt are counted too. Just the key
  // reached the ring, so the second VKBD-EVENT gives 0.
  EXPECT_EQ(r.stack, (std::vector<Cell>{3, 30, 1, -1, 0}));
  pci_reset_for_tests();
}

TEST_F(KeyboardWords, AltTabSwitchesARoutedTrueTypeScreen) {
  Session s;
  // Static, so the pixels outlive the test body; the screen code is handed their bare address
  // through fb.
  static std::vector<uint32_t> px(160 * 96, 0);
  FramebufferInfo fb{reinterpret_cast<uint64_t>(px.data()), px.size() * 4, 160, 96, 160, 1};
  vt100_reset_for_tests();
  console_set_screen_routing(1);
  console_screen_init(&fb, 0);
  console_screen_use_ttf();
  ASSERT_EQ(vt100_state_for_tests()->mode, 1u) << "TrueType mode";
  ASSERT_EQ(vt100_state_for_tests()->view_visible, 1u);
  vmtest::Result r = s.run("ALT+TAB");
  EXPECT_FALSE(r.error);
  EXPECT_TRUE(r.stack.empty());
  EXPECT_EQ(vt100_state_for_tests()->view_visible, 0u) << "graphics view";
  s.run("ALT+TAB");
  EXPECT_EQ(vt100_state_for_tests()->view_visible, 1u) << "terminal again";
  // Routing and screen state are global. Both are put back so that later tests do not draw into
  // this buffer.
  console_set_screen_routing(0);
  vt100_reset_for_tests();
}

}  // namespace
