// The block words over a RAM block layer and host-memory disks: the window's
// slots and victim rule, write-back to disks, LOAD LIST THRU -->, the
// metadata words, BLK-ATTACH's check of device addresses, and failures that
// must lose nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/block_vm_fixture.h"
#include "word_source/block/block_words.h"

namespace {

using blockvm::BlockVm;
using blktest::HostDisk;
using vmtest::Result;

// The four window slots lie 1024 bytes apart in VM memory, so slot n starts at SLOT0 + n * 1024
// and the window ends at SLOT3 + 1024 = 0x500000. BLOCK and BUFFER push these addresses, which
// lets a test tell from the stack which slot was chosen.
constexpr Cell SLOT0 = 0x4FF000;
constexpr Cell SLOT1 = 0x4FF400;
constexpr Cell SLOT2 = 0x4FF800;
constexpr Cell SLOT3 = 0x4FFC00;

class BlockWords : public BlockVm {};

TEST_F(BlockWords, BlockNumbersAreCheckedBeforeTheBlockLayerSeesThem) {
  struct Row {
    const char* line;
    std::vector<Cell> stack;
    bool error;
  };
  // The rows share one VM, so what one leaves in the window is seen by the next. "2047 BLOCK"
  // still gets slot 0 although "0 BLOCK" ran before it: a refused number must not use up a slot.
  const Row rows[] = {
      {"0 BLOCK", {}, true},
      {"2047 BLOCK", {SLOT0}, false},
      {"2048 BLOCK", {}, true},  // no RAM drive yet
      {"-1 BLOCK", {}, true},
      {"4294967303 BLOCK", {}, true},  // 7 + 2^32 is not block 7
      {"BLOCK", {}, true},
      {"0 BUFFER", {}, true},
      {"0 LOAD", {}, true},
      {"-5 LIST", {}, true},
      {"9223372036854775807 LIST", {}, true},
      {"0 BLK-ACL-ALLOW@", {}, true},
      {"1 0 BLK-ACL-TTL!", {}, true},
      {"-1 BLK-CONFIRM-FORMAT", {}, true},
      {"5 RELOCATE-BLOCK", {5}, true},  // too shallow: nothing popped
      {"9 BLK-ACL-ALLOW!", {9}, true},
      {"1 THRU", {1}, true},
      {"0 5 THRU", {}, true},
      {"0 SCR ! UPDATE", {}, true},
  };
  for (const Row& r : rows) {
    Result res = run(r.line);
    EXPECT_EQ(res.error, r.error) << r.line;
    EXPECT_EQ(res.stack, r.stack) << r.line;
    session->clear_stacks();
  }
  attach_ram_drive();
  // Block 2047 has held slot 0 since the table ran, so without the emptying 2048 would land in
  // slot 1.
  EXPECT_EQ(run("2048 BLOCK").stack, std::vector<Cell>{SLOT0}) << "the attach emptied the window";
}

TEST_F(BlockWords, UpdateReachesTheBlockLayerAndListShowsIt) {
  // C! changes only the bytes in the slot. Until UPDATE copies them down, LIST prints the block
  // layer's zeros, which appear as 64 spaces.
  Result r = run_lines({"7 BLOCK 65 SWAP C!", "7 LIST"});
  EXPECT_FALSE(r.error);
  EXPECT_NE(r.output.find("00: " + std::string(64, ' ')), std::string::npos) << "LIST shows the block layer";
  EXPECT_EQ(layer_bytes(7, 1), std::string(1, '\0'));

  r = run_lines({"UPDATE 7 LIST", "SCR @"});
  EXPECT_FALSE(r.error);
  EXPECT_NE(r.output.find("\nBlock 7\n00: A" + std::string(63, ' ') + "\n01: "), std::string::npos) << r.output;
  EXPECT_EQ(layer_bytes(7, 1), "A");
  EXPECT_EQ(r.stack, std::vector<Cell>{7});
  EXPECT_EQ(vm()->blocks.dirty[0], 1) << "UPDATE leaves the slot dirty";

  // LOAD 7 interprets what UPDATE stored.
  session->clear_stacks();
  // Writing through slot(0) works only because block 7 still sits there. UPDATE then stores the
  // block that SCR names, which is 7 after the LIST, and LOAD finds 11 + 22 = 33.
  std::memcpy(slot(0), "11 22 + ", 8);
  r = run_lines({"UPDATE 7 LOAD"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stack, std::vector<Cell>{33});
}

TEST_F(BlockWords, ListPrintsSixteenNumberedLinesOfSixtyFourCharacters) {
  std::string text(1024, '\0');
  text.replace(0, 5, "HELLO");
  text[64] = static_cast<char>(200);
  text[65] = '\t';
  text[66] = 127;
  text[67] = '~';
  put_block(9, text);
  Result r = run("9 LIST");
  std::string want = "\nBlock 9\n";
  for (int line = 0; line < 16; line++) {
    char num[8];
    std::snprintf(num, sizeof num, "%02d: ", line);
    std::string chars(64, ' ');
    if (line == 0) chars.replace(0, 5, "HELLO");
    if (line == 1) chars.replace(0, 4, "...~");
    want += num + chars + "\n";
  }
  want += "\n";
  EXPECT_EQ(r.output, want);
  EXPECT_FALSE(r.error);
}

TEST_F(BlockWords, FiveBlocksWithoutUpdateReuseSlotZero) {
  // Blocks 1 to 4 fill slots 0 to 3; 5 then replaces 1 and 6 replaces 2. The victim index has to
  // move on after a clean replacement as well, or 6 would throw out 5 again.
  Result r = run("1 BLOCK 2 BLOCK 3 BLOCK 4 BLOCK 5 BLOCK 6 BLOCK");
  EXPECT_EQ(r.stack, (std::vector<Cell>{SLOT0, SLOT1, SLOT2, SLOT3, SLOT0, SLOT1}));
  EXPECT_EQ(vm()->blocks.block[0], 5);
  EXPECT_EQ(vm()->blocks.block[1], 6);
  session->clear_stacks();
  EXPECT_EQ(run("3 BLOCK").stack, std::vector<Cell>{SLOT2}) << "a hit keeps its slot";
}

TEST_F(BlockWords, BufferOfAWindowBlockKeepsItsSlotAndContents) {
  put_block(12, "abc");
  // On a hit BUFFER does not zero the slot, since that would destroy contents the program may
  // still be using. It does mark the slot dirty, which BLOCK alone does not.
  Result r = run("12 BLOCK 12 BUFFER");
  EXPECT_EQ(r.stack, (std::vector<Cell>{SLOT0, SLOT0}));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(slot(0)), 3), "abc");
  EXPECT_EQ(vm()->blocks.dirty[0], 1);

