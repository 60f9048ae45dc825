// The system word set: comments, restarts, ABORT and ABORT" (interpreted and
// compiled), EXECUTE with its checks and the ACL gate, the listings (WORDS,
// VLIST, SEE, which never follows a cell that is not an entry), and REBOOT
// against a fake UEFI variable store.
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "drevalcore/startup/kernel.h"
#include "drevalcore/boot/loader.h"
#include "drevalcore/boot/uefi.h"
#include "fixtures/vm_session.h"

namespace {

using vmtest::Case;
using vmtest::Session;

TEST(SystemWords, Table) {
  // Each row gives the lines to run, the expected console text, the stack bottom first, and the
  // error flag. The ABORT" rows fix how the text is cut: with 9 ABORT"  spaced text " one blank
  // separates the word, further leading blanks are dropped, and the blank before the closing quote
  // is kept. (ABORT") needs three cells: with two it leaves them alone and sets the error, while
  // -1 -5 3 is consumed and then refused.
  vmtest::run_cases({
      {{"( a ( b ) c ) 1"}, "", {1}, false},
      {{"( a) 1"}, "( Unterminated comment", {}, false},
      {{"1 ( x )) 2"}, "", {1}, false},  // "))" is not a closing word: the rest is comment
      {{"1 2 \\ 3"}, "", {1, 2}, false},
      {{"1 2 WARM"}, "FORTH-79 Warm Start\nSystem restarted.\n", {}, false},
      {{"79-STANDARD"}, "FORTH-79 Standard compliance: ACTIVE\nSystem conforms to FORTH-79 specification\n", {-1}, false},
      {{"5 ' DUP EXECUTE"}, "", {5, 5}, false},
      {{"12345 EXECUTE"}, "", {12345}, true},
      {{"EXECUTE"}, "", {}, true},
      {{"NOP"}, "", {}, false},
      {{"SAVE-SYSTEM"}, "Error: Cannot create system image file\n", {}, true},
      {{"1 2 QUIT 3"}, "", {1, 2, 3}, false},
      {{": BAD-WORD QUIT ;"}, "", {}, true},
      {{"1 2 ABORT 3"}, "", {}, false},
      {{"0 ABORT\" stop\" 7"}, "", {7}, false},
      {{"-1 ABORT\" stop\" 1 2"}, "stop\n", {}, false},
      {{"ABORT\" stop\""}, "", {}, true},
      {{"-1 ABORT\" no closing quote"}, "", {-1}, true},
      {{": A ABORT\" stop\" 5 ;", "0 A"}, "", {5}, false},
      {{": A ABORT\" stop\" 5 ;", "-1 A 1 2"}, "stop\n", {}, false},
      {{": A 9 ABORT\"  spaced text \" 5 ;", "1 2 -1 A"}, "spaced text \n", {}, false},
      {{": E ABORT\" \" 5 ;", "0 E", "-1 E 1"}, "", {}, false},
      {{"0 0 0 (ABORT\")"}, "", {}, false},
      {{"-1 -5 3 (ABORT\")"}, "", {}, true},
      {{"1 2 (ABORT\")"}, "", {1, 2}, true},
      {{"SEE"}, "SEE: word name required\n", {}, true},
      {{"SEE NOSUCHWORD"}, "SEE: 'NOSUCHWORD' not found\n", {}, true},
  });
}

TEST(SystemWords, ColdKeepsTheDictionaryAndHere) {
  Session s;
  s.run(": K 42 ; VARIABLE V 7 V !");
  // Both marks are taken before COLD runs, so the later comparisons show that neither the
  // free-space pointer nor the newest entry moved.
  uint64_t here = s.vm()->here;
  DictEntry* latest = s.vm()->latest;
  vmtest::Result r = s.run("1 2 COLD K V @");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.output, "FORTH-79 Cold Start\nSystem initialized.\n");
  // COLD drops the 1 and 2 but the rest of its line still runs, so K gives 42 and V @ gives 7.
  EXPECT_EQ(r.stack, (std::vector<Cell>{42, 7}));
  EXPECT_EQ(s.vm()->here, here);
  EXPECT_EQ(s.vm()->latest, latest);
  // What is compiled next goes above the old definitions, not over them.
  r = s.run(": K2 99 ; K");
  // The session keeps its stack between run() calls, so the 42 that K pushes here lands on top of
  // the earlier 42 and 7.
  EXPECT_EQ(r.stack, (std::vector<Cell>{42, 7, 42}));
}

