// The screen editor: L S SHOW on the block layer's buffers, their ERROR
// lines, and EDIT's command loop driven through a scripted console.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/block_vm_fixture.h"
#include "hera/console_repl.h"
#include "fixtures/vm_word_rows.h"
#include "word_source/block/block_words.h"

namespace {

using vmtest::Result;

// Offset into VM memory where tests place source text. The Forth lines below spell the same number
// out as 4000000, so a change here has to be made in them too.
constexpr uint64_t SCRATCH = 4000000;

class Editor : public blockvm::BlockVm {
 protected:
  void SetUp() override {
    BlockVm::SetUp();
    // The disk is needed because EDIT and S work on screens above the RAM drive, and 5119 has to
    // be a real screen for the upper limit to be tested there.
    formatted_disk();  // screens up to 5119 exist
    while (console_key_available()) console_read_key();
    fake::uart_clear();
  }
  std::string line_of(uint64_t screen, int line) { return layer_bytes(screen).substr(64 * line, 64); }
  // Runs EDIT on a screen with the command lines typed at the console.
  Result edit(Cell screen, const std::vector<std::string>& commands) {
    // All keys are queued before EDIT starts, so each script ends with q to leave the loop. Each
    // command ends in a carriage return, as the Enter key would send it.
    std::string keys;
    for (const std::string& c : commands) keys += c + "\r";
    fake::uart_clear();
    fake::uart_feed(keys);
    std::string line = std::to_string(screen) + " EDIT";
    vm()->error = 0;
    vm_interpret(vm(), line.c_str());
    Result r;
    r.error = vm()->error != 0;
    r.output = vmtest::normalise(fake::uart_output());
    // dsp is the index of the top cell and -1 when the stack is empty, so an empty stack copies
    // nothing. The error flag was read just above, before it is cleared for the next run.
    for (int32_t i = 0; i <= vm()->dsp; i++) r.stack.push_back(vm()->ds[i]);
    vm()->error = 0;
    return r;
  }
  // Takes at most 64 characters: a longer string would wrap the unsigned subtraction and make the
  // std::string constructor throw.
  static std::string pad(const std::string& s) { return s + std::string(64 - s.size(), ' '); }
};

// The rows also fix the order of checks and what is left behind. 16 L reports the line even while
// SCR is 0, so the line is tested before the screen. Missing operands leave the stack as it was (1
// 2 S keeps both cells), while a bad value is consumed. The source range 5242870 + 100 is refused
// because it runs past the end of VM memory.
TEST_F(Editor, WordFailuresAreErrorLines) {
  struct Row {
    const char* line;
    const char* message;
    std::vector<Cell> stack;
  };
  const Row rows[] = {
      {"SHOW", "SHOW: SCR out of range (SCR=0)", {}},
      {"16 L", "L: line out of range (0..15)", {}},
      {"5 SCR ! 16 L", "L: line out of range (0..15)", {}},
      {"-1 L", "L: line out of range (0..15)", {}},
      {"L", "L: stack underflow (needs line# 0..15)", {}},
      {"3 L", "L: SCR out of range (SCR=0)", {}},
      {"5120 SCR ! 3 L", "L: SCR out of range (SCR=5120)", {}},
      {"-7 SCR ! SHOW", "SHOW: SCR out of range (SCR=-7)", {}},
      {"1 2 S", "S: stack underflow (needs c-addr len line#)", {1, 2}},
      {"5 SCR ! 4000000 3 20 S", "S: line out of range (0..15)", {}},
      {"4000000 3 2 S", "S: SCR out of range (SCR=0)", {}},
      {"5 SCR ! 5242870 100 2 S", "S: source range invalid (addr=5242870 len=100)", {}},
      {"5 SCR ! -1 4 2 S", "S: source range invalid (addr=-1 len=4)", {}},
      {"EDIT", "EDIT: stack underflow (needs block#)", {}},
      {"0 EDIT", "EDIT: block out of range", {}},
      {"5120 EDIT", "EDIT: block out of range", {}},
  };
  for (const Row& r : rows) {
    session->clear_stacks();
    // Rows store 5, 5120 or -7 in SCR, and the messages quote SCR, so each row has to start again
    // from 0.
    run("0 SCR !");
    Result res = run(r.line);
    EXPECT_TRUE(res.error) << r.line;
    EXPECT_NE(res.output.find(r.message), std::string::npos) << r.line << "\n" << res.output;
    EXPECT_EQ(res.stack, r.stack) << r.line;
  }
}

TEST_F(Editor, SetLineStoresAtMostSixtyFourBytesAndUpdates) {
  std::string text(100, 'x');
  for (int i = 0; i < 100; i++) text[i] = static_cast<char>('A' + i % 26);
  std::memcpy(vm()->memory + SCRATCH, text.data(), text.size());
  put_block(3073, std::string(1024, '#'));
  Result r = run("3073 SCR ! 4000000 100 3 S");
  EXPECT_FALSE(r.error) << r.output;
  EXPECT_TRUE(r.stack.empty());
  EXPECT_EQ(line_of(3073, 3), text.substr(0, 64));
  EXPECT_EQ(line_of(3073, 4), std::string(64, '#'));
  BlockMeta m{};
  ASSERT_EQ(blk_meta_get(3073, &m), 0);
  EXPECT_NE(m.created, 0u) << "S UPDATEs the screen";

  EXPECT_FALSE(run("4000000 0 5 S").error);
  // The # marks are gone although no text was copied, so S blanks the whole line and does not just
  // overwrite the first len bytes.
  EXPECT_EQ(line_of(3073, 5), std::string(64, ' '));
  EXPECT_FALSE(run("4000000 -9 6 S").error) << "a negative length counts as 0";
  EXPECT_EQ(line_of(3073, 6), std::string(64, ' '));
  EXPECT_FALSE(run("4000000 2 7 S").error);
  EXPECT_EQ(line_of(3073, 7), pad("AB"));
}

TEST_F(Editor, TheEditorWorksOnTheBlockLayerNotTheWindow) {
  put_block(9, "old");
  std::memcpy(vm()->memory + SCRATCH, "new", 3);
  // The first line must come before S: it brings the old block into the VM's window, so the last
  // line can show that S changed the layer's buffer only.
  Result r = run_lines({"9 BLOCK DROP", "9 SCR ! 4000000 3 0 S", "9 BLOCK C@"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(line_of(9, 0), pad("new"));
  EXPECT_EQ(r.stack, std::vector<Cell>{'o'}) << "the window keeps its copy";
}

TEST_F(Editor, LinesPrintControlAndHighBytesAsDots) {
  std::string text(1024, '\0');
  text.replace(64, 6, std::string("a\xC8" "b\x01" "c~", 6));
  put_block(12, text);
  Result r = run("12 SCR ! 1 L");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, pad("a.b.c~") + "\n");
  r = run("SHOW");
  std::string want = "Screen 12:\n";
  for (int l = 0; l < 16; l++) {
    char num[8];
    std::snprintf(num, sizeof num, "%2d: ", l);
    want += num + (l == 1 ? pad("a.b.c~") : std::string(64, ' ')) + "\n";
  }
  EXPECT_EQ(r.output, want);
}

TEST_F(Editor, ShowStopsAtAScreenWithoutABuffer) {
  // Start over with an unformatted disk after the RAM drive.
  ASSERT_EQ(blk_subsys_init(area.data(), area.size()), 0);
  attach_ram_drive();
  blktest::HostDisk& d = mem_disk(4096);
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  uint32_t first = 0, count = 0;
  ASSERT_EQ(blk_device_range(&d.dev, &first, &count), 0);
  ASSERT_EQ(first, 3072u);
  Result r = run(std::to_string(first) + " SCR ! SHOW");
  EXPECT_TRUE(r.error);
  // SHOW prints its heading before it asks for the buffer, so the heading appears even though the
  // word fails.
  EXPECT_EQ(r.output, "Screen " + std::to_string(first) + ":\n");
  r = run("3 L");
  EXPECT_NE(r.output.find("L: address invalid for SCR=" + std::to_string(first) + " line=3"), std::string::npos);
  // The source, one byte at HERE, is valid, which leaves the destination as the reason for the
  // failure. SCR still holds the screen set above.
  r = run("HERE 1 3 S");
  EXPECT_NE(r.output.find("S: destination address invalid"), std::string::npos);
  r = edit(first, {"q"});
  EXPECT_TRUE(r.error) << "EDIT ends when its SHOW fails";
  EXPECT_EQ(r.output.find("SCR "), std::string::npos) << "no prompt";
  EXPECT_TRUE(console_key_available()) << "and reads nothing";
  // Two reads remove the q and the carriage return that EDIT left queued.
  console_read_key();
  console_read_key();
}

TEST_F(Editor, EditSetsLinesAndAnswersEachCommand) {
  // In the fourth command the run of spaces before the number and the tab and spaces after it only
  // separate; the blank between the two words is text and is kept.
  Result r = edit(3080, {"s 3 hello", "s 99 x", "s", "s   4\t  two words  ", "q"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(line_of(3080, 3), pad("hello"));
  EXPECT_EQ(line_of(3080, 4), pad("two words  "));
  // Expected strings begin with the command itself because the console echoes what is typed.
  EXPECT_NE(r.output.find("s 3 hello\nok\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("s 99 x\nerror: bad SCR/line\n"), std::string::npos);
  EXPECT_NE(r.output.find("s\nusage: s <0..15> <text>\n"), std::string::npos);
  EXPECT_NE(r.output.find("SCR 3080> "), std::string::npos);
  // One prompt for each of the five commands: a refused s does not end the loop.
  EXPECT_EQ(vmtest::occurrences(r.output, "SCR 3080> "), 5);
}

TEST_F(Editor, EditLineCommandsAndErrors) {
  put_block(3081, "line zero");
  Result r = edit(3081, {"l", "l 20", "l 0", "h", "", "zz", "q"});
  EXPECT_FALSE(r.error) << "EDIT clears the flag after each command";
  EXPECT_NE(r.output.find("l\nusage: l <0..15>\n"), std::string::npos) << r.output;
  // Two lines come from one failure: L prints its own message, then the editor sees the error flag
  // and adds its own.
  EXPECT_NE(r.output.find("L: line out of range (0..15)\nerror\n"), std::string::npos);
  EXPECT_NE(r.output.find("l 0\n" + pad("line zero") + "\n"), std::string::npos);
  EXPECT_NE(r.output.find("Commands: p=print, l <n>=line, s <n> <text>=set, n=next, b=prev, w=write, q=quit\n"),
            std::string::npos);
  EXPECT_EQ(vmtest::occurrences(r.output, "h for help\n"), 2);
}

TEST_F(Editor, EditMovesBetweenScreensWithinOneTo5119) {
  Result r = edit(5119, {"n", "q"});
  EXPECT_EQ(vmtest::occurrences(r.output, "Screen 5119:"), 2);
  EXPECT_EQ(block_words_scr(vm()), 5119);
  // Traced: entry shows 1, b cannot go lower and shows 1 again, n shows 2, the next n shows 3, and
  // p repeats 3. That gives the counts 2, 1 and 2 below.
  r = edit(1, {"b", "n", "n", "p", "q"});
  EXPECT_EQ(vmtest::occurrences(r.output, "Screen 1:"), 2);
  EXPECT_EQ(vmtest::occurrences(r.output, "Screen 2:"), 1);
  EXPECT_EQ(vmtest::occurrences(r.output, "Screen 3:"), 2);
  EXPECT_EQ(block_words_scr(vm()), 3) << "SCR keeps the last screen shown";
}

TEST_F(Editor, EditWriteFlushesTheDisk) {
  blktest::HostDisk& d = disks.front();
  Result r = edit(3082, {"s 0 saved text", "w", "q"});
  EXPECT_NE(r.output.find("w\nsaved\n"), std::string::npos) << r.output;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.at(disk_offset(d, 3082))), 10), "saved text");

  d.fail_writes = true;
  r = edit(3082, {"s 0 lost?", "w", "q"});
  EXPECT_EQ(r.output.find("\nsaved\n"), std::string::npos) << "a failed write is not reported as saved";
  EXPECT_NE(r.output.find("w\nerror\n"), std::string::npos);
  d.fail_writes = false;
  // The failed write must leave the buffer marked as changed, so that a later flush, once the disk
  // works again, still brings the text to it.
  ASSERT_EQ(blk_flush(0), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(d.at(disk_offset(d, 3082))), 5), "lost?");
}

}  // namespace