  // A block not in the window: zeroed in the slot and in the block layer.
  put_block(13, "xyz");
  session->clear_stacks();
  r = run("13 BUFFER C@");
  EXPECT_EQ(r.stack, std::vector<Cell>{0});
  // The "xyz" in the block layer is gone as soon as BUFFER returns, before any UPDATE or flush.
  EXPECT_EQ(layer_bytes(13, 1), std::string(1, '\0'));
}

TEST_F(BlockWords, AllSlotsDirtyWritesBackOnlyTheNextVictim) {
  // BUFFER marks its slot dirty and zeroes the layer's copy, so afterwards a nonzero byte in the
  // layer can only come from a write-back.
  run("1 BUFFER 2 BUFFER 3 BUFFER 4 BUFFER");
  session->clear_stacks();
  // The letters go straight into the slots, 'a' for block 1 up to 'd' for block 4, and name the
  // slot that was written back.
  for (int s = 0; s < 4; s++) slot(s)[0] = static_cast<uint8_t>('a' + s);
  Result r = run("5 BLOCK");
  EXPECT_EQ(r.stack, std::vector<Cell>{SLOT0});
  EXPECT_EQ(layer_bytes(1, 1), "a") << "slot 0 was written back";
  EXPECT_EQ(layer_bytes(2, 1), std::string(1, '\0')) << "the others were not";
  EXPECT_EQ(vm()->blocks.next_victim, 1);
  // The search starts at slot 1 but takes the first clean slot: slot 0.
  session->clear_stacks();
  EXPECT_EQ(run("6 BLOCK").stack, std::vector<Cell>{SLOT0});
  EXPECT_EQ(layer_bytes(2, 1), std::string(1, '\0'));
  // All dirty again: the slot at the next-victim index (1) goes back.
  session->clear_stacks();
  // 6 BUFFER hits slot 0 and makes it dirty, leaving no clean slot. 7 BLOCK must therefore write
  // back slot 1, which holds block 2 and its 'b'; block 3 in slot 2 stays unwritten.
  EXPECT_EQ(run("6 BUFFER 7 BLOCK").stack, (std::vector<Cell>{SLOT0, SLOT1}));
  EXPECT_EQ(layer_bytes(2, 1), "b");
  EXPECT_EQ(layer_bytes(3, 1), std::string(1, '\0'));
}

