// Node block buffers over the kernel block layer (requests -1..-5) and the
// capsule writer that puts "Block N" texts into kernel blocks.
#include <gtest/gtest.h>

#include "fixtures/blk_fixture.h"
#include "host/node_blocks.h"
#include "fixtures/v4_fixture.h"

namespace {

using blktest::BlkTest;
using blktest::HostDisk;

// Address of buffer 0 in node cells. A block of 1024 bytes at four to a cell takes 256 cells, so
// buffer k starts at AREA + 256 * k and the four buffers end at 31092.
constexpr int64_t AREA = 30069;

struct NodeBlocksTest : BlkTest {
  std::unique_ptr<NodeState> node = v4test::make_node();
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  HostMap map = V4_HOST_MAP;
  NodeBlocks blocks{};

  void SetUp() override {
    BlkTest::SetUp();
    ASSERT_EQ(node_setup_from_map(node.get(), &hooks, counters, &map), 1);
    v4_blocks_init(&blocks, AREA);
  }
  // Runs a request on the given stack (bottom first); the stack after it.
  std::vector<int64_t> ask(int64_t request, std::vector<int64_t> stack = {}) {
    // Clears what the request before left behind, so that the returned stack holds this request's
    // cells and what the caller put under them.
    node_ds_clear(node.get());
    for (int64_t v : stack) node_ds_push(node.get(), v);
    EXPECT_EQ(v4_block_request(&blocks, node.get(), request), 1);
    std::vector<int64_t> out(node->ds.depth);
    // node_ds_peek counts from the top, so the vector is filled from its end: at depth 2, index 0
    // goes to out[1]. The status, which lies on top, is thus the last element of the result.
    for (uint32_t i = 0; i < node->ds.depth; i++) out[node->ds.depth - 1 - i] = node_ds_peek(node.get(), i);
    return out;
  }
  int64_t cell(int64_t addr) { return node->ram[addr]; }
  // The answer to a granted -1 or -2: the buffer's address with the status on top. A refused one
  // has 0 in place of the address.
  static std::vector<int64_t> at(int64_t addr) { return {addr, NODE_BLOCK_OK}; }
};

TEST_F(NodeBlocksTest, BlockNumbersOutsideTheLayerAreNoSuchBlock) {
  for (int64_t n : {0ll, -1ll, 4096ll, 0x100000000ll, 2048ll})
    EXPECT_EQ(ask(-1, {n}), (std::vector<int64_t>{0, NODE_BLOCK_NO_SUCH})) << n;
  attach_ram_drive();
  EXPECT_EQ(ask(-1, {2048}), at(AREA)) << "the RAM drive's first block";
  // A missing block number is reported as a failure, not as a wrong number.
  EXPECT_EQ(ask(-1, {}), (std::vector<int64_t>{0, NODE_BLOCK_FAILED})) << "an empty stack";
  // The request takes one cell, the block number; the 7 below it must survive.
  EXPECT_EQ(ask(-2, {7, 3073}), (std::vector<int64_t>{7, 0, NODE_BLOCK_NO_SUCH}));
}

TEST_F(NodeBlocksTest, BlockReadsFourBytesToACellAndBufferZeroFills) {
  uint8_t* kb = blk_get_buffer(5, 1);
  ASSERT_NE(kb, nullptr);
  // Byte i is i * 3 + 1, cut to eight bits, so neighbours differ and a wrong byte order shows.
  // Bytes 0 to 3 are 1, 4, 7, 10, which read lowest byte first give 0x0A070401; byte 1020 is 3061,
  // cut to 0xF5.
  for (int i = 0; i < 1024; i++) kb[i] = static_cast<uint8_t>(i * 3 + 1);
  EXPECT_EQ(ask(-1, {5}), at(AREA));
  EXPECT_EQ(cell(AREA), 0x0A070401);
  EXPECT_EQ(cell(AREA + 255), static_cast<int64_t>(0xFEFBF8F5u)) << "bytes 1020..1023, upper half 0";

  // Dirties the buffer that block 6 will get, so the 0 found there afterwards proves that -2
  // cleared it.
  node->ram[AREA + 256] = 99;
  EXPECT_EQ(ask(-2, {6}), at(AREA + 256));
  EXPECT_EQ(cell(AREA + 256), 0);
}

TEST_F(NodeBlocksTest, AHeldBlockIsUsedAgainWithoutReadingAndKeepsItsChange) {
  EXPECT_EQ(ask(-1, {5}), at(AREA));
  node->ram[AREA] = 0x41;
  EXPECT_EQ(ask(-3), std::vector<int64_t>{NODE_BLOCK_OK});
  blk_get_buffer(5, 1)[0] = 'Z';  // the kernel block changes underneath
  EXPECT_EQ(ask(-1, {5}), at(AREA));
  EXPECT_EQ(cell(AREA), 0x41) << "not read again";
  // Asking again for a held block must not drop its changed mark, or the next -4 would lose the
  // 0x41.
  EXPECT_EQ(blocks.changed[0], 1);
  EXPECT_EQ(ask(-4), std::vector<int64_t>{NODE_BLOCK_OK});
  // The node's buffer wins over the Z written to the kernel block in the meantime.
  EXPECT_EQ(blk_get_buffer(5, 0)[0], 0x41);
  EXPECT_EQ(blocks.changed[0], 0);
}

TEST_F(NodeBlocksTest, TheFifthBlockReusesBufferZero) {
  for (int64_t n = 1; n <= 4; n++) EXPECT_EQ(ask(-1, {n}), at(AREA + 256 * (n - 1)));
  // All four buffers are held and none is changed, so the first one given out is taken over, and
  // the next request moves on to buffer 1.
  EXPECT_EQ(ask(-1, {5}), at(AREA));
  EXPECT_EQ(blocks.held[0], 5u);
  EXPECT_EQ(ask(-1, {6}), at(AREA + 256)) << "then buffer 1";
}

TEST_F(NodeBlocksTest, WithEveryBufferChangedTheVictimIsWrittenBackFirst) {
  for (int64_t n = 1; n <= 4; n++) {
    ask(-2, {n});
    // For n = 1 the cell is 0x101, so both of the block's first two bytes must come out as 1. The
    // -3 has to follow before the next -2, as it marks the buffer of the latest request.
    node->ram[AREA + 256 * (n - 1)] = 0x100 + n;
    ask(-3);
  }
  EXPECT_EQ(ask(-1, {9}), at(AREA));
  EXPECT_EQ(blk_get_buffer(1, 0)[0], 0x01);
  EXPECT_EQ(blk_get_buffer(1, 0)[1], 0x01) << "block 1 now holds the node's bytes";
  EXPECT_EQ(blocks.held[0], 9u);
}

TEST_F(NodeBlocksTest, UpdateWithoutACurrentBlockChangesNothing) {
  EXPECT_EQ(ask(-3), std::vector<int64_t>{NODE_BLOCK_OK});
  for (uint8_t c : blocks.changed) EXPECT_EQ(c, 0);
  ask(-1, {0});  // refused: no buffer becomes current
  EXPECT_EQ(ask(-3), std::vector<int64_t>{NODE_BLOCK_OK});
  for (uint8_t c : blocks.changed) EXPECT_EQ(c, 0);
}

TEST_F(NodeBlocksTest, EmptyBuffersForgetsWithoutWritingAndPushesNothing) {
  ask(-1, {5});
  node->ram[AREA] = 7;
  ask(-3);
  EXPECT_EQ(ask(-5, {42}), std::vector<int64_t>{42});
  EXPECT_EQ(blocks.held[0], 0u);
  EXPECT_EQ(blocks.current, -1);
  EXPECT_EQ(blk_get_buffer(5, 0)[0], 0);
  // A flush after -5 must find nothing to write. If the changed mark had outlived the request, the
  // 7 would reach block 5 here.
  EXPECT_EQ(ask(-4), std::vector<int64_t>{NODE_BLOCK_OK});
  EXPECT_EQ(blk_get_buffer(5, 0)[0], 0);
}

TEST_F(NodeBlocksTest, AFailedWriteBackRestoresTheKernelBlock) {
  attach_ram_drive();
  HostDisk& d = mem_disk(4096);
  uint32_t first = formatted(d);
  uint32_t lbn = first + 1;
  uint8_t* kb = blk_get_buffer(lbn, 1);
  ASSERT_NE(kb, nullptr);
  kb[0] = 'o';
  kb[1] = 'k';
  // The old text is put on the disk while writes still work, so there is something to come back to
  // once the write-back fails.
  ASSERT_EQ(blk_update(lbn), 0);
  ASSERT_EQ(blk_flush(0), 0);

  EXPECT_EQ(ask(-1, {lbn}), at(AREA));
  EXPECT_EQ(cell(AREA), 'o' | 'k' << 8);
  node->ram[AREA] = 'N' | 'O' << 8;
  ask(-3);
  d.fail_writes = true;
  // The failed flush costs the node its change: the buffer is let go and the kernel block shows
  // the old text again. Were the refused bytes left in the kernel block, a later flush could still
  // write them.
  EXPECT_EQ(ask(-4), std::vector<int64_t>{NODE_BLOCK_FAILED});
  EXPECT_EQ(blocks.held[0], 0u) << "the failed buffer is forgotten";
  EXPECT_EQ(blocks.current, -1);
  const uint8_t* after = blk_get_buffer(lbn, 0);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after[0], 'o');
  EXPECT_EQ(after[1], 'k');

