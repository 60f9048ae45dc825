// Console output and the serial line, over the fake PL011 and a fake 16550.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>

#include "drevalcore/console/console.h"
#include "drevalcore/fdt/fdt.h"
#include "fakes/fake_mmio.h"
#include "fixtures/fdt_builder.h"

using test_fdt::Blob;
using test_fdt::Builder;

namespace {

// The prefix expected at the start of a tagged line: a 24-bit foreground colour (255,165,0), the
// name in brackets, a return to the default colour, then one space that is already uncoloured.
std::string tag(const std::string& inner) {
  return "\x1b[38;2;255;165;0m[" + inner + "]\x1b[39m ";
}

// A 16550 register file: register n at base + (n << shift), accessed `width`
// bytes wide. The line status register reports the transmitter busy for the
// first `busy_polls` reads.
struct Fake16550 {
  uint64_t base;
  uint32_t shift;
  int width;
  std::string out;
  std::deque<uint8_t> in;
  uint64_t busy_polls = 0;
  uint64_t lsr_reads = 0;
  // Counted instead of asserted, because the accesses arrive through callbacks; a test checks for
  // zero once the traffic is over.
  int bad_accesses = 0;
  int id = 0;

  // The callbacks capture this, so the object must stay where it was built until the destructor
  // unregisters it. A copy would leave the device tied to the first object.
  Fake16550(uint64_t b, uint32_t s, int w) : base(b), shift(s), width(w) {
    id = fake::add_device(
        base, 0x100,
        [this](uint64_t off, int w) -> uint64_t { return read(off, w); },
        [this](uint64_t off, uint64_t v, int w) { write(off, v, w); });
  }
  ~Fake16550() { fake::remove_device(id); }

  // An access must have exactly the configured width and start on a register boundary. With shift
  // 2 the mask is 3, so offset 0x14 passes as register 5 and 0x15 is counted as bad. With shift 0
  // the mask is 0 and only the width matters.
  bool check(uint64_t off, int w) {
    bool ok = w == width && (off & ((1u << shift) - 1)) == 0;
    if (!ok) bad_accesses++;
    return ok;
  }
  uint64_t read(uint64_t off, int w) {
    // A bad status read gives 0, which looks like no input and a busy transmitter.
    if (!check(off, w)) return 0;
    switch (off >> shift) {
      case 0: {
        if (in.empty()) return 0;
        uint8_t b = in.front();
        in.pop_front();
        return b;
      }
      case 5: {
        lsr_reads++;
        // Bit 0 of the line status means a received byte is waiting; bit 5 (0x20), added below,
        // means the transmitter can take one.
        uint64_t v = in.empty() ? 0 : 0x01;
        // Every status read uses up one busy poll, including reads made only to look for input.
        if (busy_polls)
          busy_polls--;
        else
          v |= 0x20;
        return v;
      }
      default: return 0;
    }
  }
  void write(uint64_t off, uint64_t v, int w) {
    // Writes to other registers are checked but dropped, so out holds only bytes sent through
    // register 0.
    if (check(off, w) && (off >> shift) == 0) out.push_back(char(v & 0xFF));
  }
};

// A tree whose /chosen names a 16550 at `base`.
Blob tree_16550(uint64_t base, uint32_t shift, uint32_t width) {
  Builder b;
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {1});
  // Two address cells and one size cell make reg three cells long: for 0x1c000000 they are 0,
  // 0x1c000000 and 0x100.
  b.begin("serial@0").str("compatible", "ns16550a").cells("reg", {uint32_t(base >> 32), uint32_t(base), 0x100});
  // Shift 0 and width 1 are left out of the node, so the {0, 1} case also covers a tree that lacks
  // both properties.
  if (shift) b.cells("reg-shift", {shift});
  if (width != 1) b.cells("reg-io-width", {width});
  b.end();
  b.begin("chosen").str("stdout-path", "/serial@0").end();
  b.end();
  return b.blob();
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::remove_all_devices();
    fake::uart_clear();
    console_serial_init(0);
    console_set_tag_name(nullptr);
    console_set_tag_user_fn(nullptr);
    // The tag, the callback and any pending newline outlive a test, so they are dropped before the
    // LF below; what that LF prints is then cleared.
    console_cancel_newline();
    console_putc('\n');  // start on a fresh line
    fake::uart_clear();
  }
  void TearDown() override {
    fake::remove_all_devices();
    // A test may end with the line off or on a 16550 that no longer exists; a null tree brings
    // back the PL011.
    console_serial_init(0);
    console_set_tag_name(nullptr);
    console_set_tag_user_fn(nullptr);
    fake::uart_clear();
  }
  std::string& out() { return fake::uart_output(); }
};

