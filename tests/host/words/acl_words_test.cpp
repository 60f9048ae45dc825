// The ACL word set and the built-in policy "ACL.4th": the readers and setters
// with their clamping, pins that nothing undoes, execution tokens checked
// against the VM's own headers, ACL-INIT-PRIMITIVES, the interpreter's denial,
// and the policy's TTL rule, its strict words and what ACL-BOOT pins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capsule/capsule_loader.h"
#include "drevalcore/capsule/capsule.h"
#include "fixtures/vm_word_rows.h"
#include "word_source/fleet/acl_words.h"
#include "word_source/fleet/capsule_words.h"

namespace {

TEST(AclWords, Rows) {
  const std::string w = ": W ; : S ; : D ;";
  vmtest::run_rows({
      {{w, "' W ACL-MODE@ ' W ACL-TTL@ ' W ACL-ALLOW@ ' W ACL-PINNED?"}, "", {0, 0, -1, 0}, false},
      {{w, "258 ' W ACL-MODE! ' W ACL-MODE@"}, "", {2}, false},
      {{w, "-1 ' W ACL-MODE! ' W ACL-MODE@"}, "", {255}, false},
      {{w, "-5 ' W ACL-TTL! ' W ACL-TTL@"}, "", {0}, false},
      {{w, "4294967296 ' W ACL-TTL! ' W ACL-TTL@"}, "", {4294967295}, false},
      {{w, "300 ' W ACL-TTL! ' W ACL-TTL@"}, "", {300}, false},
      {{w, "7 ' W ACL-ALLOW! ' W ACL-ALLOW@"}, "", {-1}, false},
      {{w, "0 ' W ACL-ALLOW! ' W ACL-ALLOW@"}, "", {0}, false},
      // A pinned word keeps its fields; the cells are consumed all the same.
      {{w, "' W ACL-PIN 9 ' W ACL-MODE! 77 ' W ACL-TTL! 0 ' W ACL-ALLOW!",
        "' W ACL-MODE@ ' W ACL-TTL@ ' W ACL-ALLOW@ ' W ACL-PINNED?"},
       "",
       {0, 0, -1, -1},
       false},
      // ACL-INHERIT: the destination takes the mode, TTL 0 and allow 1 ...
      {{w, "5 ' D ACL-TTL! 0 ' D ACL-ALLOW! 1 ' S ACL-MODE! ' S ' D ACL-INHERIT",
        "' D ACL-MODE@ ' D ACL-TTL@ ' D ACL-ALLOW@ ' D ACL-PINNED?"},
       "",
       {1, 0, -1, 0},
       false},
      // ... but a pinned one stays as it is.
      {{w, "1 ' S ACL-MODE! ' D ACL-PIN ' S ' D ACL-INHERIT", "' D ACL-MODE@ ' D ACL-PINNED?"}, "", {0, -1}, false},
      // Refused execution tokens leave the value below on the stack.
      {{"ACL-MODE@"}, "ACL word: stack underflow\n", {}, true},
      {{"5 0 ACL-MODE!"}, "ACL word: NULL XT\n", {5}, true},
      {{"5 1234 ACL-MODE!"}, "ACL word: invalid XT\n", {5}, true},
      {{"PAD ACL-TTL@"}, "ACL word: invalid XT\n", {}, true},
      {{w, "' W 8 + ACL-PIN"}, "ACL word: invalid XT\n", {}, true},
      {{"5 ACL-TTL!"}, "ACL-TTL!: stack underflow\n", {5}, true},
      {{"ACL-MODE!"}, "ACL-MODE!: stack underflow\n", {}, true},
      {{"ACL-ALLOW!"}, "ACL-ALLOW!: stack underflow\n", {}, true},
      {{"5 ACL-INHERIT"}, "ACL-INHERIT: stack underflow\n", {5}, true},
      {{"5 0 ACL-INHERIT"}, "ACL word: NULL XT\n", {5}, true},
      // With allow 0 and a TTL to run, the interpreter refuses the word.
      {{": W 1 ;", "100 ' W ACL-TTL! 0 ' W ACL-ALLOW!", "1 2 W"}, "ACL: denied 'W'\n", {}, true},
  });
}

TEST(AclWords, ReadersSeeHeatAndWordId) {
  vmtest::Session s;
  s.run(": W ;");
  DictEntry* e = s.find("W");
  ASSERT_NE(e, nullptr);
  e->execution_heat = 2560;
  vmtest::Result r = s.run("' W ACL-HEAT@ ' W ACL-WORD-ID");
  ASSERT_EQ(r.stack.size(), 2u);
  EXPECT_EQ(r.stack[0], 2560);
  EXPECT_EQ(r.stack[1], e->word_id);
  s.clear_stacks();
  e->word_id = -1;
  r = s.run("' W ACL-WORD-ID");
  EXPECT_EQ(r.stack, std::vector<Cell>{4294967295});
}

TEST(AclWords, InitPrimitivesResetsEveryUnpinnedWord) {
  vmtest::Session s;
  s.run(": NEWER ; : KEPT ;");
  DictEntry* dup = s.find("DUP");
  DictEntry* newer = s.find("NEWER");
  DictEntry* kept = s.find("KEPT");
  for (DictEntry* e : {dup, newer, kept}) {
    e->acl_ttl = 99;
    e->acl_allow = 0;
    e->acl_mode = 3;
  }
  kept->acl_pinned = 1;
  vmtest::Result r = s.run("ACL-INIT-PRIMITIVES");
  EXPECT_FALSE(r.error);
  for (DictEntry* e : {dup, newer}) {
    EXPECT_EQ(e->acl_ttl, 0u);
    EXPECT_EQ(e->acl_allow, 1);
    EXPECT_EQ(e->acl_mode, 0);
  }
  EXPECT_EQ(kept->acl_ttl, 99u);
  EXPECT_EQ(kept->acl_allow, 0);
  EXPECT_EQ(kept->acl_mode, 3);
}

TEST(AclWords, InheritNeedsBothAndNeverUnpins) {
  DictEntry src{}, dst{};
  src.acl_mode = 4;
  dst.acl_ttl = 9;
  dst.acl_allow = 0;
  acl_inherit(&src, nullptr);
  acl_inherit(nullptr, &dst);
  EXPECT_EQ(dst.acl_ttl, 9u);
  acl_inherit(&src, &dst);
  EXPECT_EQ(dst.acl_mode, 4);
  EXPECT_EQ(dst.acl_ttl, 0u);
  EXPECT_EQ(dst.acl_allow, 1);
  DictEntry pinned{};
  pinned.acl_pinned = 1;
  acl_inherit(&src, &pinned);
  EXPECT_EQ(pinned.acl_mode, 0);
  EXPECT_EQ(pinned.acl_pinned, 1);
}

// A VM that has run the built-in policy, as Hera has after the Mama birth.
class Policy : public ::testing::Test {
 protected:
  vmtest::Session s;
  std::string boot_output;

