// Console-backed stream functions of the runtime library: what printf, puts,
// fputs, putchar and fwrite put on the serial line (the fake PL011).
#include <gtest/gtest.h>

#include <string>

#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "fakes/fake_mmio.h"

namespace {

class RtStdio : public ::testing::Test {
 protected:
  void SetUp() override {
    console_serial_init(0);  // no device tree: the PL011 at 0x9000000
    fake::uart_clear();
  }
  static std::string out() { return fake::uart_output(); }
};

int32_t via_vfprintf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int32_t n = rt::vfprintf(nullptr, fmt, args);
  va_end(args);
  return n;
}

TEST_F(RtStdio, PrintfPrintsExactlyTheTextWithoutLineEnd) {
  EXPECT_EQ(rt::printf("%s=%llu", "n", 1ull << 40), 15);
  EXPECT_EQ(out(), "n=1099511627776");
  fake::uart_clear();
  // A hex dump made of one printf per byte stays on one line.
  for (uint32_t b = 0; b < 3; b++) rt::printf("%02x ", b);
  EXPECT_EQ(out(), "00 01 02 ");
  fake::uart_clear();
  EXPECT_EQ(rt::printf("line\n"), 5);  // the format supplies its own line end
  EXPECT_EQ(out(), "line\r\n");
}

TEST_F(RtStdio, PrintfFamilyCutsAt255Characters) {
  const std::string long_text(300, 'a');
  EXPECT_EQ(rt::printf("%s!", long_text.c_str()), 255);
  EXPECT_EQ(out(), std::string(255, 'a'));
  fake::uart_clear();
  EXPECT_EQ(rt::fprintf(nullptr, "<%s>", long_text.c_str()), 255);
  EXPECT_EQ(out(), "<" + std::string(254, 'a'));
  fake::uart_clear();
  EXPECT_EQ(via_vfprintf("%d-%s", 7, long_text.c_str()), 255);
  EXPECT_EQ(out(), "7-" + std::string(253, 'a'));
}

TEST_F(RtStdio, PutsEndsTheLineFputsDoesNot) {
  EXPECT_EQ(rt::puts("hello"), 0);
  EXPECT_EQ(rt::puts(nullptr), 0);
  EXPECT_EQ(out(), "hello\r\n\r\n");
  fake::uart_clear();
  EXPECT_EQ(rt::fputs("abc", nullptr), 0);
  EXPECT_EQ(rt::fputs(nullptr, nullptr), 0);
  EXPECT_EQ(out(), "abc");
}

TEST_F(RtStdio, CharacterWritersReturnTheirCharacter) {
  EXPECT_EQ(rt::putchar('A'), 'A');
  EXPECT_EQ(rt::putc('B', nullptr), 'B');
  EXPECT_EQ(rt::fputc('C', nullptr), 'C');
  EXPECT_EQ(out(), "ABC");
}

TEST_F(RtStdio, FwritePrintsSizeTimesCountBytes) {
  const char name[] = "SWAPXYZ";
  EXPECT_EQ(rt::fwrite(name, 1, 4, nullptr), 4u);  // a word's name: size 1, its length
  EXPECT_EQ(out(), "SWAP");
  fake::uart_clear();
  EXPECT_EQ(rt::fwrite(name, 2, 3, nullptr), 3u);
  EXPECT_EQ(out(), "SWAPXY");
  fake::uart_clear();
  EXPECT_EQ(rt::fwrite(nullptr, 1, 4, nullptr), 0u);
  EXPECT_EQ(rt::fwrite(name, 0, 4, nullptr), 4u);
  EXPECT_EQ(out(), "");
}

TEST_F(RtStdio, FgetsRefusesNoBufferOrNoRoom) {
  char buf[4] = "xyz";
  EXPECT_EQ(rt::fgets(nullptr, 4, nullptr), nullptr);
  EXPECT_EQ(rt::fgets(buf, 0, nullptr), nullptr);
  EXPECT_EQ(rt::fgets(buf, -3, nullptr), nullptr);
  EXPECT_STREQ(buf, "xyz");
}

}  // namespace
