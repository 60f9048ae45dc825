// The capsule loader: header parsing, block copies into the block layer, the
// deferral window and its console reports, clearing a payload's blocks, and
// running a capsule of a directory by name.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fixtures/block_vm_fixture.h"
#include "capsule/capsule_loader.h"
#include "drevalcore/block/blk_cache.h"
#include "drevalcore/capsule/capsule.h"
#include "word_source/fleet/capsule_words.h"

namespace {

// Views the string's storage without copying, so the pointer is good only while the string lives
// and is not changed. A temporary passed here lasts to the end of the full expression, which is
// enough for a direct call such as exec_block(vm(), bytes("Block 1\n"), 8).
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Ends each entry with a newline, the last one too, so an entry's index in the vector is the
// zero-based line number that the loader prints in its reports.
std::string lines(const std::vector<std::string>& ls) {
  std::string s;
  for (const std::string& l : ls) s += l + "\n";
  return s;
}

// Each row gives a text and the expected result; for accepted rows, next is the length of the
// whole header line with its newline. In the second row the newline is at offset 26, so next is
// 27. Numbers too large for 32 bits saturate at 0x7FFFFFFF instead of wrapping.
TEST(BlockHeader, ParsesOnlyCapitalBlockSpaceDigits) {
  struct Row {
    std::string text;
    int32_t found;
    int32_t number;
    int64_t next;  // offset of the byte after the header line
  };
  const Row rows[] = {
      {"Block 12\nrest", 1, 12, 9},
      {"Block 12a ignored ( text )\nX", 1, 12, 27},
      {"Block 0007\n", 1, 7, 11},
      {"Block 3", 1, 3, 7},          // seven bytes, no newline: header up to the end
      {"Block 99999999999999\n", 1, 0x7FFFFFFF, 21},
      {"Block x\n", 0, 0, 0},
      {"block 12\n", 0, 0, 0},
      {"Block  12\n", 0, 0, 0},
      {"Block\t12\n", 0, 0, 0},
      {" Block 12\n", 0, 0, 0},
      {"Block ", 0, 0, 0},           // fewer than seven bytes left
      {"", 0, 0, 0},
  };
  for (const Row& r : rows) {
    // The value -5 is a marker: a rejected header must leave the output number untouched, which
    // the else branch checks.
    int32_t n = -5;
    const uint8_t* next = nullptr;
    const uint8_t* at = bytes(r.text);
    EXPECT_EQ(capsule_parse_block_header(at, at + r.text.size(), &n, &next), r.found) << r.text;
    if (r.found) {
      EXPECT_EQ(n, r.number) << r.text;
      EXPECT_EQ(next - at, r.next) << r.text;
    } else {
      EXPECT_EQ(n, -5) << r.text;
    }
  }
  // "Block 12" cut off by the end after "Block 1": the digits stop at the end.
  std::string s = "Block 12";
  // The end pointer is seven bytes in, so the '2' is in memory but out of range, and reading it
  // would give 12 instead of 1. The null next pointer shows that this output is optional.
  int32_t n = 0;
  EXPECT_EQ(capsule_parse_block_header(bytes(s), bytes(s) + 7, &n, nullptr), 1);
  EXPECT_EQ(n, 1);
}

TEST(ExecBlockHelpers, DecimalTextAndPopcount) {
  char buf[8];
  exec_block_utoa(0, buf, sizeof buf);
  EXPECT_STREQ(buf, "0");
  exec_block_utoa(2057, buf, sizeof buf);
  EXPECT_STREQ(buf, "2057");
  // The size passed is 4, not the real 8, so three digits and the terminating NUL fit. The leading
  // digits are the ones kept.
  exec_block_utoa(123456789, buf, 4);  // at most size - 1 characters
  EXPECT_STREQ(buf, "123");
  EXPECT_EQ(exec_block_popcount16(0), 0);
  // 0x8001 sets only bits 15 and 0, so both ends of the 16-bit range are counted.
  EXPECT_EQ(exec_block_popcount16(0x8001), 2);
  EXPECT_EQ(exec_block_popcount16(0xFFFF), 16);
}

// Fixture with a VM and a RAM drive. exec() runs a payload and leaves its console text in raw and
// out, while stack() and block_text() read back what the run left in the VM and in the block
// layer.
class Loader : public blockvm::BlockVm {
 protected:
  void SetUp() override {
    BlockVm::SetUp();
    attach_ram_drive();
    fake::uart_clear();
  }
  // Runs a payload. raw: the text handed to the console (the serial line's
  // own CR before each LF taken out again, so the loader's CR LF shows).
  int32_t exec(const std::string& payload) {
    // Clearing first means that raw and out hold the output of this run alone, even when a test
    // calls exec() several times.
    fake::uart_clear();
    int32_t r = exec_block(vm(), bytes(payload), payload.size());
    raw.clear();
    const std::string& wire = fake::uart_output();
    // A CR is dropped only when an LF follows it directly. The loader's CR LF reaches the wire as
    // CR CR LF: the first CR is followed by a CR and stays, the second goes, and CR LF remains. A
    // bare LF comes back as a bare LF.
    for (size_t i = 0; i < wire.size(); i++)
      if (!(wire[i] == '\r' && i + 1 < wire.size() && wire[i + 1] == '\n')) raw += wire[i];
    out = vmtest::normalise(raw);
    return r;
  }
  std::vector<Cell> stack() {
    std::vector<Cell> s;
    // dsp is the index of the top cell, so the loop includes it. When it is below zero the result
    // is empty. The bottom of the stack comes first, which is the order the expected vectors use.
    for (int32_t i = 0; i <= vm()->dsp; i++) s.push_back(vm()->ds[i]);
    return s;
  }
  std::string block_text(uint64_t lbn, size_t n) {
    // Without a buffer a marker text is returned, so a comparison fails with a readable message
    // instead of reading through null. Callers ask for at most 1024 bytes, the size of one block.
    uint8_t* b = blk_get_buffer(lbn, 0);
    return b ? std::string(reinterpret_cast<char*>(b), n) : std::string("<no buffer>");
  }
  std::string raw, out;
};

TEST_F(Loader, CopiesEachBlockAndRunsItsLinesButNotTextBeforeTheFirstHeader) {
  std::string b1 = ": SQ DUP * ;\n7 SQ\n";
  // The second block uses SQ from the first, so definitions carry over between blocks: 7 SQ gives
  // 49 and 3 SQ gives 9. The word "second" after the number is part of the header and is not run,
  // and the last line runs although it has no newline.
  std::string payload = "NOT-A-WORD before any header\nBlock 2060\n" + b1 + "Block 2061 second\n3 SQ";
  EXPECT_EQ(exec(payload), 0);
  EXPECT_EQ(stack(), (std::vector<Cell>{49, 9}));
  EXPECT_EQ(out.find("NOT-A-WORD"), std::string::npos) << out;
  // One byte more than the text is compared, to see that the stored text is followed by a zero.
  EXPECT_EQ(block_text(2060, b1.size() + 1), b1 + std::string(1, '\0'));
  EXPECT_EQ(block_text(2061, 5), std::string("3 SQ\0", 5));
  EXPECT_FALSE(vm()->error);
}

TEST_F(Loader, PayloadWithoutHeaderRunsNothingAndBadArgumentsFail) {
  // Text before the first header is skipped, so with no header at all the run succeeds, prints
  // nothing and leaves the stack empty. A null VM, a null payload and a zero length are errors
  // instead.
  EXPECT_EQ(exec("NOT-A-WORD\nANOTHER\n"), 0);
  EXPECT_TRUE(stack().empty());
  EXPECT_EQ(out, "");
  EXPECT_EQ(exec_block(nullptr, bytes("Block 1\n"), 8), -1);
  EXPECT_EQ(exec_block(vm(), nullptr, 8), -1);
  EXPECT_EQ(exec_block(vm(), bytes("Block 1\n"), 0), -1);
}

TEST_F(Loader, BlockWithoutBufferStillRuns) {
  // Block 999999 is far beyond the RAM drive, which ends at 3071. Running works from the payload's
  // text, so a block that cannot be stored still pushes its 5.
  EXPECT_EQ(exec("Block 999999\n5\n"), 0);
  EXPECT_EQ(stack(), (std::vector<Cell>{5}));
}

TEST_F(Loader, BlockOnADiskRunsButLeavesTheDiskAlone) {
  blktest::HostDisk& d = mem_disk(4096);
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);  // LBN 3072 on, after the RAM drive
  ASSERT_EQ(blk_format_at(3072), 0);
  // The disk block is filled with a known pattern and marked as updated, so any write by the
  // loader or by the clearing call would show.
  uint8_t* b = blk_get_buffer(3100, 1);
  ASSERT_NE(b, nullptr);
  std::memset(b, 0x5A, 1024);
  ASSERT_EQ(blk_update(3100), 0);
  // Block 3100 is on the disk and 3071 is the last one of the RAM drive, so one payload tests both
  // sides of the limit: both blocks run, but only 3071 is stored.
  EXPECT_EQ(exec("Block 3100\n5\nBlock 3071\n6\n"), 0);
  EXPECT_EQ(stack(), (std::vector<Cell>{5, 6}));
  EXPECT_EQ(block_text(3100, 1024), std::string(1024, '\x5A'));
  EXPECT_EQ(block_text(3071, 2), std::string("6\n"));  // the RAM drive's last block
  std::string clear = "Block 3100\n";
  // Clearing keeps to the same limit as loading: a header that names a disk block does not zero
  // it.
  capsule_clear_payload_blocks(bytes(clear), clear.size());
  EXPECT_EQ(block_text(3100, 1024), std::string(1024, '\x5A'));
}

