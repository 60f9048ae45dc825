// The log word set and LOG-SHOW: the level constants, the threshold words
// (with a child VM's own threshold, which only adds lines), the quote words
// interpreted and compiled with their InlineStrings, the -STR words and their
// address checks, the runtimes outside a body, (LOG-APPEND-RAW) with its
// checks and its tag, and LOG-SHOW over the ring of an attached disk.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/vm/artemis/log_region.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "fixtures/block_vm_fixture.h"
#include "fixtures/vm_word_rows.h"
#include "word_source/fleet/log_words.h"

namespace {

using vmtest::Match;
using vmtest::Row;

TEST(LogWords, Rows) {
  vmtest::run_rows({
      {{"LOG-ERROR LOG-WARN LOG-INFO LOG-TEST LOG-DEBUG"}, "", {0, 1, 2, 3, 4}, false},
      {{"LOG-LEVEL@"}, "", {1}, false},
      // At 4 the VM's DEBUG traces show.
      {{"9 LOG-LEVEL! LOG-LEVEL@"}, "EXECUTE: 'LOG-LEVEL@'", {4}, false, Match::Contains},
      {{"-3 LOG-LEVEL! LOG-LEVEL@"}, "", {0}, false},
      {{"LOG-LEVEL!"}, "LOG-LEVEL!: stack underflow\n", {}, true},
      // Interpreting: logged at once, nothing compiled.
      {{"LOG-WARN\" now\""}, "now\n", {}, false},
      {{"HERE LOG-WARN\" x\" HERE SWAP -"}, "x\n", {0}, false},
      {{"LOG-INFO\" below the threshold\""}, "", {}, false},
      {{"LOG-INFO\" no close"}, "LOG-INFO\": unterminated string literal\n", {}, true},
      {{"LOG-ERROR\""}, "LOG-ERROR\": unterminated string literal\n", {}, true},
      // Compiled: the runtime's cell and the InlineString, and the body goes on.
      {{"2 LOG-LEVEL!", ": T LOG-INFO\" hello\" 5 ;", "T"}, "hello\n", {5}, false},
      {{"HERE : A ; HERE SWAP - HERE : B LOG-INFO\" 12345\" ; HERE SWAP - SWAP -"}, "", {16}, false},
      {{"HERE : A ; HERE SWAP - HERE : B LOG-INFO\" 1234567\" ; HERE SWAP - SWAP -"}, "", {16}, false},
      {{"HERE : A ; HERE SWAP - HERE : B LOG-INFO\" 12345678\" ; HERE SWAP - SWAP -"}, "", {24}, false},
      {{": T LOG-WARN\" one\" LOG-ERROR\" two\" 7 ;", "T"}, "one\ntwo\n", {7}, false},
      {{"(do-log-info)"}, "(do-log-info): return-stack underflow\n", {}, true},
      {{"(do-log-error)"}, "(do-log-error): return-stack underflow\n", {}, true},
      // The -STR words.
      {{"S\" loud\" LOG-ERROR-STR"}, "loud\n", {}, false},
      {{"S\" quiet\" LOG-INFO-STR"}, "", {}, false},
      {{"4 LOG-LEVEL! S\" chatty\" LOG-DEBUG-STR"}, "\nchatty\n", {}, false, Match::Contains},
      {{"PAD 100 65 FILL PAD 100 LOG-WARN-STR"}, std::string(63, 'A') + "\n", {}, false},
      {{"HERE 0 LOG-DEBUG-STR"}, "", {}, false},
      {{"HERE -4 LOG-ERROR-STR"}, "", {}, false},
      {{"5242880 1 LOG-DEBUG-STR"}, "LOG-DEBUG-STR: address out of range\n", {}, true},
      {{"5242879 2 LOG-ERROR-STR"}, "LOG-ERROR-STR: address out of range\n", {}, true},
      {{"-1 1 LOG-WARN-STR"}, "LOG-WARN-STR: address out of range\n", {}, true},
      {{"5 LOG-TEST-STR"}, "LOG-TEST-STR: stack underflow\n", {5}, true},
      // (LOG-APPEND-RAW)'s checks; without a disk a good record has no ring.
      {{"1 2 3 (LOG-APPEND-RAW)"}, "(LOG-APPEND-RAW): stack underflow\n", {1, 2, 3}, true},
      {{"1 0 PAD -1 (LOG-APPEND-RAW)"}, "(LOG-APPEND-RAW): negative message length\n", {}, true},
      {{"1 0 -5 3 (LOG-APPEND-RAW)"}, "(LOG-APPEND-RAW): message address out of range\n", {}, true},
      {{"1 0 5242879 2 (LOG-APPEND-RAW)"}, "(LOG-APPEND-RAW): message address out of range\n", {}, true},
      {{"1 0 PAD 3 (LOG-APPEND-RAW)"}, "", {}, true},
      // LOG-FLUSH without Artemis.
      {{"LOG-WARN\" staged\" LOG-FLUSH"},
       "staged\nLOG-FLUSH: Artemis not ready -- records counted, sent with the next flush\n",
       {},
       false},
  });
}

TEST(LogWords, QuoteWordsAreImmediateAndTheRestAreNot) {
  vmtest::Session s;
  for (const char* name : {"LOG-ERROR\"", "LOG-WARN\"", "LOG-INFO\"", "LOG-TEST\"", "LOG-DEBUG\""}) {
    DictEntry* e = s.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_NE(e->flags & DICT_IMMEDIATE, 0u) << name;
  }
  for (const char* name : {"LOG-INFO", "LOG-LEVEL!", "(do-log-info)", "LOG-INFO-STR", "(LOG-APPEND-RAW)", "LOG-FLUSH"}) {
    DictEntry* e = s.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->flags & DICT_IMMEDIATE, 0u) << name;
  }
}