TEST(SystemWords, ByeSetsTheHaltFlag) {
  Session s;
  vmtest::Result r = s.run("BYE");
  EXPECT_EQ(r.output, "Goodbye!\n");
  EXPECT_EQ(s.vm()->halt, 1u);
}

TEST(SystemWords, ExecutePassesTheAclGate) {
  Session s;
  s.run("' NOP EXECUTE");  // ' and EXECUTE have run once and are allowed
  // The order matters: once ACL-RECHECK exists it decides every check that falls due, so ' and
  // EXECUTE must have been through theirs already. The body drops what it is given, and 1 0 / then
  // raises the error that counts as a refusal.
  s.run(": ACL-RECHECK DROP 1 0 / ;");  // a policy that refuses every word it checks
  DictEntry* dup = s.find("DUP");
  // Without this the entry could still be running on an earlier permission, and the policy would
  // not be asked about DUP.
  dup->acl_ttl = 0;  // DUP is due for its policy check
  vmtest::Result r = s.run("5 ' DUP EXECUTE");
  EXPECT_TRUE(r.error);
  // An executed DUP would have left 5 5; after the refusal even the 5 is gone.
  EXPECT_TRUE(r.stack.empty()) << "DUP ran without its check";
  EXPECT_NE(r.output.find("ACL: denied 'DUP'"), std::string::npos) << r.output;
  EXPECT_EQ(dup->acl_allow, 0);
}

TEST(SystemWords, SeeListsBodiesAndFollowsOnlyEntries) {
  Session s;
  EXPECT_EQ(s.run("SEE DUP").output, ": DUP\n  <primitive with data: 0>\n;\n");
  EXPECT_EQ(s.run("7 CONSTANT SEVEN SEE SEVEN").output, ": SEVEN\n  <primitive with data: 7>\n;\n");
  // Offsets count bytes from the operand cell itself. Here the operand takes 8 bytes and LIT 2
  // takes 16, so 24 lands on EXIT.
  EXPECT_EQ(s.run(": T 1 IF 2 THEN ; SEE T").output, ": T\n  LIT 1  (0BRANCH) (offset=24)  LIT 2  EXIT\n;\n");
  // The operand of (LOOP) sits at byte 56 of the body, so -16 goes back to byte 40, the cell
  // holding I.
  EXPECT_EQ(s.run(": L 3 0 DO I LOOP ; SEE L").output,
            ": L\n  LIT 3  LIT 0  (DO)  I  (LOOP) (offset=-16)  EXIT\n;\n");
  EXPECT_EQ(s.run(": P .\" hi\" ; SEE P").output, ": P\n  (do-string) \"hi\"  EXIT\n;\n");

  // A literal that equals an xt is shown as the number it is.
  auto dup = static_cast<Cell>(reinterpret_cast<UCell>(s.find("DUP")));
  // The entry's address is typed as a decimal number, so the compiled operand has the same bits as
  // an xt; SEE has to tell the two apart by the LIT in front.
  std::string out = s.run(": X " + std::to_string(dup) + " ; SEE X").output;
  EXPECT_EQ(out, ": X\n  LIT " + std::to_string(dup) + "  EXIT\n;\n");

  // A cell that is no entry is shown as data and never followed; a zero cell ends.
  s.run(": Y 1 2 3 ;");
  DictEntry* y = s.find("Y");
  // The data field holds an offset into VM memory, not a host pointer. Y's body is LIT 1 LIT 2 LIT
  // 3 EXIT in 8-byte cells, so the patched cells are at bytes 16, 40 and 48.
  uint8_t* body = s.vm()->memory + *vm_word_data_field(y);
  Cell forged = 0x40001234;
  std::memcpy(body + 16, &forged, 8);  // the second LIT
  Cell zero = 0;
  std::memcpy(body + 40, &zero, 8);  // the third literal's cell after its LIT: read as operand
  std::memcpy(body + 48, &zero, 8);  // EXIT
  // With its LIT overwritten, the 2 at byte 24 is no longer an operand and is listed as data of
  // its own. The zero at byte 40 still follows a LIT and prints as LIT 0; the zero at byte 48
  // stands where an entry is expected and ends the listing.
  EXPECT_EQ(s.run("SEE Y").output,
            ": Y\n  LIT 1  <data 1073746484>  <data 2>  LIT 0\n  <null entry>\n;\n");

  // The text of a compiled ABORT" is data behind a branch.
  EXPECT_EQ(s.run(": Q ABORT\" stop\" ; SEE Q").output.rfind(": Q\n  (BRANCH) (offset=16)  <data ", 0), 0u);
}