TEST_F(Loader, LongBlockIsStoredAndRunCutTo1024Bytes) {
  std::string text;
  for (int i = 0; i < 146; i++) text += "1 DROP\n";  // 1022 bytes
  // The 1022 bytes before it put "42" at offsets 1022 and 1023, so the number survives whole and
  // runs without its newline, while 43 is lost.
  text += "42\n43\n";                                // the cut falls on 42's newline
  ASSERT_GT(text.size(), 1024u);
  EXPECT_EQ(exec("Block 2062\n" + text), 0);
  // This warning ends in a bare LF, unlike the CR LF of the [CAPSULE] reports, which is why the
  // search is done in raw.
  EXPECT_NE(raw.find("WARN: block 2062 exceeds 1KB, truncating\n"), std::string::npos) << raw;
  EXPECT_EQ(stack(), (std::vector<Cell>{42}));
  EXPECT_EQ(block_text(2062, 1024), text.substr(0, 1024));
}

TEST_F(Loader, ForwardReferenceIsDeferredAndReported) {
  std::string payload = "Block 2063\n" + lines({"5", "( two )", "LATER", "", "( four )", ": LATER 77 ;"});
  EXPECT_EQ(exec(payload), 0);
  // Line 0 ran in both passes; the deferred line is never retried.
  EXPECT_EQ(stack(), (std::vector<Cell>{5, 5}));
  EXPECT_NE(raw.find("[CAPSULE][DEFER] block 2063 (1/16) line 2: LATER\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("[CAPSULE][DEFER] block 2063: 1 forward ref(s) unresolved at load time:\r\n"
                     "  line 2: LATER\r\n"),
            std::string::npos)
      << raw;
  // A deferred line does not stop the lines after it from being compiled. The VM must also come
  // out with no error set and not in the middle of a definition.
  EXPECT_NE(vm_find_word(vm(), "LATER", 5), nullptr);
  EXPECT_FALSE(vm()->error);
  EXPECT_EQ(vm()->compile_flag, 0u);
}