TEST_F(Console, ReportWithoutDeviceTree) {
  EXPECT_EQ(serial_kind(), SERIAL_PL011);
  EXPECT_EQ(serial_base(), 0x9000000u);
  console_report_serial();
  EXPECT_EQ(out(), "Console: serial line is a PL011 at 0x0000000009000000 (no devicetree: QEMU's)\r\n");
}

TEST_F(Console, ReportNamedByQemuTree) {
  Blob qemu = test_fdt::load_file(std::string(DREVALCORE_BUILD_DATA) + "/virt.dtb");
  ASSERT_GT(qemu.size, 40u);
  console_serial_init(qemu.addr());
  EXPECT_EQ(serial_kind(), SERIAL_PL011);
  console_report_serial();
  EXPECT_EQ(out(), "Console: serial line is a PL011 at 0x0000000009000000 (named by the devicetree)\r\n");
}

TEST_F(Console, ValidTreeWithoutUartLeavesTheLineOff) {
  Builder b;
  // The tree is well formed but its path leads to no node. Unlike a null tree, this must not fall
  // back to the PL011.
  b.begin("").begin("chosen").str("stdout-path", "/nowhere").end().end();
  Blob blob = b.blob();
  console_serial_init(blob.addr());
  EXPECT_EQ(serial_kind(), SERIAL_NONE);
  uint64_t before = console_chars_written();
  console_report_serial();
  // The report reaches no serial line; it is still counted as console output.
  EXPECT_EQ(console_chars_written() - before, std::string("Console: no serial line\n").size());
  EXPECT_EQ(out(), "");
  // The byte waits in the PL011 fake, and a line that is off must not see it.
  fake::uart_feed("k");
  EXPECT_EQ(serial_rx_ready(), 0);
  EXPECT_EQ(serial_getc_nowait(), -1);
}

TEST_F(Console, Uart16550WithShiftAndWidth) {
  // The status register, number 5, lands at offset 0x05, 0x14 and 0x0A in turn.
  struct Case {
    uint32_t shift, width;
  } cases[] = {{0, 1}, {2, 4}, {1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "shift " << c.shift << " width " << c.width);
    // Declared inside the loop so that its destructor frees the address range before the next case
    // registers the same one.
    Fake16550 uart(0x1c000000, c.shift, int(c.width));
    Blob blob = tree_16550(0x1c000000, c.shift, c.width);
    console_serial_init(blob.addr());
    ASSERT_EQ(serial_kind(), SERIAL_16550);
    EXPECT_EQ(serial_base(), 0x1c000000u);
    console_report_serial();
    EXPECT_EQ(uart.out, "Console: serial line is a 16550 at 0x000000001c000000 (named by the devicetree)\r\n");
    // 0xFF has to come back as 255, distinct from the -1 that means no input.
    uart.in = {'h', 0xFF};
    EXPECT_EQ(serial_rx_ready_pair(), 1);
    EXPECT_EQ(serial_getc_nowait(), 'h');
    EXPECT_EQ(serial_getc_nowait(), 0xFF);
    EXPECT_EQ(serial_getc_nowait(), -1);
    EXPECT_EQ(uart.bad_accesses, 0);
    EXPECT_EQ(out(), "");  // nothing went to the PL011
  }
}