  d.fail_writes = false;
  // With the disk working again, this flush must not carry the refused text. The request after it
  // finds no held buffer and has to read the block anew.
  EXPECT_EQ(blk_flush(0), 0);
  EXPECT_EQ(ask(-1, {lbn}), at(AREA));
  EXPECT_EQ(cell(AREA), 'o' | 'k' << 8) << "the disk still holds the old bytes";
}

TEST_F(NodeBlocksTest, AVictimThatCannotBeWrittenFailsTheRequest) {
  attach_ram_drive();
  HostDisk& d = mem_disk(4096);
  uint32_t first = formatted(d);
  for (uint32_t k = 0; k < 4; k++) {
    ask(-2, {first + 1 + k});
    node->ram[AREA + 256 * k] = 5;
    ask(-3);
  }
  d.fail_writes = true;
  // Block 5 itself can be had, as the other tests show; the request fails because buffer 0 must
  // first be written back to the failing disk. The other buffers stay as they were: buffer 1 still
  // holds first + 1 + 1.
  EXPECT_EQ(ask(-1, {5}), (std::vector<int64_t>{0, NODE_BLOCK_FAILED}));
  EXPECT_EQ(blocks.held[0], 0u) << "the victim's changes are gone from the buffer";
  EXPECT_EQ(blocks.held[1], first + 2);
}

