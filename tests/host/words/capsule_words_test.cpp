// The capsule word set: both registrars, the inspection words over the
// generated image (never its sizes: they are read from the image), EXEC, and
// the name-pair and line-tag helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/block_vm_fixture.h"
#include "drevalcore/capsule/capsule.h"
#include "drevalcore/console/console.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "word_source/fleet/capsule_words.h"

namespace {

// Entries named `name` in the VM's chain, oldest first.
std::vector<DictEntry*> entries(VM* vm, const char* name) {
  std::vector<DictEntry*> out;
  // The chain runs from the newest entry to the oldest, so each match is inserted at the front.
  // Comparing the lengths first keeps memcmp inside both names.
  for (DictEntry* e = vm->latest; e; e = e->link)
    if (e->name_len == std::strlen(name) && std::memcmp(dict_entry_name(e), name, e->name_len) == 0)
      out.insert(out.begin(), e);
  return out;
}

class CapsuleWords : public blockvm::BlockVm {
 protected:
  void SetUp() override {
    BlockVm::SetUp();
    attach_ram_drive();
    // Remembers the end of the chain before registration, so a test can walk from latest back to
    // this entry and see just what the registrar added.
    before_ = vm()->latest;
    register_capsule_words(vm());
    // Registration may leave an error flag and console text behind; both are cleared so that each
    // test sees only its own.
    vm()->error = 0;
    fake::uart_clear();
  }
  // One line, the stack and flags afterwards; the flags are reported, not cleared.
  vmtest::Result line(const std::string& text) {
    fake::uart_clear();
    vm()->error = 0;
    vm_interpret(vm(), text.c_str());
    vmtest::Result r;
    r.output = vmtest::normalise(fake::uart_output());
    r.error = vm()->error != 0;
    // dsp is the index of the top cell and -1 on an empty stack, hence the <= and no iteration
    // when nothing was left. The stack is copied before clear_stacks empties it.
    for (int32_t i = 0; i <= vm()->dsp; i++) r.stack.push_back(vm()->ds[i]);
    vm()->error = 0;
    session->clear_stacks();
    return r;
  }
  Cell one(const std::string& text) {
    vmtest::Result r = line(text);
    EXPECT_FALSE(r.error) << text << "\n" << r.output;
    EXPECT_EQ(r.stack.size(), 1u) << text;
    // A line that leaves nothing has already failed the size check above; the odd value avoids
    // calling back() on an empty vector and is unlikely to match what a caller expects.
    return r.stack.empty() ? -12345 : r.stack.back();
  }
  DictEntry* before_ = nullptr;
};

TEST_F(CapsuleWords, HeraGetsTheSetTwiceAroundMamaAndEndsInForth) {
  VM* v = vm();
  // Names laid by the registrar, oldest first.
  std::vector<std::string> laid;
  for (DictEntry* e = v->latest; e && e != before_; e = e->link)
    laid.insert(laid.begin(), std::string(dict_entry_name(e), e->name_len));
  // The set in registration order.
  const std::vector<std::string> set = {
      "BYE", "CONNECT-ZEDARU", "CONNECT-ARTEMIS", "BIRTH", "KILL", "EJECT", "START", "STOP", "USE", "EXEC",
      "CAPSULE-COUNT", "CAPSULE@", "CAPSULE-HASH@", "CAPSULE-FLAGS@", "CAPSULE-LEN@", "CAPSULE-BIRTH",
      "CAPSULE-RUN", "MINT", "MINT-SCRATCH", "MINT-SCRATCH-EMIT", "WORKER-BIRTH", "UNATTENDED-BIRTH",
      "CONSOLE-ATTACH", "LOG-SHOW", "NAME>XT", "RUNCAP-TEST", "PAIR-TEST", "MAMA-VM-ID", "VM-COUNT",
      "VM-CONSERVED?", "VM-PHYSICS-STATUS", "VM-STEP", "VM-EXEC", "SWITCH-MARK-WORK", "VM-CALL", "VM-HEAT",
      "VM-ERROR?", "STADIUM-ADMIT", "STADIUM-EVICT", "STADIUM-RES@", "STADIUM-RES-PULL", "STADIUM-RES-PUSH",
      "STADIUM-HEAT@", "STADIUM-HEAT!", "STADIUM-WORD-HEAT", "CAPSULE-TEST"};
  // The set is laid once before MAMA and once after it, followed by a last EXEC. Comparing the
  // whole list catches a missing, extra or reordered name in either round.
  std::vector<std::string> expected = set;
  expected.push_back("MAMA");
  expected.insert(expected.end(), set.begin(), set.end());
  expected.push_back("EXEC");
  EXPECT_EQ(laid, expected);

  std::vector<DictEntry*> exec = entries(v, "EXEC");
  // Two entries come from the two rounds and one from the final registration. entries() searches
  // the whole chain, so the count also shows that no EXEC existed before.
  ASSERT_EQ(exec.size(), 3u);
  EXPECT_EQ(exec[0]->handler, exec[2]->handler);
  // Lookup finds this set's BYE; CONTEXT and CURRENT are FORTH again.
  DictEntry* bye = vm_find_word(v, "BYE", 3);
  ASSERT_NE(bye, nullptr);
  // The system set has a BYE of its own further down the chain, so this holds only because lookup
  // returns the newest entry.
  EXPECT_EQ(bye->handler, word_bye);
  // Registration must put the search order back, or words the user defines next would go into
  // another vocabulary.
  EXPECT_EQ(v->search.context, v->search.forth);
  EXPECT_EQ(v->search.current, v->search.forth);
}

TEST(CapsuleChildWords, ChildSetIsTheEighteenWordSubset) {
  vmtest::Session s;
  VM* v = s.vm();
  DictEntry* before = v->latest;
  register_capsule_child_words(v);
  std::vector<std::string> names;
  // Stops at the entry that was newest before the call, so words of the system set do not get into
  // the list.
  for (DictEntry* e = v->latest; e && e != before; e = e->link)
    names.insert(names.begin(), std::string(dict_entry_name(e), e->name_len));
  const std::vector<std::string> expected = {
      "STOP",          "EXEC",          "VM-EXEC",          "SWITCH-MARK-WORK", "VM-CALL",       "VM-HEAT",
      "VM-ERROR?",     "USE",           "STADIUM-ADMIT",    "STADIUM-EVICT",    "STADIUM-RES@",  "STADIUM-RES-PULL",
      "STADIUM-RES-PUSH", "STADIUM-HEAT@", "STADIUM-HEAT!", "STADIUM-WORD-HEAT", "BIRTH",        "CAPSULE-BIRTH"};
  EXPECT_EQ(names, expected);
  // These words of the full set must not be reachable by name in a child at all, so the lookup has
  // to return null.
  for (const char* absent : {"KILL", "START", "CAPSULE@", "MINT", "CAPSULE-COUNT"})
    EXPECT_EQ(s.find(absent), nullptr) << absent;
  // A child's BYE is the system set's.
  ASSERT_NE(s.find("BYE"), nullptr);
  EXPECT_NE(s.find("BYE")->handler, word_bye);
}

TEST_F(CapsuleWords, InspectionWordsReadTheImage) {
  const int32_t count = capsule_get_count();
  ASSERT_GT(count, 0);
  const CapsuleDescriptor* d = capsule_get_descriptors();
  EXPECT_EQ(one("CAPSULE-COUNT"), count);
  // The first and the last index, the two ends where an offset error in the handle would show.
  for (int32_t i : {0, count - 1}) {
    std::string h = std::to_string(i) + " CAPSULE@ ";
    EXPECT_EQ(static_cast<uint64_t>(one(h + "CAPSULE-LEN@")), d[i].payload_length) << i;
    // Compared as unsigned because a hash with its top bit set is a negative number when read as a
    // Cell.
    EXPECT_EQ(static_cast<uint64_t>(one(h + "CAPSULE-HASH@")), d[i].hash) << i;
    EXPECT_EQ(static_cast<uint64_t>(one(h + "CAPSULE-FLAGS@")), d[i].flags) << i;
  }
  // Valid indexes run from 0 to count - 1. One past the end and -1 give handle 0 without an error,
  // and index 0 must give a nonzero handle so that it is not mistaken for "none".
  EXPECT_EQ(one(std::to_string(count) + " CAPSULE@"), 0);
  EXPECT_EQ(one("-1 CAPSULE@"), 0);
  EXPECT_NE(one("0 CAPSULE@"), 0);
  // Handle 0 reads as 0 without an error, so the result of a failed CAPSULE@ can be passed
  // straight on. Other bad handles do raise an error.
  for (const char* w : {"CAPSULE-HASH@", "CAPSULE-FLAGS@", "CAPSULE-LEN@"})
    EXPECT_EQ(one(std::string("0 ") + w), 0) << w;
  vmtest::Result r = line("MAMA-VM-ID");
  EXPECT_EQ(r.stack, (std::vector<Cell>{0, 0}));
  EXPECT_EQ(one("VM-COUNT"), static_cast<Cell>(capsule_vm_count()));
}

TEST_F(CapsuleWords, HostileHandlesAndEmptyStacksAreRefused) {
  const int32_t count = capsule_get_count();
  const CapsuleDescriptor* d = capsule_get_descriptors();
  // Handles are not addresses: even the true address of a descriptor is refused, so a program
  // cannot make a reader follow a pointer it supplied.
  std::vector<std::string> hostile = {
      std::to_string(reinterpret_cast<uintptr_t>(&d[0])),   // the descriptor's address
      std::to_string(reinterpret_cast<uintptr_t>(d) + 64),  // one inside the table
      std::to_string(count + 1),                            // past the last capsule
      "-5",
  };
  for (const std::string& h : hostile) {
    for (const char* w : {"CAPSULE-HASH@", "CAPSULE-FLAGS@", "CAPSULE-LEN@"}) {
      vmtest::Result r = line(h + " " + w);
      EXPECT_TRUE(r.error) << h << " " << w;
      // The bad handle is replaced by a single 0, so the stack keeps its expected depth even
      // though the error flag is set.
      EXPECT_EQ(r.stack, (std::vector<Cell>{0})) << h << " " << w;
    }
  }
  for (const char* w : {"CAPSULE@", "CAPSULE-HASH@", "CAPSULE-FLAGS@", "CAPSULE-LEN@"}) {
    vmtest::Result r = line(w);
    EXPECT_TRUE(r.error) << w;
    EXPECT_TRUE(r.stack.empty()) << w;
  }
}

TEST_F(CapsuleWords, NameToXtFindsTheNewestVisibleEntry) {
  DictEntry* dup = vm_find_word(vm(), "DUP", 3);
  ASSERT_NE(dup, nullptr);
  // An execution token is the address of the dictionary entry itself.
  EXPECT_EQ(one("S\" DUP\" NAME>XT"), static_cast<Cell>(reinterpret_cast<uintptr_t>(dup)));
  EXPECT_EQ(one("S\" NO-SUCH-WORD\" NAME>XT"), 0);
  // Drops the real length and claims 200 characters. The range still lies inside VM memory, so
  // this is merely a name that is not found: 0 and no error.
  EXPECT_EQ(one("S\" DUP\" DROP 200 NAME>XT"), 0);
  std::string end = std::to_string(VM_MEMORY_SIZE);
  vmtest::Result r = line(end + " 3 NAME>XT");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack, (std::vector<Cell>{0}));
  // Starts inside the memory but runs past its end.
  r = line(std::to_string(VM_MEMORY_SIZE - 2) + " 5 NAME>XT");
  // Five bytes from VM_MEMORY_SIZE - 2 end three past the memory, so checking the start address
  // alone would let this through.
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack, (std::vector<Cell>{0}));
  r = line("1 NAME>XT");
  EXPECT_TRUE(r.error);
  // With one cell too few nothing is consumed: the 1 stays and the 0 result goes on top of it.
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 0}));
}