TEST_F(Loader, SixteenDeferredLinesThenTheSeventeenthPassSucceeds) {
  std::vector<std::string> ls;
  // Each pass stops at the first line that fails and is not yet deferred, so the sixteen unknown
  // words use up sixteen passes, one line each.
  for (int i = 0; i < 16; i++) ls.push_back("NOPE" + std::to_string(i));
  ls.push_back("1");
  EXPECT_EQ(exec("Block 2064\n" + lines(ls)), 0);
  EXPECT_EQ(stack(), (std::vector<Cell>{1}));  // line 16 is reached only by the last pass
  size_t defers = 0;
  // The opening parenthesis in the search text keeps the closing summary, which has a colon after
  // the block number, out of the count.
  for (size_t at = raw.find("[CAPSULE][DEFER] block 2064 ("); at != std::string::npos;
       at = raw.find("[CAPSULE][DEFER] block 2064 (", at + 1))
    defers++;
  EXPECT_EQ(defers, 16u);
  EXPECT_NE(raw.find("[CAPSULE][DEFER] block 2064 (16/16) line 15: NOPE15\r\n"), std::string::npos);
  // The whole summary is searched for as one string, so its lines must follow each other in line
  // order with nothing between them.
  std::string report = "[CAPSULE][DEFER] block 2064: 16 forward ref(s) unresolved at load time:\r\n";
  for (int i = 0; i < 16; i++) report += "  line " + std::to_string(i) + ": NOPE" + std::to_string(i) + "\r\n";
  EXPECT_NE(raw.find(report), std::string::npos) << raw;
}