TEST_F(NodeBlocksTest, AChangeOfTheBlockLayerForgetsEveryBuffer) {
  blk_get_buffer(5, 1)[0] = 1;
  EXPECT_EQ(ask(-1, {5}), at(AREA));
  EXPECT_EQ(cell(AREA), 1);
  // Without the new generation the held buffer would be used again and the cell would still read
  // 1.
  blk_get_buffer(5, 1)[0] = 2;
  attach_ram_drive();  // raises the generation
  EXPECT_EQ(ask(-1, {5}), at(AREA));
  EXPECT_EQ(cell(AREA), 2) << "read again";
}

TEST_F(NodeBlocksTest, AnAreaOutsideRamFailsEveryRequest) {
  // The whole area has to fit, not only its start: four buffers of 256 cells from 32000 would run
  // to 33023. Requests still leave the usual number of cells, so -5 pushes nothing here too.
  v4_blocks_init(&blocks, 32000);
  EXPECT_EQ(ask(-1, {5}), (std::vector<int64_t>{0, NODE_BLOCK_FAILED}));
  EXPECT_EQ(ask(-2, {}), (std::vector<int64_t>{0, NODE_BLOCK_FAILED}));
  EXPECT_EQ(ask(-3), std::vector<int64_t>{NODE_BLOCK_FAILED});
  EXPECT_EQ(ask(-4), std::vector<int64_t>{NODE_BLOCK_FAILED});
  EXPECT_EQ(ask(-5), std::vector<int64_t>{});
  v4_blocks_init(&blocks, -1);
  EXPECT_EQ(ask(-1, {5}), (std::vector<int64_t>{0, NODE_BLOCK_FAILED}));
  // A result of 0 says that the number is no block request, which differs from a request that was
  // taken and failed.
  EXPECT_EQ(v4_block_request(&blocks, node.get(), -6), 0);
  EXPECT_EQ(v4_block_request(&blocks, node.get(), 0), 0);
}