TEST_F(CapsuleWords, ExecRestoresTheStacksAndKeepsFailuresInside) {
  // "(" made to push three cells per comment: the comments of the Mama
  // capsule and of the capsules it runs then leave cells behind, which EXEC
  // must take away again.
  ASSERT_FALSE(line("' ( CONSTANT OLD-PAREN").error);
  // OLD-PAREN holds the token of the original word, which the new one executes to skip the comment
  // text. IMMEDIATE is needed so that it also runs inside colon definitions, where it would
  // otherwise be compiled.
  ASSERT_FALSE(line(": ( 1 2 3 OLD-PAREN EXECUTE ; IMMEDIATE").error);
  ASSERT_EQ(line("( a comment )").stack, (std::vector<Cell>{1, 2, 3}));
  vmtest::Result r = line("7 8 S\" init.4th\" EXEC 9");
  EXPECT_FALSE(r.error) << r.output;
  // The 7 and 8 below the name survive, the cells from the comments are gone, and the 9 shows that
  // the rest of the line still runs after EXEC.
  EXPECT_EQ(r.stack, (std::vector<Cell>{7, 8, 9}));
  EXPECT_EQ(r.output.find("EXEC: failed"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("[CAPSULE]"), std::string::npos) << r.output;

  r = line("5 S\" no-such.4th\" EXEC");
  // A capsule that cannot be run is reported on the console only; the caller's line does not fail
  // and its 5 stays. Misuse of the stack, as in the cases below with no name or a bad address,
  // does set the error flag.
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stack, (std::vector<Cell>{5}));
  EXPECT_NE(r.output.find("EXEC: failed: no-such.4th\n"), std::string::npos) << r.output;

  r = line("EXEC");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("EXEC: expects S\" name\" EXEC -- nothing on the stack"), std::string::npos);
  r = line("S\" x\" DROP 0 EXEC");
  EXPECT_FALSE(r.error);
  EXPECT_NE(r.output.find("EXEC: name too long or empty"), std::string::npos);
  EXPECT_TRUE(r.stack.empty());
  r = line(std::to_string(VM_MEMORY_SIZE - 2) + " 8 EXEC");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("EXEC: invalid address on the stack"), std::string::npos);
}