TEST_F(Loader, FailureAtLineSixteenFailsThePayloadAtOnce) {
  std::vector<std::string> ls(16, "1 DROP");
  ls.push_back("NOPE");
  std::string payload = "Block 2065\n: KEPT 1 ;\nBlock 2066\n" + lines(ls) + "Block 2067\n99\n";
  EXPECT_EQ(exec(payload), -1);
  EXPECT_NE(raw.find("[CAPSULE][FAIL] block 2066 line 16: error beyond defer window\r\n"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("[CAPSULE][DEFER]"), std::string::npos) << raw;
  EXPECT_TRUE(stack().empty());                          // block 2067 never ran
  EXPECT_NE(vm_find_word(vm(), "KEPT", 4), nullptr);     // earlier blocks stay compiled
  EXPECT_FALSE(vm()->error);
}

TEST_F(Loader, AbortEndsTheBlockWithSuccess) {
  // ABORT drops the rest of its block, so 44 must not appear, but the payload goes on with block
  // 2069. The test does not fix what becomes of 1, 2 and 3; it asks only that 55 is on top and
  // that both flags are clear again.
  std::string payload = "Block 2068\n" + lines({"1", "2", "3", "ABORT", "44"}) + "Block 2069\n55\n";
  EXPECT_EQ(exec(payload), 0);
  std::vector<Cell> s = stack();
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.back(), 55);
  for (Cell c : s) EXPECT_NE(c, 44);
  EXPECT_EQ(vm()->abort_flag, 0u);
  EXPECT_FALSE(vm()->error);
}

TEST_F(Loader, LongLineIsRunAsItsFirst255AndKeptAsItsFirst64) {
  // The digits of 88 are at offsets 253 and 254, the last two of the 255 characters that run. The
  // cut therefore leaves 88 whole and drops 99.
  std::string ok = std::string(253, ' ') + "88 99" + std::string(42, ' ');  // 99 starts at 256
  ASSERT_EQ(ok.size(), 300u);
  std::string bad = "NOPE " + std::string(295, 'a');
  EXPECT_EQ(exec("Block 2070\n" + ok + "\n" + bad + "\n"), 0);
  EXPECT_EQ(stack(), (std::vector<Cell>{88, 88}));
  EXPECT_NE(raw.find("(1/16) line 1: " + bad.substr(0, 64) + "\r\n"), std::string::npos) << raw;
}