TEST(SystemWords, WordsAndVlist) {
  Session s;
  s.run(": ZZ ;");
  uint32_t total = 0;
  // The expected total comes from walking the dictionary links, so the test holds however many
  // words the session registers.
  for (DictEntry* e = s.vm()->latest; e; e = e->link) total++;
  std::string out = s.run("WORDS").output;
  // The walk starts at the latest entry, so the word just defined has to come first. rfind with
  // position 0 is a prefix test.
  ASSERT_EQ(out.rfind("Words in current vocabulary:\nZZ ", 0), 0u) << out;
  std::vector<std::string> lines;
  for (size_t p = 0, q; (q = out.find('\n', p)) != std::string::npos; p = q + 1) lines.push_back(out.substr(p, q - p));
  // One heading, the rows of eight names rounded up, and the total line. With 17 words that is 1 +
  // (17 + 7) / 8 + 1 = 5 lines.
  ASSERT_EQ(lines.size(), 1 + (total + 7) / 8 + 1);
  EXPECT_EQ(lines.back(), "Total: " + std::to_string(total) + " words");
  uint32_t names = 0;
  // The bounds skip the heading and the total line. Each name is followed by one blank, so
  // counting blanks counts names.
  for (size_t i = 1; i + 1 < lines.size(); i++) {
    uint32_t n = 0;
    for (char c : lines[i]) n += c == ' ';
    EXPECT_EQ(lines[i].back(), ' ');
    // The last row of names may be short; the rows before it must be full.
    if (i + 2 < lines.size()) {
      EXPECT_EQ(n, 8u) << lines[i];
    }
    names += n;
  }
  EXPECT_EQ(names, total);

  out = s.run("VLIST").output;
  EXPECT_EQ(out.rfind("Complete vocabulary listing:\nName                 Address    Flags\n"
                      "-------------------- ---------- -----\n",
                      0),
            0u);
  // Names are padded to 20 columns and then separated by one blank: ZZ takes 18 blanks of padding,
  // DUP 17.
  EXPECT_TRUE(std::regex_search(out, std::regex("\nZZ {18} 0x[0-9a-f]+ 10\n")));
  EXPECT_TRUE(std::regex_search(out, std::regex("\nDUP {17} 0x[0-9a-f]+ 00\n")));
  EXPECT_NE(out.find("Total: " + std::to_string(total) + " words\n"), std::string::npos);

  // PAGE is checked in the raw UART text, which must hold the terminal sequences that clear the
  // screen and move the cursor home.
  fake::uart_clear();
  s.run("PAGE");
  EXPECT_NE(fake::uart_output().find("\x1b[2J\x1b[H"), std::string::npos);
}

// ---- REBOOT against a fake variable store --------------------------------------

struct FakeStore {
  // Variable name to its attributes and its bytes.
  std::map<std::u16string, std::pair<uint32_t, std::vector<uint8_t>>> vars;
  int resets = 0;
  // Starts at a value that is no UEFI reset type, so a reset that did not happen cannot be taken
  // for a cold one.
  uint32_t reset_type = 99;
  bool fail_boot_args = false;
};
// Global because the fakes are plain function pointers with no context argument; SetUp replaces it
// so that tests do not see each other's variables.
FakeStore store;