  void SetUp() override {
    vm_register_word(s.vm(), "EXEC", word_exec);
    klog_set_level(LOG_INFO);
    fake::uart_clear();
    ASSERT_EQ(capsule_exec_by_name(s.vm(), "ACL.4th", capsule_get_directory(), capsule_get_descriptors(),
                                   capsule_get_names(), capsule_get_arena()),
              CAPSULE_EXEC_OK);
    boot_output = vmtest::normalise(fake::uart_output());
    klog_set_level(LOG_WARN);
    s.clear_stacks();
  }
  Cell one(const std::string& line) {
    vmtest::Result r = s.run(line);
    EXPECT_FALSE(r.error) << line << "\n" << r.output;
    EXPECT_EQ(r.stack.size(), 1u) << line;
    s.clear_stacks();
    return r.stack.empty() ? -999 : r.stack.back();
  }
};

TEST_F(Policy, BootIsLoggedAndPinsWhatItNames) {
  EXPECT_NE(boot_output.find("ACL: active\n"), std::string::npos) << boot_output;
  EXPECT_NE(boot_output.find("vorn: NOT activated -- no cert installed\n"), std::string::npos) << boot_output;
  EXPECT_EQ(boot_output.find("[CAPSULE]"), std::string::npos) << boot_output;
  const struct {
    const char* word;
    int mode, pinned;
  } rows[] = {{"EXEC", 1, 1}, {"BYE", 1, 1},           {"ACL-RECHECK", 0, 1}, {"ACL-INIT-PRIMITIVES", 0, 1},
              {"ACL-BOOT", 0, 1}, {"ACL-STRICT", 0, 0}, {"DUP", 0, 0}};
  for (const auto& r : rows) {
    DictEntry* e = s.find(r.word);
    ASSERT_NE(e, nullptr) << r.word;
    EXPECT_EQ(e->acl_mode, r.mode) << r.word;
    EXPECT_EQ(e->acl_pinned, r.pinned) << r.word;
  }
  EXPECT_EQ(one("ACL-STRICT-MODE ACL-TTL-MODE-VAL + ACL-BASE-TTL + ACL-MAX-TTL +"), 1 + 0 + 256 + 65535);
  // A pinned policy word cannot be shadowed.
  vmtest::Result r = s.run(": ACL-RECHECK DROP ;");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(s.find("ACL-RECHECK")->acl_pinned, 1);
  EXPECT_EQ(one("0 1 ZEDARU-CHANNEL-OPEN?"), 1);
}

TEST_F(Policy, TtlGrowsWithHeatUpToTheMaximum) {
  s.run(": W ;");
  DictEntry* w = s.find("W");
  const struct {
    int64_t heat;
    Cell ttl;
  } rows[] = {{0, 256}, {3, 256}, {4, 257}, {2560, 896}, {261116, 65535}, {261120, 65535}, {1 << 30, 65535}};
  for (const auto& r : rows) {
    w->execution_heat = r.heat;
    EXPECT_EQ(one("' W ACL-TTL-COMPUTE"), r.ttl) << r.heat;
  }
}

TEST_F(Policy, RecheckAllowsStrictWordsForOneExecutionAndOthersForTheirTtl) {
  s.run(": W 1 ; : STRICT-W 2 ; : PINNED-W 3 ;");
  s.run("' STRICT-W ACL-STRICT ' PINNED-W ACL-PIN");
  DictEntry* w = s.find("W");
  DictEntry* strict = s.find("STRICT-W");
  DictEntry* pinned = s.find("PINNED-W");
  for (DictEntry* e : {w, strict, pinned}) {
    e->acl_allow = 0;
    e->acl_ttl = 0;
    e->execution_heat = 2560;
  }
  s.run("' W ACL-RECHECK ' STRICT-W ACL-RECHECK ' PINNED-W ACL-RECHECK");
  EXPECT_EQ(w->acl_allow, 1);
  EXPECT_EQ(w->acl_ttl, 896u);
  EXPECT_EQ(strict->acl_allow, 1);
  EXPECT_EQ(strict->acl_ttl, 0u);
  EXPECT_EQ(pinned->acl_allow, 0) << "a pinned word is left alone";

  // Through the interpreter: a fresh word's TTL runs out and the policy sets
  // it again; a strict word is checked before every execution.
  s.clear_stacks();
  s.run(": FRESH 4 ;");
  DictEntry* fresh = s.find("FRESH");
  vmtest::Result r = s.run("FRESH STRICT-W STRICT-W");
  EXPECT_EQ(r.stack, (std::vector<Cell>{4, 2, 2}));
  EXPECT_GE(fresh->acl_ttl, 256u);
  EXPECT_EQ(fresh->acl_allow, 1);
  EXPECT_EQ(strict->acl_ttl, 0u);
  EXPECT_EQ(strict->acl_allow, 1);
  // The policy never denies, so a strict word's allow 0 lasts no execution.
  strict->acl_allow = 0;
  s.clear_stacks();
  r = s.run("STRICT-W");
  EXPECT_EQ(r.stack, std::vector<Cell>{2});
}

}  // namespace