TEST_F(CapsuleWords, CapsuleTestPrintsItsThreeLines) {
  vmtest::Result r = line("CAPSULE-TEST");
  EXPECT_NE(r.output.find("Dede DORAZ Irorevi Ruriza (M7.1)\n  Capsules: \n  VMs: \n"), std::string::npos)
      << r.output;
}

TEST_F(CapsuleWords, NamePairRuleAndItsFlags) {
  VM* v = vm();
  char name[CAPSULE_WORD_NAME_MAX];
  struct Row {
    std::string setup;
    uint32_t flags;
    int32_t result;
    bool error;
    std::string text;  // expected console text ("" = nothing printed)
  };
  std::string far = std::to_string(VM_MEMORY_SIZE - 3);
  // Ten characters from VM_MEMORY_SIZE - 3 run seven past the end. The three rows using it
  // separate the flags: NO_ERROR keeps the message but leaves the error flag clear, QUIET drops
  // the message but still sets it. A bad length never sets the flag.
  const Row rows[] = {
      {"S\" Artemis\"", 0, CAPSULE_NAME_OK, false, ""},
      {"HERE 64", 0, CAPSULE_NAME_BAD_LENGTH, false, "W: name too long or empty\n"},
      {"HERE 0", 0, CAPSULE_NAME_BAD_LENGTH, false, "W: name too long or empty\n"},
      {"HERE -1", CAPSULE_NAME_QUIET, CAPSULE_NAME_BAD_LENGTH, false, ""},
      {far + " 10", 0, CAPSULE_NAME_BAD_ADDRESS, true, "W: invalid address on the stack\n"},
      {far + " 10", CAPSULE_NAME_NO_ERROR, CAPSULE_NAME_BAD_ADDRESS, false, "W: invalid address on the stack\n"},
      {far + " 10", CAPSULE_NAME_QUIET, CAPSULE_NAME_BAD_ADDRESS, true, ""},
  };
  for (const Row& r : rows) {
    session->clear_stacks();
    v->error = 0;
    vm_interpret(v, r.setup.c_str());
    ASSERT_FALSE(v->error) << r.setup;
    // A dsp of 1 means two cells, the address and length the helper is about to take.
    ASSERT_EQ(v->dsp, 1) << r.setup;
    fake::uart_clear();
    EXPECT_EQ(capsule_pop_name(v, "W", name, r.flags), r.result) << r.setup;
    // The pair is popped whatever the outcome, so a caller must not drop it again after a failure.
    EXPECT_EQ(v->dsp, -1) << r.setup;
    EXPECT_EQ(v->error != 0, r.error) << r.setup;
    EXPECT_EQ(vmtest::normalise(fake::uart_output()), r.text) << r.setup;
    // The buffer is looked at only after CAPSULE_NAME_OK; for the other results the test assumes
    // nothing about its contents.
    if (r.result == CAPSULE_NAME_OK) {
      EXPECT_STREQ(name, "Artemis");
    }
  }
  session->clear_stacks();
  v->error = 0;
  fake::uart_clear();
  // The stack is empty here, so both calls find too few cells. The last argument decides whether
  // that sets the error flag, and a null message is accepted for a silent check.
  EXPECT_FALSE(capsule_words_need(v, 2, "W: expects two", 1));
  EXPECT_TRUE(v->error);
  EXPECT_NE(fake::uart_output().find("W: expects two"), std::string::npos);
  v->error = 0;
  EXPECT_FALSE(capsule_words_need(v, 1, nullptr, 0));
  EXPECT_FALSE(v->error);
}

TEST(CapsuleLineTag, EnterAndLeaveRestoreThePreviousTag) {
  console_set_tag_name("Hera");
  CapsuleTagSave outer;
  capsule_tag_enter(&outer, "Zizode");
  ASSERT_NE(console_get_tag_name(), nullptr);
  EXPECT_STREQ(console_get_tag_name(), "Zizode");
  CapsuleTagSave inner;
  capsule_tag_enter(&inner, "Artemis");
  capsule_tag_leave(&inner);
  // Leaving the inner tag brings back "Zizode", not "Hera": each enter needs its own save record,
  // and they must be left in reverse order.
  EXPECT_STREQ(console_get_tag_name(), "Zizode");
  capsule_tag_leave(&outer);
  EXPECT_STREQ(console_get_tag_name(), "Hera");

  // With no tag set beforehand, leaving must not keep "Zizode". Null and an empty string both
  // count as no tag.
  console_set_tag_name(nullptr);
  CapsuleTagSave none;
  capsule_tag_enter(&none, "Zizode");
  capsule_tag_leave(&none);
  const char* t = console_get_tag_name();
  EXPECT_TRUE(t == nullptr || t[0] == 0);
}

}  // namespace