EfiStatus fake_get(const char16_t* name, const EfiGuid* vendor, uint32_t* attr, EfiUintn* size, void* data) {
  if (!efi_guid_equal(*vendor, BOOT_VARS_GUID)) return EFI_NOT_FOUND;
  auto it = store.vars.find(name);
  if (it == store.vars.end()) return EFI_NOT_FOUND;
  // The caller passes its buffer size in *size and gets the stored size back, as with GetVariable.
  // Nothing is copied unless the whole value fits.
  if (*size < it->second.second.size()) return EFI_BUFFER_TOO_SMALL;
  *size = it->second.second.size();
  if (attr) *attr = it->second.first;
  std::memcpy(data, it->second.second.data(), *size);
  return EFI_SUCCESS;
}

EfiStatus fake_set(const char16_t* name, const EfiGuid* vendor, uint32_t attr, EfiUintn size, const void* data) {
  if (!efi_guid_equal(*vendor, BOOT_VARS_GUID)) return EFI_INVALID_PARAMETER;
  // Only writes that carry data fail; deleting the boot text still works, so the clean-up after a
  // failed write can be observed.
  if (store.fail_boot_args && std::u16string(name) == u"QuillmothBootArgs" && size) return EFI_DEVICE_ERROR;
  // A zero size deletes the variable, as SetVariable does, and deleting a missing one succeeds
  // here.
  if (size == 0) {
    store.vars.erase(name);
    return EFI_SUCCESS;
  }
  auto* p = static_cast<const uint8_t*>(data);
  store.vars[name] = {attr, std::vector<uint8_t>(p, p + size)};
  return EFI_SUCCESS;
}

// Records the call and returns, which ResetSystem on real firmware does not do. That lets the test
// go on and makes REBOOT take its path for an unexpected return.
void fake_reset(uint32_t type, EfiStatus, EfiUintn, const void*) {
  store.resets++;
  store.reset_type = type;
}

class Reboot : public ::testing::Test {
 protected:
  void SetUp() override {
    store = FakeStore{};
    rs_ = EfiRuntimeServices{};
    rs_.get_variable = fake_get;
    rs_.set_variable = fake_set;
    rs_.reset_system = fake_reset;
    // The kernel's global now points into this fixture, so TearDown must clear it before the
    // fixture is destroyed.
    kernel_runtime_services = &rs_;
    // REBOOT takes an address and a length on the stack, so the text has to lie in VM memory
    // before any line runs.
    std::memcpy(s_.vm()->memory + kText, text_.data(), text_.size());
  }
  void TearDown() override { kernel_runtime_services = nullptr; }
  vmtest::Result reboot(uint64_t len) {
    return s_.run(std::to_string(kText) + " " + std::to_string(len) + " REBOOT");
  }
  std::string var(const char16_t* name) {
    auto it = store.vars.find(name);
    return it == store.vars.end() ? "<none>" : std::string(it->second.second.begin(), it->second.second.end());
  }
  // A missing counter counts as zero; a stored one must be exactly four bytes with the expected
  // attributes.
  uint32_t tries() {
    auto it = store.vars.find(u"QuillmothRebootTries");
    if (it == store.vars.end()) return 0;
    EXPECT_EQ(it->second.second.size(), 4u);
    EXPECT_EQ(it->second.first, 7u);
    uint32_t v = 0;
    std::memcpy(&v, it->second.second.data(), 4);
    return v;
  }
  static constexpr uint64_t kText = 100000;
  std::string text_ = "system=v3 --log-level=debug";
  EfiRuntimeServices rs_{};
  Session s_;
};

