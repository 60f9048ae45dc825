// USB boot keyboard: report diffing and the usage table, then a keyboard on
// the fake controller: boot protocol, reports to key events, the lock LEDs,
// a failed report read and unplugging with a key held.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "drevalcore/console/console_break.h"
#include "drevalcore/console/kbd.h"
#include "drevalcore/usb/usb_kbd.h"
#include "fixtures/xhci_fixture.h"

namespace {

using namespace fakexhci;
using Events = std::vector<std::pair<uint16_t, int32_t>>;

Events drain() {
  Events e;
  uint16_t code;
  int32_t pressed;
  while (usb_kbd_get_key(&code, &pressed)) e.emplace_back(code, pressed);
  return e;
}

class UsbKbd : public Fixture {
 protected:
  void SetUp() override {
    Fixture::SetUp();
    drain();
    usb_kbd_set_leds(1);
  }
  // A keyboard on port 1, running.
  XhciSlot* running_keyboard(Keyboard& kbd) {
    make();
    hc->plug(1, &kbd);
    EXPECT_EQ(start(), 0);
    pump(60);
    return xhci_slot(&rec, rec.port_slot[0]);
  }
};

TEST_F(UsbKbd, ReportDiffGivesModifiersThenReleasesThenPresses) {
  uint8_t prev[8] = {};
  const uint8_t shift_a[8] = {0x02, 0, 4, 0, 0, 0, 0, 0};
  usb_kbd_report_diff(prev, shift_a, 8);
  EXPECT_EQ(drain(), (Events{{42, 1}, {30, 1}}));
  usb_kbd_report_diff(prev, shift_a, 8);  // held: nothing repeats
  EXPECT_TRUE(drain().empty());
  const uint8_t b_only[8] = {0, 0, 5, 0, 0, 0, 0, 0};
  usb_kbd_report_diff(prev, b_only, 8);
  EXPECT_EQ(drain(), (Events{{42, 0}, {30, 0}, {48, 1}}));
  const uint8_t none[8] = {};
  usb_kbd_report_diff(prev, none, 8);
  EXPECT_EQ(drain(), (Events{{48, 0}}));

  // Right-hand modifiers in bit order; usage 101 and beyond.
  const uint8_t mods[8] = {0xF0, 0, 101, 102, 0xFF, 0, 0, 0};
  usb_kbd_report_diff(prev, mods, 8);
  EXPECT_EQ(drain(), (Events{{97, 1}, {54, 1}, {100, 1}, {126, 1}, {127, 1}}));
}

// Ctrl and C is the break key: the C is no key event, and it raises the
// break only while a console line runs.
TEST_F(UsbKbd, CtrlAndCIsTheBreakNotAKey) {
  uint8_t prev[8] = {};
  const uint8_t none[8] = {};
  const uint8_t ctrl_c[8] = {0x01, 0, 6, 0, 0, 0, 0, 0};
  const uint8_t c_only[8] = {0, 0, 6, 0, 0, 0, 0, 0};
  usb_kbd_report_diff(prev, none, 8);
  drain();
  usb_kbd_report_diff(prev, ctrl_c, 8);
  EXPECT_EQ(drain(), (Events{{29, 1}})) << "at the prompt: no key, and no break";
  EXPECT_FALSE(console_break_pending());
  // The modifiers go first, so C's release follows Ctrl's: a release of a key
  // never pressed, which no reader takes for a key.
  usb_kbd_report_diff(prev, none, 8);
  EXPECT_EQ(drain(), (Events{{29, 0}, {46, 0}}));

  uint32_t previous = console_break_begin();
  usb_kbd_report_diff(prev, ctrl_c, 8);
  EXPECT_EQ(drain(), (Events{{29, 1}}));
  EXPECT_TRUE(console_break_pending()) << "while a line runs";
  console_break_end(previous);
  EXPECT_FALSE(console_break_pending()) << "the line's end drops it";
  usb_kbd_report_diff(prev, none, 8);
  drain();

  usb_kbd_report_diff(prev, c_only, 8);
  EXPECT_EQ(drain(), (Events{{46, 1}})) << "C without Ctrl is a key";
  usb_kbd_report_diff(prev, none, 8);
  EXPECT_EQ(drain(), (Events{{46, 0}}));
}

TEST_F(UsbKbd, ShortRollOverAndTruncatedReports) {
  uint8_t prev[8] = {};
  const uint8_t two_keys[8] = {0, 0, 4, 5, 6, 7, 0, 0};
  usb_kbd_report_diff(prev, two_keys, 8);
  drain();
  const uint8_t rollover[8] = {0x02, 0, 1, 1, 1, 1, 1, 1};
  usb_kbd_report_diff(prev, rollover, 8);  // not even the modifier changes
  EXPECT_TRUE(drain().empty());
  EXPECT_EQ(prev[2], 4);
  usb_kbd_report_diff(prev, two_keys, 2);  // two bytes or fewer: ignored
  usb_kbd_report_diff(prev, nullptr, 8);
  EXPECT_TRUE(drain().empty());
  // Four bytes: the keys listed in bytes 4..7 before are released.
  usb_kbd_report_diff(prev, two_keys, 4);
  EXPECT_EQ(drain(), (Events{{46, 0}, {32, 0}}));  // C and D
  usb_kbd_release_all(prev);
  EXPECT_EQ(drain(), (Events{{30, 0}, {48, 0}}));
}

TEST_F(UsbKbd, UsageTable) {
  struct {
    uint8_t usage;
    uint16_t code;
  } cases[] = {{0, 0},    {1, 0},    {3, 0},    {4, 30},   {29, 44},  {30, 2},   {39, 11},  {40, 28},
               {41, 1},   {44, 57},  {49, 43},  {50, 43},  {56, 53},  {57, 58},  {58, 59},  {68, 87},
               {69, 88},  {70, 99},  {72, 119}, {82, 103}, {83, 69},  {84, 98},  {88, 96},  {98, 82},
               {99, 83},  {100, 86}, {101, 127}, {102, 0}, {255, 0}};
  for (const auto& c : cases) EXPECT_EQ(usb_kbd_usage_to_keycode(c.usage), c.code) << int(c.usage);
  const uint8_t keys[3] = {4, 9, 0};
  EXPECT_EQ(usb_kbd_usage_in_report(keys, 3, 9), 1);
  EXPECT_EQ(usb_kbd_usage_in_report(keys, 2, 0), 0);
}

TEST_F(UsbKbd, KeyboardRunsInBootProtocolAndTurnsReportsIntoKeys) {
  Keyboard kbd;
  XhciSlot* s = running_keyboard(kbd);
  ASSERT_NE(s, nullptr);
  EXPECT_NE(out().find("USB keyboard ready"), std::string::npos);
  EXPECT_EQ(kbd.protocol, 0);
  EXPECT_EQ(xhci_keyboard_present(), 1);
  EXPECT_EQ(kbd.leds, 1);  // the first service sends the LED byte: Num Lock
  EXPECT_EQ(s->kbd_led_sent, 1);

  kbd.reports.push_back({0, 0, 4, 0, 0, 0, 0, 0});
  pump(3);
  kbd.reports.push_back({0, 0, 0, 0, 0, 0, 0, 0});
  pump(3);
  EXPECT_EQ(drain(), (Events{{30, 1}, {30, 0}}));

  // Caps Lock turned on by the console: sent after the next report.
  usb_kbd_set_leds(3);
  kbd.reports.push_back({0, 0, 57, 0, 0, 0, 0, 0});
  pump(3);
  EXPECT_EQ(kbd.leds, 3);
  EXPECT_EQ(kbd.led_writes, 2u);
  // A short report (3 bytes) is taken as far as it goes.
  kbd.reports.push_back({0x20, 0, 0});
  pump(3);
  EXPECT_EQ(drain(), (Events{{58, 1}, {54, 1}, {58, 0}}));
}

TEST_F(UsbKbd, FailedReportStopsTheKeyboard) {
  Keyboard kbd;
  ASSERT_NE(running_keyboard(kbd), nullptr);
  kbd.fail_reads = true;
  hc->service();
  pump(3);
  EXPECT_NE(out().find("USB keyboard: report failed -- keyboard stopped"), std::string::npos);
  EXPECT_EQ(xhci_keyboard_present(), 0);
  kbd.fail_reads = false;
  kbd.reports.push_back({0, 0, 4, 0, 0, 0, 0, 0});
  pump(5);
  EXPECT_TRUE(drain().empty());  // no further report is fetched
}

TEST_F(UsbKbd, UnpluggingWithAKeyHeldReleasesItFirst) {
  Keyboard kbd;
  XhciSlot* s = running_keyboard(kbd);
  ASSERT_NE(s, nullptr);
  kbd.reports.push_back({0x01, 0, 7, 0, 0, 0, 0, 0});  // Left Ctrl + D held
  pump(3);
  EXPECT_EQ(drain(), (Events{{29, 1}, {32, 1}}));
  hc->unplug(1);
  pump(5);
  EXPECT_EQ(drain(), (Events{{29, 0}, {32, 0}}));
  EXPECT_EQ(xhci_keyboard_present(), 0);
  EXPECT_EQ(s->is_keyboard, 0);
  EXPECT_EQ(s->in_use, 0u);
}

}  // namespace