TEST_F(Loader, ClearPayloadBlocksZeroesExactlyTheNamedBlocks) {
  // All three blocks start out with a non-zero pattern, so a cleared block can be told from one
  // that was left alone.
  for (uint64_t lbn : {2071u, 2072u, 2073u}) {
    uint8_t* b = blk_get_buffer(lbn, 1);
    ASSERT_NE(b, nullptr);
    std::memset(b, 0x5A, 1024);
  }
  // Block 2072 is named only in forms that are not headers, once in lower case and once in the
  // middle of a line, so it must keep its pattern.
  std::string payload = "Block 2071\nx\nblock 2072\n xBlock 2072\nBlock 2073 more\n";
  capsule_clear_payload_blocks(bytes(payload), payload.size());
  EXPECT_EQ(block_text(2071, 1024), std::string(1024, '\0'));
  EXPECT_EQ(block_text(2072, 1024), std::string(1024, '\x5A'));
  EXPECT_EQ(block_text(2073, 1024), std::string(1024, '\0'));
  EXPECT_TRUE(stack().empty());
}

TEST_F(Loader, SplitBlocksWritesWithoutRunning) {
  // NOPE would fail if it were run. The numbers go down so that first can be seen to be the first
  // header in the payload, 2080, and not the lowest number.
  std::string payload = "Block 2080\nNOPE\nBlock 2075\nx";
  int32_t first = -1;
  EXPECT_EQ(capsule_split_blocks(bytes(payload), payload.size(), &first), 2);
  EXPECT_EQ(first, 2080);
  EXPECT_EQ(block_text(2080, 5), std::string("NOPE\n"));
  EXPECT_EQ(block_text(2075, 2), std::string("x\0", 2));
  EXPECT_EQ(capsule_split_blocks(nullptr, 3, &first), -1);
  EXPECT_EQ(capsule_split_blocks(bytes(payload), 0, &first), -1);
}

// A directory of three capsules built in the test.
struct MiniImage {
  // The payloads lie end to end in this string. Adding to it may move its storage, so dir.arena is
  // set only in seal(), which has to come after the last add().
  std::string arena;
  std::vector<CapsuleDescriptor> descs;
  std::vector<CapsuleName> names;
  CapsuleDirectory dir{};

  void add(const std::string& name, const std::string& payload, bool good_hash = true) {
    CapsuleDescriptor d{};
    d.magic = CAPS;
    d.payload_offset = arena.size();
    d.payload_length = payload.size();
    uint64_t h = capsule_validate_hash(bytes(payload), payload.size());
    d.id = h;
    // Flipping one bit of the stored hash makes the capsule fail validation while its payload and
    // id stay correct.
    d.hash = good_hash ? h : h ^ 1;
    d.flags = FLAG_ACTIVE | FLAG_PRODUCTION | FLAG_EXPERIMENT;
    descs.push_back(d);
    CapsuleName n{};
    // The name slot starts zeroed and the copy stops one byte short of its size, so it ends in a
    // NUL even when the name is too long.
    std::strncpy(n.name, name.c_str(), sizeof n.name - 1);
    names.push_back(n);
    arena += payload;
  }
  void seal() {
    dir.magic = CAPD;
    dir.arena = bytes(arena);
    dir.arena_size = arena.size();
    dir.count = dir.count_again = static_cast<uint32_t>(descs.size());
    dir.capacity = dir.count;
  }
  int32_t run(VM* vm, const char* name) {
    return capsule_exec_by_name(vm, name, &dir, descs.data(), names.data(), bytes(arena));
  }
};