TEST_F(BlockWords, EmptyBuffersForgetsChangesWithoutWritingAnything) {
  HostDisk& d = formatted_disk();
  // Puts a 1 on the disk first, so that the old disk byte, BUFFER's zero and the later 66 can be
  // told apart.
  ASSERT_FALSE(run("3073 BLOCK 1 SWAP C! UPDATE FLUSH EMPTY-BUFFERS").error);
  ASSERT_EQ(d.mem[disk_offset(d, 3073)], 1);
  d.reset_counts();
  // BUFFER zeroes both the slot and the layer's copy, then 66 goes into the slot only.
  // EMPTY-BUFFERS drops the slot, so BLOCK reads the layer's 0 again, and the disk, which saw no
  // write, still has its 1.
  Result r = run_lines({"3073 BUFFER 66 SWAP C!", "EMPTY-BUFFERS", "3073 BLOCK C@"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stack, std::vector<Cell>{0}) << "BUFFER's zeroed copy, not the change";
  EXPECT_EQ(layer_bytes(3073, 1), std::string(1, '\0'));
  EXPECT_EQ(d.writes, 0u);
  EXPECT_EQ(d.mem[disk_offset(d, 3073)], 1) << "the disk is unchanged";
  // A block number of 0 marks an empty slot, which is possible because block 0 is never a valid
  // argument. Slot 0 is left out: the last BLOCK filled it again.
  for (int s = 1; s < 4; s++) EXPECT_EQ(vm()->blocks.block[s], 0);
}

TEST_F(BlockWords, SaveBuffersAndFlushWriteDirtySlotsToTheDisk) {
  HostDisk& d = formatted_disk();
  // Two ways for a change to reach the disk: 3073 through an explicit UPDATE, 3074 only through
  // the dirty mark BUFFER set.
  Result r = run_lines({"3073 BLOCK 65 SWAP C! UPDATE", "3074 BUFFER 66 SWAP C!", "FLUSH"});
  EXPECT_FALSE(r.error);
  EXPECT_EQ(d.mem[disk_offset(d, 3073)], 65);
  EXPECT_EQ(d.mem[disk_offset(d, 3074)], 66) << "BUFFER's slot is dirty without UPDATE";
  BlockMeta m{};
  ASSERT_EQ(blk_meta_get(3074, &m), 0);
  EXPECT_NE(m.created, 0u) << "the write-back UPDATEs the block";
  EXPECT_EQ(vm()->blocks.dirty[1], 0);

  // Sets the byte and the dirty flag by hand, without UPDATE, so only SAVE-BUFFERS can carry the
  // 'Z' down. It relies on FLUSH having left block 3073 in slot 0.
  slot(0)[1] = 'Z';
  vm()->blocks.dirty[0] = 1;
  EXPECT_FALSE(run("SAVE-BUFFERS").error);
  EXPECT_EQ(d.mem[disk_offset(d, 3073) + 1], 'Z');
  EXPECT_EQ(vm()->blocks.dirty[0], 0);
  EXPECT_EQ(vm()->blocks.block[0], 3073) << "the window keeps its contents";
}

TEST_F(BlockWords, AFailedFlushIsAnErrorAndTheChangeStaysForTheNextOne) {
  HostDisk& d = formatted_disk();
  d.fail_writes = true;
  Result r = run("3073 BLOCK 7 SWAP C! UPDATE FLUSH");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(d.mem[disk_offset(d, 3073)], 0);
  d.fail_writes = false;
  // Nothing is stored again before this second FLUSH. The 7 can reach the disk only if the failed
  // one kept the change and still counts it as unwritten.
  EXPECT_FALSE(run("FLUSH").error);
  EXPECT_EQ(d.mem[disk_offset(d, 3073)], 7);
}

TEST_F(BlockWords, AVictimThatCannotBeWrittenBackKeepsItsChanges) {
  HostDisk& d = formatted_disk();
  // Slot 0: block 3073 (page 11) dirty in the window, its page clean.
  ASSERT_FALSE(run("3073 BUFFER 88 SWAP C!").error);
  // Page 11 must be clean in the cache, or it could not be pushed out while the disk refuses
  // writes. The 88 is now only in slot 0.
  ASSERT_EQ(blk_flush(0), 0);
  // Eight other pages dirty in the cache and the disk refusing writes: page 11
  // is pushed out and cannot come back.
  d.fail_writes = true;
  // A page covers three blocks: 3040 + 3 * 11 = 3073 is the first of page 11, and this loop takes
  // the first block of pages 12 to 19, that is 3076, 3079 and so on up to 3097.
  for (uint32_t page = 12; page < 20; page++) ASSERT_NE(blk_buffer_zeroed(3040 + 3 * page), nullptr);
  // These blocks belong to pages 12, 13 and 14, which are already cached, so BUFFER succeeds
  // although the disk is failing. Slots 1 to 3 are now dirty as well, and with no clean slot left
  // the next victim is slot 0.
  ASSERT_FALSE(run("3077 BUFFER DROP 3080 BUFFER DROP 3083 BUFFER DROP").error);
  Result r = run("3100 BLOCK");
  EXPECT_TRUE(r.error);
  EXPECT_TRUE(r.stack.empty());
  // The slot may take its new block number only after the write-back has worked. Changing the
  // number or the dirty flag earlier would lose the 88 or later write it to the wrong block.
  EXPECT_EQ(vm()->blocks.block[0], 3073);
  EXPECT_EQ(vm()->blocks.dirty[0], 1);
  EXPECT_EQ(slot(0)[0], 88);
  // A whole new page cannot be had either: BUFFER fails, nothing breaks.
  EXPECT_TRUE(run("3103 BUFFER").error);

  d.fail_writes = false;
  EXPECT_FALSE(run("SAVE-BUFFERS").error);
  EXPECT_EQ(d.mem[disk_offset(d, 3073)], 88);
}

TEST_F(BlockWords, AttachingADiskEmptiesTheWindowAtTheNextAccess) {
  attach_ram_drive();
  ASSERT_FALSE(run("7 BUFFER 65 SWAP C!").error);
  HostDisk& d = mem_disk(4096);
  // The attach goes to the block subsystem directly and the VM is not told. It finds out by
  // comparing its generation_seen with blk_generation() at its next block word.
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  // SAVE-BUFFERS is that next access, so it drops the dirty slot instead of writing it: block
  // numbers held from before the attach may mean other blocks now.
  Result r = run_lines({"SAVE-BUFFERS", "7 BLOCK C@"});
  EXPECT_EQ(r.stack, std::vector<Cell>{0}) << "the unsaved change is gone";
  EXPECT_EQ(layer_bytes(7, 1), std::string(1, '\0'));
  EXPECT_EQ(vm()->blocks.generation_seen, blk_generation());
}

TEST_F(BlockWords, ThruLoadsInAscendingOrderAndStopsAtAnError) {
  put_block(3, "3 SCR @");
  put_block(4, "4 SCR @");
  put_block(5, "5 SCR @");
  // The bounds are given in descending order and still load 3, 4, 5. Each block pushes its own
  // number and then SCR, which shows that SCR follows the block being loaded.
  EXPECT_EQ(run("5 3 THRU").stack, (std::vector<Cell>{3, 3, 4, 4, 5, 5}));
  session->clear_stacks();
  put_block(4, "4 NO-SUCH-WORD 44");
  Result r = run("3 5 THRU");
  EXPECT_TRUE(r.error);
  // Block 4 stops at the unknown word, so neither its 44 nor anything from block 5 appears. SCR
  // stays at 4, which tells the user where the load failed.
  EXPECT_EQ(r.stack, (std::vector<Cell>{3, 3, 4}));
  EXPECT_EQ(run("SCR @").stack.back(), 4);
}

TEST_F(BlockWords, NestedLoadsReturnToTheLoadingBlock) {
  // Block 10 has to resume after the inner LOAD: its 3 comes after the 2 from block 11, and the 4
  // on the command line after both.
  put_block(10, "1 11 LOAD 3");
  put_block(11, "2");
  Result r = run("10 LOAD 4");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 2, 3, 4}));
  session->clear_stacks();
  put_block(12, "12 LOAD");  // loads itself until the nesting limit
  r = run("12 LOAD");
  EXPECT_TRUE(r.error);
}