TEST_F(Console, TaggedLinesByteForByte) {
  console_set_tag_name("Hera");
  EXPECT_STREQ(console_get_tag_name(), "Hera");
  uint64_t before = console_chars_written();
  console_print("a\nb\n");
  EXPECT_EQ(out(), tag("Hera") + "a\r\n" + tag("Hera") + "b\r\n");
  // Only the four characters passed in count; the tags and the added CRs do not.
  EXPECT_EQ(console_chars_written() - before, 4u);

  // An empty line gets no tag: the tag waits for the first character that is not LF.
  fake::uart_clear();
  console_println("");
  console_println("c");
  EXPECT_EQ(out(), "\r\n" + tag("Hera") + "c\r\n");
  fake::uart_clear();
  console_print(nullptr);
  EXPECT_EQ(out(), "");
}

const char* user_ada() { return "ada"; }
const char* user_empty() { return ""; }
const char* user_null() { return nullptr; }

TEST_F(Console, TagUserCallback) {
  struct Case {
    ConsoleTagUserFn fn;
    const char* inner;
  } cases[] = {{user_ada, "ada@Hera"}, {user_empty, "Hera"}, {user_null, "Hera"}, {nullptr, "Hera"}};
  console_set_tag_name("Hera");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inner);
    fake::uart_clear();
    console_set_tag_user_fn(c.fn);
    console_println("x");
    EXPECT_EQ(out(), tag(c.inner) + "x\r\n");
  }
}

TEST_F(Console, TagNameLimitsAndClearing) {
  std::string seventy(70, 'q');
  console_set_tag_name(seventy.c_str());
  // Of 70 characters 63 are kept, and the printed tag is cut the same way.
  EXPECT_EQ(std::string(console_get_tag_name()), seventy.substr(0, 63));
  console_println("x");
  EXPECT_EQ(out(), tag(seventy.substr(0, 63)) + "x\r\n");

  // The cast gives both list elements one type, without which the loop's list would not compile.
  for (const char* clear : {"", static_cast<const char*>(nullptr)}) {
    console_set_tag_name("Zizode");
    console_set_tag_name(clear);
    EXPECT_EQ(console_get_tag_name(), nullptr);
    fake::uart_clear();
    console_println("plain");
    EXPECT_EQ(out(), "plain\r\n");
  }
}

TEST_F(Console, CopyTagName) {
  // The size includes the terminator: 4 leaves room for "Art", 8 fits "Artemis" exactly, and 1
  // yields an empty string.
  struct Case {
    const char* tag;
    uint64_t size;
    const char* want;
  } cases[] = {{"Artemis", 4, "Art"}, {"Artemis", 64, "Artemis"}, {"Artemis", 1, ""},
               {nullptr, 8, ""}, {"Artemis", 8, "Artemis"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.tag ? c.tag : "(none)") << " into " << c.size);
    console_set_tag_name(c.tag);
    char buf[64];
    // The filler makes a missing terminator show up in the comparison.
    std::memset(buf, '#', sizeof buf);
    console_copy_tag_name(buf, c.size);
    EXPECT_STREQ(buf, c.want);
  }
  // Already terminated, so the comparison stays in bounds when size 0 writes nothing.
  char buf[4] = {'#', '#', '#', 0};
  console_set_tag_name("Artemis");
  console_copy_tag_name(buf, 0);
  EXPECT_STREQ(buf, "###");
  console_copy_tag_name(nullptr, 4);
}

TEST_F(Console, PendingNewline) {
  // Without a tag the line-start flag never clears: requests are ignored.
  console_print("x");
  console_request_newline();
  console_print("y\n");
  EXPECT_EQ(out(), "xy\r\n");

  console_set_tag_name("Hera");
  // Right after LF: nothing.
  fake::uart_clear();
  console_request_newline();
  console_print("a");
  EXPECT_EQ(out(), tag("Hera") + "a");

  // After a tagged partial line: LF before the next character, counted.
  fake::uart_clear();
  uint64_t before = console_chars_written();
  console_request_newline();
  console_print("b");
  EXPECT_EQ(out(), "\r\n" + tag("Hera") + "b");
  EXPECT_EQ(console_chars_written() - before, 2u);

  // Withdrawn.
  fake::uart_clear();
  console_request_newline();
  console_cancel_newline();
  // The line is still open after "b", so with the request withdrawn "c" follows on it with neither
  // LF nor tag.
  console_print("c\n");
  EXPECT_EQ(out(), "c\r\n");
}

