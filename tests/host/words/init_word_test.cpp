// INIT: the failed open of this system's file layer (an ERROR line, the VM
// still serving the console), and the block building that follows a read
// file, run on texts given directly.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/block_vm_fixture.h"
#include "hera/console_repl.h"
#include "word_source/block/init_word.h"

namespace {

using vmtest::Result;

class Init : public blockvm::BlockVm {
 protected:
  void SetUp() override {
    BlockVm::SetUp();
    // Registered only when the session does not already have the word, so no second entry is made.
    if (!session->find("INIT")) vm_register_word(vm(), "INIT", init_word);
    while (console_key_available()) console_read_key();
    fake::uart_clear();
  }
  std::string block_text(uint64_t lbn) {
    std::string b = layer_bytes(lbn);
    // Text ends at the first zero byte. A full block has none; find then returns npos and all 1024
    // bytes are kept.
    return b.substr(0, b.find('\0'));
  }
  // Returns how many blocks were written, which is also the count init_run_blocks needs.
  int32_t store(const std::string& text) { return init_store_blocks(vm(), text.data(), text.size()); }
};

TEST_F(Init, TheFailedOpenIsReportedAndTheVmGoesOn) {
  Result r = run("INIT");
  EXPECT_TRUE(r.error);
  EXPECT_NE(r.output.find("INIT: Failed to open ./capsules/core/init.4th: error\n"), std::string::npos) << r.output;
  EXPECT_EQ(vm()->halt, 0u);
  EXPECT_EQ(block_text(1), "") << "no block was written";

  // At the console: " ERROR" for the line, and the next line is served.
  fake::uart_clear();
  // Two typed lines for the two steps below: each step serves one line.
  fake::uart_feed("INIT\r1 2 + .\r");
  EXPECT_TRUE(console_repl_step(vm()));
  EXPECT_TRUE(console_repl_step(vm()));
  std::string out = vmtest::normalise(fake::uart_output());
  EXPECT_NE(out.find(" ERROR\n"), std::string::npos) << out;
  EXPECT_NE(out.find("3  ok\n"), std::string::npos) << out;
}

TEST_F(Init, BlocksAreNumberedFromOneAndLoadReferencesRenumbered) {
  // The rewrite and copy messages checked at the end are log output at this level.
  klog_set_level(LOG_INFO);
  std::string text =
      "ignored preamble 7 LOAD\n"
      "Block 7\n"
      ": SQ DUP * ;\n"
      "Block 12\n"
      "7 LOAD 12   LOAD 70 LOAD 7 DUP\n"
      "Block 9\n"
      "7 LOAD\n";
  ASSERT_EQ(store(text), 3);
  EXPECT_EQ(block_text(1), ": SQ DUP * ;\n");
  // Blocks 7, 12 and 9 become 1, 2 and 3 in order of appearance. 70 names no block in the text and
  // the last 7 is not followed by LOAD, so both stay. Spacing is kept, which gives the 30 bytes
  // logged below.
  EXPECT_EQ(block_text(2), "1 LOAD 2   LOAD 70 LOAD 7 DUP\n");
  EXPECT_EQ(block_text(3), "7 LOAD\n") << "the last block is copied as it is";
  std::string out = vmtest::normalise(fake::uart_output());
  EXPECT_NE(out.find("INIT: Rewrote 7 LOAD -> 1 LOAD"), std::string::npos) << out;
  EXPECT_NE(out.find("INIT: Copied block content to block 2 (30 bytes)"), std::string::npos) << out;
}

TEST_F(Init, BlockBodiesAreCutAt1024Bytes) {
  std::string body(1500, 'x');
  ASSERT_EQ(store("Block 1\n" + body + "\nBlock 2\n" + body), 2);
  // The surplus 476 characters are dropped and do not spill into block 2, whose header is still
  // found after them.
  EXPECT_EQ(layer_bytes(1), std::string(1024, 'x'));
  EXPECT_EQ(layer_bytes(2), std::string(1024, 'x'));
  EXPECT_EQ(store("no block header at all\n"), 0);
}

TEST_F(Init, ASuccessfulRunLoadsTheBlocksThenFreesThem) {
  std::string text =
      "Block 1\n"
      ": SQ DUP * ;\n"
      "Block 2\n"
      "VOCABULARY SCRATCH SCRATCH DEFINITIONS 5 SQ\n";
  int32_t n = store(text);
  ASSERT_EQ(n, 2);
  init_run_blocks(vm(), n);
  EXPECT_EQ(vm()->error, 0u);
  EXPECT_EQ(vm()->halt, 0u);
  // SQ from block 1 is used in block 2 (5 SQ is 25), so the blocks ran in order.
  EXPECT_EQ(vm()->ds[vm()->dsp], 25);
  // The definition outlives its source: the blocks are zeroed after the run, but the dictionary
  // entry stays.
  EXPECT_NE(session->find("SQ"), nullptr);
  // Block 2 ends with SCRATCH as the current vocabulary, so this holds only if the run itself
  // switches back.
  EXPECT_EQ(vm()->search.context, vm()->search.forth) << "FORTH DEFINITIONS ran";
  EXPECT_EQ(vm()->search.current, vm()->search.forth);
  EXPECT_EQ(layer_bytes(1), std::string(1024, '\0'));
  EXPECT_EQ(layer_bytes(2), std::string(1024, '\0'));
  DictEntry* load = session->find("LOAD");
  ASSERT_NE(load, nullptr);
  EXPECT_GE(load->execution_heat, 2) << "each block's LOAD counts as an execution";
}

TEST_F(Init, AnErrorInABlockStopsTheRunAndHalts) {
  ASSERT_EQ(store("Block 1\n1\nBlock 2\nNO-SUCH-WORD\nBlock 3\n3\n"), 3);
  init_run_blocks(vm(), 3);
  EXPECT_EQ(vm()->error, 1u);
  // Unlike a failed open, which leaves halt at 0, an error inside a block stops the VM.
  EXPECT_EQ(vm()->halt, 1u);
  std::string out = vmtest::normalise(fake::uart_output());
  EXPECT_NE(out.find("INIT: Error executing block 2 - system halted"), std::string::npos) << out;
  // Index 0 means one cell, the 1 from block 1; block 3 would have pushed a second.
  EXPECT_EQ(vm()->dsp, 0) << "block 3 did not run";
  EXPECT_EQ(block_text(3), "3\n") << "blocks already written stay written";
}

}  // namespace