TEST_F(Loader, ExecByNameValidatesAndRuns) {
  std::vector<std::string> fail(16, "1 DROP");
  fail.push_back("NOPE");
  MiniImage img;
  img.add("good.4th", "Block 2081\n11\n");
  img.add("tampered.4th", "Block 2082\n22\n", false);
  img.add("failing.4th", "Block 2083\n" + lines(fail));
  img.add("empty.4th", "");
  img.seal();
  EXPECT_EQ(img.run(vm(), "good.4th"), 0);
  EXPECT_EQ(img.run(vm(), "tampered.4th"), 1);
  EXPECT_EQ(img.run(vm(), "failing.4th"), 3);
  EXPECT_EQ(img.run(vm(), "empty.4th"), 1);
  EXPECT_EQ(img.run(vm(), "GOOD.4TH"), 1);
  EXPECT_EQ(img.run(vm(), "absent.4th"), 1);
  EXPECT_EQ(img.run(nullptr, "good.4th"), 1);
  EXPECT_EQ(capsule_exec_by_name(vm(), "good.4th", nullptr, img.descs.data(), img.names.data(), bytes(img.arena)),
            1);
  // Only the 11 of the good capsule is there: the tampered one was refused before its 22 could
  // run.
  EXPECT_EQ(stack(), (std::vector<Cell>{11}));
}

// The block numbers of a payload's headers, in order.
std::vector<int32_t> payload_blocks(const uint8_t* p, uint64_t length) {
  std::vector<int32_t> blocks;
  for (const uint8_t* q = p; q < p + length;) {
    int32_t n = 0;
    const uint8_t* next = nullptr;
    // Headers are looked for only at the start of a line. After a match, next is already the start
    // of the following line; otherwise the line is skipped up to its newline.
    if (capsule_parse_block_header(q, p + length, &n, &next)) {
      blocks.push_back(n);
      q = next;
    } else {
      while (q < p + length && *q != '\n') q++;
      q++;
    }
  }
  return blocks;
}

// The Mama capsule runs in a VM with Hera's capsule words, as at start-up,
// and so do the policy capsules it EXECs: no deferral, no error line, an
// empty stack, and every block they name in the RAM drive.
TEST_F(Loader, MamaCapsuleRunsCleanlyFromTheRamDrive) {
  const CapsuleDescriptor* d =
      capsule_find_by_name(capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(), "init.4th");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->flags, FLAG_ACTIVE | FLAG_MAMA_INIT);
  const uint8_t* p = capsule_payload(d, capsule_get_arena());
  std::string text(reinterpret_cast<const char*>(p), d->payload_length);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(text.rfind("Block 2057\n", 0), 0u);
  // The words must be registered before the run, because the capsule's own text uses EXEC to start
  // the policy capsules.
  register_capsule_words(vm());
  klog_set_level(LOG_INFO);
  EXPECT_EQ(exec(text), 0);
  klog_set_level(LOG_WARN);
  // The deferral and failure reports both start with this tag, so one search rules out both.
  EXPECT_EQ(raw.find("[CAPSULE]"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("ERROR"), std::string::npos) << raw;
  EXPECT_EQ(raw.find("EXEC: failed"), std::string::npos) << raw;
  for (const char* line : {"EXEC: capsule 'ACL.4th'", "EXEC: capsule 'vorn.4th'", "EXEC: capsule 'block-acl.4th'",
                           "EXEC: capsule 'lib.4th'", "ACL: active", "vorn: NOT activated -- no cert installed"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  EXPECT_TRUE(stack().empty());
  for (const char* name : {"init.4th", "ACL.4th", "vorn.4th", "block-acl.4th", "lib.4th", "artemis:init.4th"}) {
    const CapsuleDescriptor* c =
        capsule_find_by_name(capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(), name);
    ASSERT_NE(c, nullptr) << name;
    std::vector<int32_t> blocks = payload_blocks(capsule_payload(c, capsule_get_arena()), c->payload_length);
    EXPECT_FALSE(blocks.empty()) << name;
    for (int32_t n : blocks) {
      // These are the first and last blocks of the RAM drive; the loader leaves a block on an
      // attached disk unwritten, so a number above 3071 could run without being stored.
      EXPECT_GE(n, 2048) << name;
      EXPECT_LE(n, 3071) << name;
    }
  }
  // Clearing the Mama capsule's blocks zeroes them again.
  EXPECT_NE(block_text(2057, 1), std::string(1, '\0'));
  capsule_clear_payload_blocks(p, d->payload_length);
  EXPECT_EQ(block_text(2057, 1024), std::string(1024, '\0'));
}

}  // namespace