// ---- The capsule writer --------------------------------------------------

struct CapsuleBlocks : BlkTest {
  // Returns the number of blocks written, or -1 when the text is refused. The end pointer is one
  // past the last byte, so the text needs no closing zero.
  int32_t write(const std::string& text, uint32_t* lowest) {
    auto p = reinterpret_cast<const uint8_t*>(text.data());
    return v4_capsule_write_blocks(p, p + text.size(), lowest);
  }
  std::string row(uint32_t lbn, uint32_t r) {
    const uint8_t* b = blk_get_buffer(lbn, 0);
    return std::string(reinterpret_cast<const char*>(b) + 64 * r, 64);
  }
  // Takes at most 64 characters; for a longer text 64 - s.size() would wrap round to a huge count.
  static std::string padded(const std::string& s) { return s + std::string(64 - s.size(), ' '); }
};

TEST_F(CapsuleBlocks, EachBlockHeaderOpensItsKernelBlockRowByRow) {
  uint32_t lowest = 0;
  // A kernel block is the capsule's number less 2048: 3972 goes to 1924 and 2100 to 52, the
  // lowest. The text also has words after a header's number, which are not stored, and a last line
  // without a newline, which is.
  std::string text = "ignored before any header\nBlock 3972\n: A 1 ;\r\n\n( three )\nBlock 2100 rest\nX";
  EXPECT_EQ(write(text, &lowest), 2);
  EXPECT_EQ(lowest, 52u);
  EXPECT_EQ(row(1924, 0), padded(": A 1 ;")) << "the carriage return is dropped";
  EXPECT_EQ(row(1924, 1), padded("")) << "an empty line takes a row";
  EXPECT_EQ(row(1924, 2), padded("( three )"));
  EXPECT_EQ(row(1924, 3), padded(""));
  EXPECT_EQ(row(52, 0), padded("X"));
  EXPECT_EQ(row(52, 15), padded(""));
}

TEST_F(CapsuleBlocks, ProblemsFailTheWholeWrite) {
  uint32_t lowest = 0;
  EXPECT_EQ(write("Block 2049\n" + std::string(64, 'a') + "\n", &lowest), 1) << "64 characters fit";
  EXPECT_EQ(write("Block 2049\n" + std::string(65, 'a') + "\n", &lowest), -1);
  // A block of 1024 bytes has 16 rows of 64, so the 17th line has nowhere to go.
  std::string seventeen = "Block 2049\n";
  for (int i = 0; i < 17; i++) seventeen += "l\n";
  EXPECT_EQ(write(seventeen, &lowest), -1);
  EXPECT_EQ(write("Block 2047\nx\n", &lowest), -1) << "below the capsule range";
  // 6000 would be kernel block 3952, and this test attaches no drive that could hold it.
  EXPECT_EQ(write("Block 6000\nx\n", &lowest), -1) << "no such kernel block";
  // A text without a header writes nothing, which is a count of 0 and not an error.
  EXPECT_EQ(write("no headers at all\n", &lowest), 0);
  EXPECT_EQ(write("", &lowest), 0);
}

}  // namespace
