// Console input: key events through the US map, modifiers and locks, the
// serial-first rule, and the USB key ring.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "drevalcore/console/console.h"
#include "drevalcore/console/console_input.h"
#include "drevalcore/console/kbd.h"
#include "fakes/fake_mmio.h"

namespace {

void press(uint16_t code) { usb_kbd_put_key(code, 1); }

// Feeds the events and collects every character they produce.
std::string type(const std::vector<std::pair<uint16_t, int>>& events) {
  for (auto [code, p] : events) usb_kbd_put_key(code, p);
  std::string out;
  for (int c; (c = console_key_event_to_char()) >= 0;) out.push_back(static_cast<char>(c));
  return out;
}

class ConsoleInput : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::uart_clear();
    console_serial_init(0);
    while (console_key_event_to_char() >= 0) {
    }
  }
};

TEST_F(ConsoleInput, ShiftCapsAndNumLock) {
  EXPECT_EQ(type({{42, 1}, {30, 1}, {30, 0}, {42, 0}}), "A");
  EXPECT_EQ(type({{58, 1}, {58, 0}, {30, 1}, {2, 1}}), "A1");           // caps lock on
  EXPECT_EQ(usb_kbd_get_leds(), 3);                                      // caps + num
  EXPECT_EQ(type({{42, 1}, {30, 1}, {2, 1}, {42, 0}}), "a!");           // caps with shift
  EXPECT_EQ(type({{58, 1}, {58, 0}}), "");                               // caps lock off again
  EXPECT_EQ(usb_kbd_get_leds(), 1);
  EXPECT_EQ(type({{71, 1}, {78, 1}}), "7+");
  EXPECT_EQ(type({{69, 1}, {69, 0}, {71, 1}, {78, 1}, {83, 1}}), "+");  // num lock off
  EXPECT_EQ(usb_kbd_get_leds(), 0);
  EXPECT_EQ(type({{69, 1}, {69, 0}}), "");
  EXPECT_EQ(usb_kbd_get_leds(), 1);
}

TEST_F(ConsoleInput, SpecialKeys) {
  EXPECT_EQ(type({{28, 1}}), "\n");
  EXPECT_EQ(type({{14, 1}}), "\x7f");
  EXPECT_EQ(type({{15, 1}, {56, 1}, {15, 1}, {56, 0}}), "");  // Tab and Alt+Tab give nothing
  EXPECT_EQ(type({{86, 1}, {42, 1}, {86, 1}, {42, 0}}), "\\|");
  EXPECT_EQ(type({{96, 1}, {98, 1}, {55, 1}}), "\n/*");
  EXPECT_EQ(type({{1, 1}, {59, 1}, {99, 1}, {200, 1}}), "");  // Esc, F1, unmapped
  EXPECT_EQ(type({{57, 1}, {40, 1}, {42, 1}, {40, 1}, {42, 0}}), " '\"");
}

TEST_F(ConsoleInput, RepeatsRepeatAndReleasesAreIgnored) {
  EXPECT_EQ(type({{16, 1}, {16, 2}, {16, 1}, {16, 0}}), "qqq");
}

TEST_F(ConsoleInput, SerialByteComesFirstAndTheEventStaysQueued) {
  press(48);
  fake::uart_feed("x");
  EXPECT_EQ(console_poll_key(), 'x');
  EXPECT_EQ(console_poll_key(), 'b');
  EXPECT_EQ(console_poll_key(), -1);
  fake::uart_feed(std::string(1, '\xff'));
  EXPECT_EQ(console_poll_key(), 255);
}

TEST_F(ConsoleInput, UsbRingHolds64AndDropsCodeZero) {
  usb_kbd_put_key(0, 1);
  uint16_t code;
  int32_t pressed;
  EXPECT_EQ(usb_kbd_get_key(&code, &pressed), 0);
  for (int i = 0; i < 65; i++) usb_kbd_put_key(static_cast<uint16_t>(i + 1), 5);
  int n = 0;
  while (usb_kbd_get_key(&code, &pressed)) {
    EXPECT_EQ(code, n + 1);
    EXPECT_EQ(pressed, 1);
    n++;
  }
  EXPECT_EQ(n, 64);
  for (int i = 0; i < 70; i++) {  // reading one makes room for the next, across the wrap
    usb_kbd_put_key(7, 1);
    ASSERT_EQ(kbd_next_event(&code, &pressed), 1);
    EXPECT_EQ(code, 7);
  }
  EXPECT_EQ(kbd_next_event(&code, &pressed), 0);
}

}  // namespace