TEST_F(Reboot, WritesTheBootTextRaisesTheCountAndResets) {
  vmtest::Result r = reboot(text_.size());
  EXPECT_TRUE(r.error);  // back at the prompt means the reboot did not happen
  EXPECT_EQ(var(u"QuillmothBootArgs"), text_);
  EXPECT_EQ(store.vars[u"QuillmothBootArgs"].first, 7u);
  EXPECT_EQ(tries(), 1u);
  EXPECT_EQ(store.resets, 1);
  EXPECT_EQ(store.reset_type, static_cast<uint32_t>(EFI_RESET_COLD));
  EXPECT_EQ(r.output, "REBOOT: ResetSystem returned unexpectedly\n");  // the fake reset returns
}

TEST_F(Reboot, TheFourthTryInARowDropsToTheRepl) {
  // Each round raises the stored count and calls the fake reset, standing for a machine that keeps
  // coming back to REBOOT.
  for (uint32_t i = 1; i <= 3; i++) {
    reboot(text_.size());
    EXPECT_EQ(tries(), i);
  }
  vmtest::Result r = reboot(text_.size());
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.output, "REBOOT: max tries reached \xE2\x80\x94 dropping to REPL\n");
  // The fourth call stops before the reset, so the number stays at three. It also deletes both
  // variables, so the count would start afresh.
  EXPECT_EQ(store.resets, 3);
  EXPECT_EQ(var(u"QuillmothBootArgs"), "<none>");
  EXPECT_EQ(var(u"QuillmothRebootTries"), "<none>");
}

TEST_F(Reboot, FailedWriteDropsToTheReplWithoutReset) {
  store.fail_boot_args = true;
  vmtest::Result r = reboot(text_.size());
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.output, "REBOOT: NVRAM write failed \xE2\x80\x94 dropping to REPL\n");
  EXPECT_EQ(store.resets, 0);
  // A failed write must not leave a raised count behind, or it would use up one of the allowed
  // tries.
  EXPECT_EQ(tries(), 0u);
}

TEST_F(Reboot, Refusals) {
  struct {
    std::string line;
    bool error;
    std::string output;
  } cases[] = {
      {std::to_string(kText) + " 512 REBOOT", true, "REBOOT: arg length out of range"},
      {std::to_string(kText) + " 0 REBOOT", true, "REBOOT: arg length out of range"},
      {std::to_string(kText) + " -3 REBOOT", true, "REBOOT: arg length out of range"},
      {"5242800 400 REBOOT", true, ""},  // runs past the end of VM memory
      {"-8 10 REBOOT", true, ""},
      {"10 REBOOT", true, ""},
  };
  for (auto& c : cases) {
    vmtest::Result r = s_.run(c.line);
    EXPECT_EQ(r.error, c.error) << c.line;
    // Rows with an empty expected text match any output, so those check the error flag alone.
    EXPECT_NE(r.output.find(c.output), std::string::npos) << c.line << "\n" << r.output;
  }
  // A refusal must come before the first write: neither the boot text nor the count may appear.
  EXPECT_TRUE(store.vars.empty());
  EXPECT_EQ(store.resets, 0);

  // 511 bytes is the longest boot text.
  reboot(511);
  EXPECT_EQ(var(u"QuillmothBootArgs").size(), 511u);

  // While compiling, REBOOT refuses before it takes anything.
  store = FakeStore{};
  s_.clear_stacks();
  s_.vm()->compile_flag = 1;
  vm_push(s_.vm(), kText);
  vm_push(s_.vm(), 5);
  // The entry is run directly with the compile flag set, so REBOOT's own check is reached without
  // passing through the interpreter's compile step.
  vm_run_entry(s_.vm(), s_.find("REBOOT"));
  EXPECT_TRUE(s_.vm()->error);
  // dsp is the index of the top cell, so 1 means that address and length are both still there.
  EXPECT_EQ(s_.vm()->dsp, 1);
  s_.vm()->compile_flag = 0;
  s_.vm()->error = 0;
  EXPECT_TRUE(store.vars.empty());
}

TEST_F(Reboot, WithoutRuntimeServices) {
  // Undoes what SetUp installed, so REBOOT finds no firmware table at all.
  kernel_runtime_services = nullptr;
  vmtest::Result r = reboot(text_.size());
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.output, "REBOOT: runtime services unavailable\n");
}

}  // namespace
