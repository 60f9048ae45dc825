// The v4 console: the line editor and the console loop over fake keys,
// output, ticks and a fake Hera, then the loop over the real engine and the
// small test system.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "drevalcore/console/console.h"
#include "fakes/fake_mmio.h"
#include "kernel/v4_console.h"
#include "kernel/v4_kernel.h"
#include "fixtures/v4_host_fixture.h"

namespace {

// The console's outside world, scripted.
struct Fake {
  std::deque<int32_t> keys;  // -1 none waiting (one idle pass each), -2 the end
  std::string out;
  // Time stands still except in idle passes, each of which adds ticks_per_idle, so the blinking of
  // the cursor can be worked out exactly.
  uint64_t now = 0;
  uint64_t ticks_per_idle = 0;
  std::vector<uint32_t> idle_kept;
  std::vector<int32_t> cursor;
  uint32_t feeds = 0;
  std::vector<std::string> sent;
  // One answer is used up by each line sent; with none left the answer is 1. They are not used
  // when send_fn is set.
  std::deque<int32_t> answers;  // what Hera's console line gives, in order
  std::string stopped_on;
  int32_t (*send_fn)(void*, const char*, uint32_t) = nullptr;
  void* send_user = nullptr;

  // The callbacks are plain function pointers and cannot capture, so each finds its Fake through
  // the user pointer. The Fake must stay in place for as long as the returned record is used.
  V4ConsoleIo io() {
    V4ConsoleIo io{};
    io.key = [](void* u) {
      Fake* f = static_cast<Fake*>(u);
      if (f->keys.empty()) return -2;
      int32_t k = f->keys.front();
      f->keys.pop_front();
      return k;
    };
    io.write = [](void* u, const char* t, uint32_t n) { static_cast<Fake*>(u)->out.append(t, n); };
    io.ticks = [](void* u) { return static_cast<Fake*>(u)->now; };
    io.idle = [](void* u, uint32_t kept) {
      Fake* f = static_cast<Fake*>(u);
      f->idle_kept.push_back(kept);
      f->now += f->ticks_per_idle;
    };
    io.cursor = [](void* u, int32_t shown) { static_cast<Fake*>(u)->cursor.push_back(shown); };
    io.feed = [](void* u) { static_cast<Fake*>(u)->feeds++; };
    io.send = [](void* u, const char* t, uint32_t n) {
      Fake* f = static_cast<Fake*>(u);
      f->sent.emplace_back(t, n);
      if (f->send_fn) return f->send_fn(f->send_user, t, n);
      int32_t r = f->answers.empty() ? 1 : f->answers.front();
      if (!f->answers.empty()) f->answers.pop_front();
      return r;
    };
    io.stopped = [](void* u, const char* line, uint32_t n) { static_cast<Fake*>(u)->stopped_on.assign(line, n); };
    io.user = this;
    return io;
  }
  void type(const std::string& s) {
    // Goes through unsigned char, because a byte above 127 could turn negative and be taken for
    // one of the two special key codes.
    for (char c : s) keys.push_back(static_cast<unsigned char>(c));
  }
};

// Shared by the tests and not cleared between them. The length of a line is what the reader
// returns, so the tests take that many characters and do not look for a closing zero.
char buffer[V4_CONSOLE_LINE_MAX];

TEST(V4LineEditor, KeepsPrintableKeysEchoesThemAndEndsAtReturn) {
  Fake f;
  f.type("ab\tc\x01");
  f.keys.push_back(200);
  f.type("d\r");
  V4ConsoleIo io = f.io();
  EXPECT_EQ(v4_read_line_io(&io, buffer), 4);
  EXPECT_EQ(std::string(buffer, 4), "abcd");
  EXPECT_EQ(f.out, "abcd\n") << "other keys are neither kept nor echoed";
  EXPECT_EQ(f.cursor.front(), 1);
  EXPECT_EQ(f.cursor.back(), 0) << "the cursor is erased at the end";
}

TEST(V4LineEditor, BackspaceTakesBackTheOverflowFirstThenKeptCharacters) {
  Fake f;
  f.keys.push_back(8);  // on an empty line: nothing, not even an echo
  f.type("xy");
  f.keys.push_back(127);
  f.type("\n");
  V4ConsoleIo io = f.io();
  EXPECT_EQ(v4_read_line_io(&io, buffer), 1);
  // A backspace is echoed as back, space, back, which wipes the character on the screen. The first
  // one, on the empty line, leaves no trace in the output.
  EXPECT_EQ(f.out, "xy\b \b\n");

  Fake g;
  // Of 1026 characters 1024 are kept and two overflow. Three backspaces take back the two first
  // and then one kept character, which leaves 1023 and a line that is no longer too long.
  g.type(std::string(1026, 'k'));
  for (int i = 0; i < 3; i++) g.keys.push_back(8);
  g.type("\n");
  io = g.io();
  EXPECT_EQ(v4_read_line_io(&io, buffer), 1023);
}

TEST(V4LineEditor, ALineOf1024IsKeptAndOneMoreCharacterOverflows) {
  Fake f;
  f.type(std::string(1024, 'a') + "\n" + std::string(1025, 'b') + "\n");
  V4ConsoleIo io = f.io();
  EXPECT_EQ(v4_read_line_io(&io, buffer), 1024);
  f.out.clear();
  // The overflow is reported only at the end of the line, in place of a length. The characters
  // that fitted are still in the buffer, but the line is not to be used.
  EXPECT_EQ(v4_read_line_io(&io, buffer), static_cast<int32_t>(V4_LINE_OVERFLOWED));
  EXPECT_EQ(f.out, std::string(1025, 'b') + "\n") << "the 1025th is echoed but not kept";
  EXPECT_EQ(buffer[1023], 'b');
}

TEST(V4LineEditor, IdlePassesRunWhileNoKeyWaitsAndTheCursorBlinks) {
  Fake f;
  // At 30 ticks a pass, the second pass brings the clock to 60, the first value beyond the 50
  // ticks of a blink. The single pass after the z is the one that sees one character kept.
  f.ticks_per_idle = 30;
  for (int i = 0; i < 4; i++) f.keys.push_back(-1);
  f.type("z");
  f.keys.push_back(-1);
  f.type("\n");
  V4ConsoleIo io = f.io();
  EXPECT_EQ(v4_read_line_io(&io, buffer), 1);
  EXPECT_EQ(f.idle_kept, (std::vector<uint32_t>{0, 0, 0, 0, 1})) << "the idle pass knows what is kept";
  // Shown at the start, erased once 50 ticks passed, shown again by the key,
  // erased at the end.
  EXPECT_EQ(f.cursor, (std::vector<int32_t>{1, 0, 1, 0}));
  Fake ended;
  io = ended.io();
  EXPECT_EQ(v4_read_line_io(&io, buffer), V4_INPUT_ENDED);
}

TEST(V4ConsoleLoop, AnswersByTheResultOfTheLine) {
  // Results of sending a line, with what the console prints for each. 0 and -3 print nothing, and
  // -2 also hands the line to the stopped callback. The step returns 1 for all of them, even for a
  // stopped node, as 0 is kept for the end of the input.
  struct {
    int32_t result;
    std::string answer;
  } cases[] = {
      {1, " ok\n"},
      {2, " ERROR\n"},
      {-1, "Line too long\n ERROR\n"},
      {-5, "Message refused\n ERROR\n"},
      {0, ""},
      {-3, ""},
      {-2, "Quillmoth v4: the node stopped on a fault\n"},
  };
  for (auto& c : cases) {
    Fake f;
    f.type("5 DUP . . CR\n");
    f.answers = {c.result};
    V4ConsoleIo io = f.io();
    EXPECT_EQ(v4_console_step(&io, buffer), 1);
    EXPECT_EQ(f.out, std::string(V4_PROMPT) + "5 DUP . . CR\n" + c.answer) << c.result;
    EXPECT_EQ(f.sent, std::vector<std::string>{"5 DUP . . CR"});
    EXPECT_EQ(f.feeds, 1u) << "the Stadium is fed before the prompt";
    EXPECT_EQ(f.stopped_on, c.result == -2 ? "5 DUP . . CR" : "");
  }
}

TEST(V4ConsoleLoop, ALineTooLongIsRefusedWithoutReachingHera) {
  Fake f;
  f.type(std::string(1025, 'x') + "\n");
  V4ConsoleIo io = f.io();
  EXPECT_EQ(v4_console_step(&io, buffer), 1);
  EXPECT_TRUE(f.sent.empty());
  // The last 22 characters are the echoed newline, the message and the ERROR line.
  EXPECT_EQ(f.out.substr(f.out.size() - 22), "\nLine too long\n ERROR\n");
}

TEST(V4ConsoleLoop, HeraWantingMoreGetsFurtherLinesWithoutAPrompt) {
  Fake f;
  f.type(": SQ\nDUP *\n" + std::string(1030, 'y') + "\n;\n");
  // -4 asks for a further line. The overlong line in the middle is refused on the spot, uses up no
  // answer and does not end the exchange, so the 1 still belongs to the closing semicolon.
  f.answers = {-4, -4, 1};
  V4ConsoleIo io = f.io();
  EXPECT_EQ(v4_console_step(&io, buffer), 1);
  EXPECT_EQ(f.sent, (std::vector<std::string>{": SQ", "DUP *", ";"}));
  EXPECT_EQ(f.out, std::string(V4_PROMPT) + ": SQ\nDUP *\n" + std::string(1030, 'y') + "\nLine too long\n ERROR\n;\n ok\n")
      << "one prompt, one answer";
  EXPECT_EQ(v4_console_step(&io, buffer), 0) << "the input ended";
}

// ---- The loop over the engine --------------------------------------------------

struct ConsoleOverEngine : blktest::BlkTest {
  v4test::TestHost t;
  void SetUp() override {
    BlkTest::SetUp();
    capsule_root_key_reset_for_tests();
    ASSERT_TRUE(t.up_to_identity());
    // Bringing the host up may print too; clearing afterwards leaves just what the test's own
    // lines cause.
    v4test::printed().clear();
  }
};

TEST_F(ConsoleOverEngine, LinesReachHeraAndHerAnswersComeBack) {
  Fake f;
  f.send_user = t.get();
  // Keys and output stay scripted, but the line now goes through the real v4_console_line, so its
  // result decides the console's answer.
  f.send_fn = [](void* u, const char* text, uint32_t n) {
    return v4_console_line(static_cast<V4Host*>(u), V4_HERA_ID, text, n);
  };
  f.type("5 DUP . . CR\n");
  f.type(std::string(1025, 'q') + "\n");
  V4ConsoleIo io = f.io();
  EXPECT_EQ(v4_console_step(&io, buffer), 1);
  // The small test system prints the line it was given as text; it does not run it, which would
  // have printed numbers.
  EXPECT_EQ(v4test::printed(), "5 DUP . . CR") << "what Hera printed";
  EXPECT_EQ(f.out.substr(f.out.size() - 4), " ok\n");
  // The fill of the queue is noted after the first line, so that the comparison below shows the
  // overlong line never entered the mesh.
  uint32_t queued = mesh_in_queue(&t->mesh, 0, 1)->used;
  EXPECT_EQ(v4_console_step(&io, buffer), 1);
  EXPECT_EQ(f.out.substr(f.out.size() - 21), "Line too long\n ERROR\n");
  EXPECT_EQ(mesh_in_queue(&t->mesh, 0, 1)->used, queued);
}

TEST(V4Kernel, NodeIdentityAndTheBirthLine) {
  VmId hera = node_identity(10);
  EXPECT_EQ(hera.lo, 0x4E4F444500000000ull);
  EXPECT_EQ(hera.hi, 10u);
  // The id is cut to its low 32 bits: 0x100000005 becomes 5.
  EXPECT_EQ(node_identity(0x100000005ull).hi, 5u) << "the id as an unsigned 32-bit number";

  console_serial_init(0);
  console_set_tag_name(nullptr);
  // Cleared after the console is set up and before the birth line is written, so the search looks
  // at this output alone and not at that of earlier tests.
  fake::uart_clear();
  auto n = v4test::make_node();
  v4_host_birth_parity(0, 1, 20, n.get());
  EXPECT_NE(fake::uart_output().find("PARITY:V4_BIRTH node=20 dict_hash=0xa8c7f832281a39c5"), std::string::npos)
      << fake::uart_output();
}

}  // namespace