TEST_F(BlockWords, NextBlockIsInterpretedLineByLine) {
  // After block 21 has run, the rest of block 20 is still interpreted, so the 5 comes last. The
  // empty lines in block 21 do nothing.
  put_block(20, "1 --> 5");
  put_block(21, "2\n3 4 +\n\n\n6");
  Result r = run("20 LOAD");
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 2, 7, 6, 5}));
  session->clear_stacks();
  put_block(21, "2\nNOPE 8\n9");
  // An error on the second line ends everything behind it: the 8 on that line, the 9 on the next
  // and the 5 waiting in block 20.
  r = run("20 LOAD");
  EXPECT_TRUE(r.error);
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 2}));
  EXPECT_EQ(run("SCR @").stack.back(), 21);
}

TEST_F(BlockWords, CorruptBlocksGiveErrorsNotCrashes) {
  std::string junk(1024, '\0');
  // The factor 37 is odd, so each run of 256 bytes contains every byte value once, control
  // characters and bytes above 127 included.
  for (int i = 0; i < 1024; i++) junk[i] = static_cast<char>((i * 37 + 11) & 0xFF);
  put_block(30, junk);
  Result r = run("30 LOAD");
  EXPECT_TRUE(r.error);
  r = run("30 LIST");
  EXPECT_FALSE(r.error);
  EXPECT_NE(r.output.find("15: "), std::string::npos);
  // SCR itself can hold anything a program stores in it.
  EXPECT_TRUE(run("-9 SCR ! UPDATE").error);
  // --> goes to the block after SCR, and for the largest Cell adding 1 would overflow, so the
  // range has to be checked before the sum is used.
  EXPECT_TRUE(run("9223372036854775807 SCR ! -->").error);
}

