// The v3 console over a scripted serial line: line ends, erase, the line
// limit, escape sequences of cursor and function keys, the REPL's answers and
// the USE rule.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hera/console_repl.h"
#include "drevalcore/console/console_break.h"
#include "drevalcore/virtio/virtio_input.h"
#include "drevalcore/timer/timer.h"
#include "fakes/fake_mmio.h"
#include "fixtures/vm_session.h"
#include "forth/vm_fleet.h"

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

TEST_F(Console, EscapeSequencesOfKeysAreConsumed) {
  struct {
    const char* name;
    std::string keys;
    std::vector<std::string> lines;  // the lines the keys make, in order
  } cases[] = {
      {"cursor keys mid-line", "ab\x1b[D\x1b[Cc\n", {"abc"}},
      {"all four, then a line", "\x1b[A\x1b[B\x1b[C\x1b[D2 3 + .\r", {"2 3 + ."}},
      {"application cursor and F1-F4", "\x1bOA\x1bOP\x1bOSx\n", {"x"}},
      {"modifiers", "\x1b[1;5C\x1b[1;2Dx\n", {"x"}},
      {"editing and function keys", "\x1b[3~\x1b[2~\x1b[5~\x1b[15~\x1b[24~x\n", {"x"}},
      {"home and end", "\x1b[H\x1b[F\x1b[1~\x1b[4~x\n", {"x"}},
      {"the Linux console's F1", "\x1b[[Ax\n", {"x"}},
      {"a lone ESC before a letter", "a\x1b" "b\n", {"ab"}},
      {"a lone ESC before the line end", "ab\x1b\ncd\n", {"ab", "cd"}},
      {"ESC ESC [ D", "\x1b\x1b[Dx\n", {"x"}},
      {"a line end cuts a sequence", "ab\x1b[1\nxy\n", {"ab", "xy"}},
      {"and an SS3 one", "\x1bO\nz\n", {"", "z"}},
      {"a control byte inside a sequence", "\x1b[2\x01q\n", {"q"}},
  };
  for (auto& c : cases) {
    fake::uart_clear();
    fake::uart_feed(c.keys);
    std::string echoed;
    for (const std::string& want : c.lines) {
      char buf[64];
      uint64_t n = console_read_line(buf, sizeof buf, nullptr, false);
      EXPECT_EQ(std::string(buf, n), want) << c.name;
      echoed += want + "\r\n";
    }
    EXPECT_EQ(fake::uart_output(), echoed) << c.name << ": only the typed characters are echoed";
    EXPECT_FALSE(console_key_available()) << c.name << ": no byte left over";
  }
}

