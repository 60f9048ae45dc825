// The v3 console over a scripted serial line: line ends, erase, the line
// limit, the REPL's answers and the USE rule.
#include <gtest/gtest.h>

#include <string>

#include "hera/console_repl.h"
#include "fakes/fake_mmio.h"
#include "fixtures/vm_session.h"

namespace {

std::string read_line(const std::string& keys, uint64_t size = 1025) {
  fake::uart_feed(keys);
  char buf[1100];
  uint64_t n = console_read_line(buf, size, nullptr, false);
  EXPECT_EQ(n, std::string(buf).size());
  return buf;
}

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    console_serial_init(0);
    fake::uart_clear();
    while (console_key_available()) console_read_key();  // no push-back left over
    fake::uart_clear();
  }
};

TEST_F(Console, LineEndPairsEndOneLineEach) {
  EXPECT_EQ(read_line("ab\r\ncd\n\ref\r\r"), "ab");
  EXPECT_EQ(read_line(""), "cd");
  EXPECT_EQ(read_line(""), "ef");
  EXPECT_EQ(read_line(""), "");  // the second CR was pushed back: an empty line
}

TEST_F(Console, EraseAndControlCharacters) {
  EXPECT_EQ(read_line("\x7f\bab\x7f\x01" "c\n"), "ac");
  EXPECT_EQ(fake::uart_output(), "ab\b \bc\r\n");  // nothing echoed for erase on an empty line
}

TEST_F(Console, TheLineHolds1024Characters) {
  std::string keys(1030, 'x');
  EXPECT_EQ(read_line(keys + "\n").size(), 1024u);
  EXPECT_EQ(read_line("abcdef\n", 4), "abc");
}

TEST_F(Console, KeyAvailablePushesBackWhatCame) {
  EXPECT_FALSE(console_key_available());
  fake::uart_feed("q");
  EXPECT_TRUE(console_key_available());
  EXPECT_TRUE(console_key_available());
  EXPECT_EQ(console_read_key(), 'q');
  EXPECT_FALSE(console_key_available());
}

TEST(ConsoleUse, LinesEndingWithUse) {
  struct {
    const char* line;
    bool use;
  } cases[] = {{"USE", true},        {"S\" lab\" USE", true}, {"x USE \t ", true}, {"x\tUSE", true},
               {"REUSE", false},     {"USE x", false},        {"use", false},      {"", false},
               {"   USE", true},     {"US", false}};
  for (auto& c : cases) EXPECT_EQ(console_line_ends_with_use(c.line), c.use) << c.line;
}

TEST_F(Console, ReplAnswersOkAndErrorAndGoesOn) {
  vmtest::Session s;
  fake::uart_clear();
  fake::uart_feed("2 3 +\r\n");
  EXPECT_TRUE(console_repl_step(s.vm()));
  fake::uart_feed("FOO\r\n");
  EXPECT_TRUE(console_repl_step(s.vm()));
  fake::uart_feed("\r\n");
  EXPECT_TRUE(console_repl_step(s.vm()));
  fake::uart_feed("1 +\r\n");
  EXPECT_TRUE(console_repl_step(s.vm()));
  std::string out = vmtest::normalise(fake::uart_output());
  EXPECT_EQ(out,
            "ok> 2 3 +\n ok\n"
            "ok> FOO\nUNKNOWN WORD: 'FOO'\n ERROR\n"
            "ok> \n ok\n"
            "ok> 1 +\n ok\n");
  ASSERT_EQ(s.vm()->dsp, 0);
  EXPECT_EQ(s.vm()->ds[0], 6);
  EXPECT_EQ(s.vm()->error, 0u);
}

TEST_F(Console, PromptBytes) {
  console_print_prompt();
  EXPECT_EQ(fake::uart_output(), "\x1b[38;2;85;255;255mok> \x1b[39m");
}

}  // namespace