TEST_F(BlockWords, MetadataWordsOnRamAndDiskBlocks) {
  formatted_disk();
  // The values show how a cell is narrowed: ALLOW turns any nonzero value into 1 (5 reads back as
  // 1), and TTL keeps the low 32 bits, so 4294967301 = 2^32 + 5 reads back as 5.
  const std::vector<std::pair<const char*, std::vector<Cell>>> rows = {
      {"1 7 BLK-ACL-ALLOW! 7 BLK-ACL-ALLOW@", {0}},  // RAM: stored nowhere
      {"5 3073 BLK-ACL-ALLOW! 3073 BLK-ACL-ALLOW@", {1}},
      {"0 3073 BLK-ACL-ALLOW! 3073 BLK-ACL-ALLOW@", {0}},
      {"4294967301 3073 BLK-ACL-TTL! 3073 BLK-ACL-TTL@", {5}},
      {"7 BLK-ACL-TTL@", {0}},
      {"3073 BLK-OWNER@ 7 BLK-OWNER@", {0, 0}},
  };
  for (const auto& [line, stack] : rows) {
    Result r = run(line);
    EXPECT_FALSE(r.error) << line;
    EXPECT_EQ(r.stack, stack) << line;
    session->clear_stacks();
  }
  uint8_t tag[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(blk_meta_set_owner(3076, tag), 0);
  // The owner tag is read as a little-endian cell: its first byte, 1, ends up lowest.
  EXPECT_EQ(run("3076 BLK-OWNER@").stack, std::vector<Cell>{0x0807060504030201});
}

TEST_F(BlockWords, FormatAndRelocate) {
  attach_ram_drive();
  HostDisk& d = mem_disk(4096);
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  EXPECT_FALSE(run("3073 BLOCK DROP").error) << "an unformatted disk can be read";
  EXPECT_TRUE(run("UPDATE").error) << "but not written";
  EXPECT_TRUE(run("3074 BUFFER").error);
  // Confirming at 3072 makes 3074 writable too, so the confirmation holds for more than the one
  // block named.
  EXPECT_FALSE(run("3072 BLK-CONFIRM-FORMAT").error);
  EXPECT_FALSE(run("3074 BUFFER DROP").error);
  EXPECT_TRUE(run("7 BLK-CONFIRM-FORMAT").error) << "a RAM LBN";

  put_block(101, "moved");
  EXPECT_FALSE(run("100 101 RELOCATE-BLOCK").error);
  EXPECT_TRUE(run("100 101 RELOCATE-BLOCK").error);
  EXPECT_TRUE(run("7 3080 RELOCATE-BLOCK").error) << "RAM to disk";
}

TEST_F(BlockWords, MoveBetweenSlotsOfTwoDevicesIsRefused) {
  formatted_disk();
  // Block 7 (RAM) is in slot 0 and 3073 (disk) in slot 1. The checks below depend on this layout,
  // with RAM block 8 joining in slot 2 and slot 3 staying empty.
  Result r = run("7 BLOCK 3073 BLOCK 16 MOVE");
  EXPECT_TRUE(r.error);
  EXPECT_FALSE(run("7 BLOCK 8 BLOCK 16 MOVE").error);
  EXPECT_FALSE(run("7 BLOCK 4000000 16 MOVE").error) << "outside the window";
  // Any byte of a slot stands for its block: SLOT1 + 1023 is the last one of slot 1, whereas SLOT3
  // + 1024 is the first address behind the window.
  EXPECT_EQ(block_words_cross_device(vm(), SLOT0, SLOT1 + 1023), 1);
  EXPECT_EQ(block_words_cross_device(vm(), SLOT0, SLOT2), 0) << "two RAM blocks";
  EXPECT_EQ(block_words_cross_device(vm(), SLOT1, SLOT3), 0) << "an empty slot";
  EXPECT_EQ(block_words_cross_device(vm(), SLOT0, SLOT3 + 1024), 0) << "past the window";
}

TEST_F(BlockWords, AttachTakesOnlyAddressesOfOpenDeviceRecords) {
  attach_ram_drive();
  HostDisk& d = mem_disk(2048);
  HostDisk& closed = mem_disk(2048);
  blkdev_close(&closed.dev);
  // A refused address is an ordinary result, flag 0 without a VM error. Only the missing argument
  // tested at the end raises one.
  auto attach = [&](uint64_t address) {
    session->clear_stacks();
    Result r = run(std::to_string(address) + " BLK-ATTACH");
    EXPECT_FALSE(r.error);
    return r.stack;
  };
  // Lies within an open record but not at its start; a check that accepted any address in the
  // range would take it for a device.
  uint64_t inside = reinterpret_cast<uint64_t>(&d.dev) + 8;
  EXPECT_EQ(attach(12345), std::vector<Cell>{0});
  EXPECT_EQ(attach(inside), std::vector<Cell>{0});
  EXPECT_EQ(attach(reinterpret_cast<uint64_t>(&closed.dev)), std::vector<Cell>{0});
  EXPECT_EQ(blk_entry_of_device(&closed.dev), nullptr);
  EXPECT_EQ(attach(reinterpret_cast<uint64_t>(&d.dev)), std::vector<Cell>{1});
  EXPECT_NE(blk_entry_of_device(&d.dev), nullptr);
  EXPECT_EQ(attach(reinterpret_cast<uint64_t>(&d.dev)), std::vector<Cell>{0}) << "attached already";
  session->clear_stacks();
  EXPECT_TRUE(run("BLK-ATTACH").error);
}

TEST_F(BlockWords, RoutinesForTheEditorAndOtherServices) {
  formatted_disk();
  EXPECT_EQ(block_words_get_block(vm(), 0), nullptr);
  put_block(40, "forty");
  const uint8_t* p = block_words_get_block(vm(), 40);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p), 5), "forty");
  EXPECT_EQ(block_words_scr(vm()), 40);
  p = block_words_get_buffer(vm(), 3075);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0);
  // Both getters set SCR to the block they return, which is how block_words_update_scr knows which
  // block to store.
  EXPECT_EQ(block_words_scr(vm()), 3075);
  EXPECT_EQ(block_words_update_scr(vm()), 0);
  BlockMeta m{};
  ASSERT_EQ(blk_meta_get(3075, &m), 0);
  EXPECT_NE(m.created, 0u);
  EXPECT_EQ(block_words_flush_all(vm()), 0);
  block_words_set_scr(vm(), 0);
  // With SCR at 0 the routine returns 0, unlike the word UPDATE, which raises an error in the same
  // state.
  EXPECT_EQ(block_words_update_scr(vm()), 0);
}

}  // namespace