// A VM other than Hera keeps a threshold of its own: it can add its own lines
// but neither change Hera's threshold nor hide what the kernel's prints.
TEST(LogWords, AChildVmsThresholdIsItsOwnAndOnlyAddsLines) {
  vmtest::Session child;
  child.vm()->identity = VmId{0x51, 0x51};
  vmtest::Session hera;
  klog_set_level(LOG_WARN);

  vmtest::Result r = child.run("0 LOG-LEVEL! LOG-LEVEL@");
  EXPECT_EQ(r.stack, std::vector<Cell>{LOG_WARN}) << "the kernel's WARN still holds for the child";
  EXPECT_EQ(klog_get_level(), LOG_WARN);
  r = child.run("LOG-WARN\" still shown\"");
  EXPECT_EQ(r.output, "still shown\n");

  child.clear_stacks();
  r = child.run("4 LOG-LEVEL! LOG-LEVEL@ LOG-DEBUG\" child detail\"");
  EXPECT_EQ(r.stack, std::vector<Cell>{LOG_DEBUG});
  EXPECT_EQ(r.output, "child detail\n");
  EXPECT_EQ(klog_get_level(), LOG_WARN) << "Hera's threshold did not move";

  r = hera.run("LOG-LEVEL@ LOG-DEBUG\" hera detail\"");
  EXPECT_EQ(r.stack, std::vector<Cell>{LOG_WARN});
  EXPECT_EQ(r.output, "");
  r = hera.run("2 LOG-LEVEL!");
  EXPECT_EQ(klog_get_level(), LOG_INFO) << "Hera's LOG-LEVEL! sets the kernel's threshold";
  klog_set_level(LOG_WARN);
}

// LOG-SHOW and (LOG-APPEND-RAW) over a disk attached as the system volume.
class LogShow : public blockvm::BlockVm {
 protected:
  void SetUp() override {
    BlockVm::SetUp();
    capsule_vm_registry_init(vm());
    console_set_tag_name(nullptr);
    vm_register_word(vm(), "LOG-SHOW", word_log_show);
    fake::uart_clear();
  }
  void with_disk() {
    attach_ram_drive();
    blktest::HostDisk& d = mem_disk(8192);
    ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  }
};

TEST_F(LogShow, WithoutADiskThereIsNoRing) {
  vmtest::Result r = run("3 LOG-SHOW");
  EXPECT_EQ(r.output, "LOG-SHOW: no log ring -- Artemis's disk not attached\n");
  EXPECT_FALSE(r.error);
  r = run("LOG-SHOW");
  EXPECT_EQ(r.output, "LOG-SHOW: expects a count -- nothing on the stack\n");
  EXPECT_TRUE(r.error);
}

TEST_F(LogShow, AppendedRecordsAreListedOldestFirstUnderTheCallersName) {
  with_disk();
  vmtest::Result r = run("1 0 S\" hello\" (LOG-APPEND-RAW) 3 LOG-SHOW");
  EXPECT_EQ(r.output, "Hera WARN  hello\n");
  EXPECT_FALSE(r.error);
  r = run_lines({"0 99 S\" second\" (LOG-APPEND-RAW)", "7 0 S\" odd level\" (LOG-APPEND-RAW)",
                 "4 0 PAD 0 (LOG-APPEND-RAW)", "500 LOG-SHOW"});
  EXPECT_EQ(r.output, "Hera WARN  hello\nHera ERROR second\nHera ERROR odd level\nHera DEBUG \n");
  r = run("2 LOG-SHOW");
  EXPECT_EQ(r.output, "Hera ERROR odd level\nHera DEBUG \n");
  for (const char* n : {"0 LOG-SHOW", "-2 LOG-SHOW"}) {
    r = run(n);
    EXPECT_EQ(r.output, "") << n;
    EXPECT_FALSE(r.error) << n;
  }

  // A record's control bytes are shown as dots; a VM without a registry
  // record writes as ROZAZ, a child under its own name.
  r = run("27 PAD C! 91 PAD 1+ C! 50 PAD 2 + C! 74 PAD 3 + C! 2 0 PAD 4 (LOG-APPEND-RAW) 1 LOG-SHOW");
  EXPECT_EQ(r.output, "Hera INFO  .[2J\n");
  vmtest::Session stranger;
  stranger.vm()->identity = VmId{0x61, 0x61};
  stranger.run("2 0 PAD 0 (LOG-APPEND-RAW)");
  VmId kid{0x62, 0x62};
  ASSERT_NE(capsule_vm_new_record(kid, 0), nullptr);
  capsule_vm_set_name(kid, "Kid");
  vmtest::Session child;
  child.vm()->identity = kid;
  child.run("3 0 PAD 0 (LOG-APPEND-RAW)");
  r = run("2 LOG-SHOW");
  EXPECT_EQ(r.output, "ROZAZ INFO  \nKid TEST  \n");
}

TEST_F(LogShow, AtMost128RecordsAreListed) {
  with_disk();
  for (int i = 0; i < 130; i++) {
    std::string text = "r" + std::to_string(i);
    ASSERT_EQ(log_region_append(LOG_INFO, 0, "Hera", 4, text.data(), text.size()), LOG_REGION_OK);
  }
  vmtest::Result r = run("500 LOG-SHOW");
  EXPECT_EQ(vmtest::occurrences(r.output, "\n"), 128);
  EXPECT_EQ(r.output.rfind("Hera INFO  r2\n", 0), 0u) << r.output.substr(0, 40);
  EXPECT_NE(r.output.find("Hera INFO  r129\n"), std::string::npos);
}

}  // namespace