// An ESC whose next byte comes later than a terminal's burst is a lone ESC;
// bytes within the wait still belong to its sequence.
TEST_F(Console, TheWaitAfterEscSeparatesALoneEsc) {
  fake::set_counter(0);
  timer_init(nullptr);
  struct {
    uint64_t after_ms;
    const char* rest;
    const char* line;
  } cases[] = {{50, "[Dx\n", "x"}, {150, "[Dx\n", "[Dx"}};
  for (auto& c : cases) {
    fake::uart_clear();
    uint64_t start = timer_monotonic_ns();
    bool fed = false;
    fake::set_relax_hook([&] {
      fake::advance_counter(62500);  // 1 ms at 62.5 MHz
      if (!fed && timer_monotonic_ns() - start >= c.after_ms * 1000000) {
        fake::uart_feed(c.rest);
        fed = true;
      }
    });
    fake::uart_feed("\x1b");
    char buf[64];
    uint64_t n = console_read_line(buf, sizeof buf, nullptr, false);
    fake::set_relax_hook(nullptr);
    EXPECT_EQ(std::string(buf, n), c.line) << "rest after " << c.after_ms << " ms";
  }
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

// A key event as the virtio keyboard's interrupt hands it on.
void key_event(uint16_t code, int32_t value) {
  if (!console_break_key_event(code, value)) virtio_input_put_key(code, value);
}

// Lines an attacker types: each must leave the console able to run the next
// line, shown by 2 3 + . answering 5 after it.
// Runs the REPL on keys (one pass per line in them) while the interrupt side
// runs tick every millisecond; the console text of all passes.
std::string repl_with_ticks(VM* vm, const std::string& keys, int passes, std::function<void(int)> tick) {
  fake::uart_clear();
  fake::uart_feed(keys);
  std::atomic<bool> done{false};
  std::thread irq([&] {
    for (int i = 0; !done; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      tick(i);
    }
  });
  for (int i = 0; i < passes; i++) EXPECT_TRUE(console_repl_step(vm));
  done = true;
  irq.join();
  return vmtest::normalise(fake::uart_output());
}

TEST_F(Console, AFailedLineLeavesAStackTheNextLineCanUse) {
  vmtest::Session s;
  std::string out = repl_with_ticks(s.vm(), "DEFER D : F DUP D ; ' F IS D 1 F\r\nDEPTH .\r\n2 3 + .\r\n", 3,
                                    [](int) {});
  EXPECT_EQ(out,
            "ok> DEFER D : F DUP D ; ' F IS D 1 F\nDUP: Stack overflow\n ERROR\n"
            "ok> DEPTH .\n0  ok\n"
            "ok> 2 3 + .\n5  ok\n");
  // A failed line with a stack that is not full keeps it.
  out = repl_with_ticks(s.vm(), "1 2 FOO\r\n. .\r\n", 2, [](int) {});
  EXPECT_EQ(out, "ok> 1 2 FOO\nUNKNOWN WORD: 'FOO'\n ERROR\nok> . .\n2 1  ok\n");
}

TEST_F(Console, HereStaysBetweenTheFenceAndTheLimit) {
  vmtest::Session s;
  VM* vm = s.vm();
  uint64_t here = vm->here;
  std::string out = repl_with_ticks(vm, "HERE NEGATE ALLOT : X 1 2 3 ; X . . .\r\n2 3 + .\r\n", 2, [](int) {});
  EXPECT_EQ(out, "ok> HERE NEGATE ALLOT : X 1 2 3 ; X . . .\n ERROR\nok> 2 3 + .\n5  ok\n");
  EXPECT_EQ(vm->here, here);
  // With the fence raised to HERE: the line, whether ALLOT refuses, and
  // where HERE ends relative to the fence.
  struct {
    std::string line;
    bool refused;
    int64_t moved;
  } cases[] = {
      {"16 ALLOT -16 ALLOT", false, 0},         // back down to the fence
      {"8 ALLOT -16 ALLOT", true, 8},           // the second one would pass it
      {"-1 ALLOT", true, 0},
      {"5242880 ALLOT", true, 0},               // past the VM's memory
      {"-9223372036854775807 ALLOT", true, 0},  // wraps
  };
  for (auto& c : cases) {
    vm->fence_here = vm->here;
    uint64_t fence = vm->here;
    out = repl_with_ticks(vm, c.line + "\r\n", 1, [](int) {});
    EXPECT_EQ(out.find(" ERROR") != std::string::npos, c.refused) << c.line << ": " << out;
    EXPECT_EQ(static_cast<int64_t>(vm->here - fence), c.moved) << c.line;
  }
  out = repl_with_ticks(vm, ": Y 1 2 3 ; Y . . .\r\n", 1, [](int) {});
  EXPECT_EQ(out, "ok> : Y 1 2 3 ; Y . . .\n3 2 1  ok\n");
}

TEST_F(Console, TheBreakKeyEndsARunningLine) {
  vmtest::Session s;
  VM* vm = s.vm();
  struct {
    const char* name;
    std::string keys;
    std::function<void(int)> tick;  // the interrupt side: heartbeat ticks, keyboard interrupts
  } cases[] = {
      // Ctrl-C waits in the serial line until the first input check reads
      // it (from the 30th tick on); the line typed after it is kept for the
      // next prompt.
      {"serial", ": X BEGIN AGAIN ; X\r\n\x03" "2 3 + .\r\n",
       [](int i) {
         if (i >= 30) console_break_tick();
       }},
      // The serial check finds nothing until the 30th tick, when the keyboard
      // sends Ctrl and C (an interrupt) after the loop ran a while.
      {"keyboard", ": X BEGIN AGAIN ; X\r\n2 3 + .\r\n",
       [](int i) {
         console_break_tick();
         if (i == 30) {
           key_event(29, 1);
           key_event(46, 1);
           key_event(46, 0);
           key_event(29, 0);
         }
       }},
      // A KEY waiting inside the line returns the break character; the
      // line ends at the next word.
      {"in KEY", ": X BEGIN KEY DROP AGAIN ; X\r\nab\x03" "2 3 + .\r\n", [](int) { console_break_tick(); }},
  };
  for (auto& c : cases) {
    uint64_t words = vm->engine.words_executed;
    std::string out = repl_with_ticks(vm, c.keys, 2, c.tick);
    std::string line = c.keys.substr(0, c.keys.find('\r'));
    EXPECT_EQ(out, "ok> " + line + "\n ERROR\nok> 2 3 + .\n5  ok\n") << c.name;
    if (std::string(c.name) != "in KEY") {
      EXPECT_GT(vm->engine.words_executed - words, 1000u) << c.name << ": the loop ran before the break";
    }
    EXPECT_FALSE(console_break_pending()) << c.name;
    EXPECT_EQ(vm_switch_pending, 0u) << c.name;
  }
}

TEST_F(Console, BreakKeysAtThePromptAreNotKeys) {
  vmtest::Session s;
  // Ctrl-C on the serial line is a control character (ignored) and the
  // keyboard chord types nothing; neither ends the next line.
  key_event(29, 1);
  key_event(46, 1);
  key_event(29, 0);
  key_event(46, 1);  // C alone is a key again
  key_event(28, 1);
  std::string out = repl_with_ticks(s.vm(), "\x03", 1, [](int) { console_break_tick(); });
  EXPECT_EQ(out, "ok> c\nUNKNOWN WORD: 'c'\n ERROR\n");
  out = repl_with_ticks(s.vm(), "\x03" "2 3 + .\r\n", 1, [](int) { console_break_tick(); });
  EXPECT_EQ(out, "ok> 2 3 + .\n5  ok\n");
  EXPECT_FALSE(console_break_pending());
}

}  // namespace