TEST_F(Console, BusyTransmitterSwitchesTheLineOff) {
  fake::uart_set_tx_busy(true);
  console_putc('z');
  EXPECT_EQ(serial_kind(), SERIAL_NONE);
  fake::uart_set_tx_busy(false);
  uint64_t before = console_chars_written();
  // The transmitter is ready again, yet the line stays off; the six characters are only counted.
  console_print("later\n");
  EXPECT_EQ(out(), "");
  EXPECT_EQ(console_chars_written() - before, 6u);
  fake::uart_feed("k");
  EXPECT_EQ(serial_rx_ready(), 0);
  EXPECT_EQ(serial_getc_nowait(), -1);
}

TEST_F(Console, TransmitGivesUpAfterFourMillionBusyPolls) {
  // With 3999999 busy polls the 4000000th read finds room and the byte goes out. With one more,
  // that last read is still busy, so the byte is dropped and the line goes off.
  for (uint64_t busy : {3999999ull, 4000000ull}) {
    SCOPED_TRACE(busy);
    Fake16550 uart(0x1c000000, 2, 4);
    Blob blob = tree_16550(0x1c000000, 2, 4);
    console_serial_init(blob.addr());
    ASSERT_EQ(serial_kind(), SERIAL_16550);
    uart.busy_polls = busy;
    serial_write_byte('!');
    // The count starts when the fake is built, so it also requires that console_serial_init reads
    // no line status.
    EXPECT_EQ(uart.lsr_reads, 4000000u);
    if (busy < 4000000) {
      EXPECT_EQ(uart.out, "!");
      EXPECT_EQ(serial_kind(), SERIAL_16550);
    } else {
      EXPECT_EQ(uart.out, "");
      EXPECT_EQ(serial_kind(), SERIAL_NONE);
    }
  }
}

// With its FIFO on and found empty, the PL011 takes 16 bytes per flag read;
// with the FIFO off, or a transmitter that is not empty, one byte per read.
TEST_F(Console, Pl011FifoTakesSixteenBytesPerPoll) {
  struct Row {
    bool fifo;
    // Forty bytes need three polls at sixteen each (16 + 16 + 8), or forty polls at one each.
    uint64_t reads;
  } rows[] = {{true, 3}, {false, 40}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fifo);
    fake::uart_set_fifo(r.fifo);
    console_serial_init(0);
    fake::uart_clear();
    for (int i = 0; i < 40; i++) serial_write_byte(static_cast<uint8_t>('a' + i % 26));
    EXPECT_EQ(out().size(), 40u);
    EXPECT_EQ(fake::uart_flag_reads(), r.reads);
  }
  // Within the room counted at a poll, no flag is read again.
  fake::uart_set_fifo(true);
  console_serial_init(0);
  fake::uart_clear();
  serial_write_byte('x');
  // The first byte's poll counted room for 16 and used one, so exactly 15 more go out while the
  // flag says busy. A further byte would have to poll.
  fake::uart_set_tx_busy(true);
  for (int i = 0; i < 15; i++) serial_write_byte('y');  // the room counted at the first poll
  EXPECT_EQ(fake::uart_flag_reads(), 1u);
  fake::uart_set_tx_busy(false);
  fake::uart_set_fifo(false);
  console_serial_init(0);
}

TEST_F(Console, Pl011InputAndOutput) {
  fake::uart_feed(std::string("a\xff", 2));
  EXPECT_EQ(serial_rx_ready(), 1);
  EXPECT_EQ(serial_getc_nowait(), 'a');
  EXPECT_EQ(serial_getc_nowait(), 0xFF);
  EXPECT_EQ(serial_getc_nowait(), -1);
  EXPECT_EQ(serial_rx_ready(), 0);
  EXPECT_EQ(serial_tx_ready(), 1);
  // serial_putc puts a CR before LF, while serial_write_byte sends the byte as it is.
  serial_putc('\n');
  serial_write_byte('\n');
  EXPECT_EQ(out(), "\r\n\n");
}

}  // namespace
