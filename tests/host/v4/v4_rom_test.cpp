// The host ROM on a bare node, run as the engine's ROM boot runs it: the
// same texts as the cross-assembler gives the same RAM, the same error on the
// same line; a two-source system starts where its image record says and
// comes to a sleep; the shared maths are the same in both ROMs and right.
#include <gtest/gtest.h>

#include <cstdio>

#include "drevalcore/math/q48.h"
#include "fixtures/v4_asm_cases.h"
#include "fixtures/v4_rom_fixture.h"

namespace {

using namespace v4rom;

// The order matters: the map is source 0 and the system text follows it, the same layout as the
// feeds the tests below build for themselves.
std::vector<std::string> system_sources() {
  return {map_source(), read_file(std::string(DREVALCORE_TEST_DATA) + "/v4_rom_system.f18")};
}

// The ROM's RAM after it started is the cross-assembler's image, cell for cell.
void expect_same_ram(const RomRun& r, const f18::AsmResult& x) {
  // Every differing cell is counted but only the first eight are printed, so a shifted image gives
  // a short report with the true total. Call it before the started system takes a step, since its
  // own stores would show up as differences.
  int diffs = 0;
  for (uint32_t a = 0; a < NODE_RAM_WORDS; a++) {
    if (r.node->ram[a] == x.mem[a]) continue;
    if (++diffs <= 8) ADD_FAILURE() << "RAM[" << a << "]: ROM " << r.node->ram[a] << ", cross " << x.mem[a];
  }
  EXPECT_EQ(diffs, 0);
}

TEST(V4Rom, TwoSourceSystemStartsAndSleeps) {
  std::vector<std::string> sources = system_sources();
  RomRun r;
  rom_run(r, f18::asm_feed(sources));
  ASSERT_TRUE(r.started) << "failed " << r.failed << " on line " << r.errline << (r.stopped ? " (stopped)" : "");
  std::printf("[ v4 rom ] the test system assembled in %llu node steps, %llu opcodes\n",
              static_cast<unsigned long long>(r.steps), static_cast<unsigned long long>(r.hooks.instructions));
  NodeState* n = r.node.get();
  EXPECT_EQ(n->ram[V4_HOST_MAP.failed], 0);
  // This fills r.map from the record in the node's RAM. The entry checked next and the fault
  // vector set further down both come from it, so it has to succeed first.
  ASSERT_EQ(node_read_image_record(n, &r.map), 1);
  EXPECT_EQ(n->P, r.map.entry);
  EXPECT_EQ(n->ds.depth, 0u);
  EXPECT_EQ(n->rs.depth, 0u);
  for (uint32_t a = f18::ASM_TABLES; a < f18::ASM_TABLES_END; a++) ASSERT_EQ(n->ram[a], 0) << a;
  expect_same_ram(r, f18::asm_system(f18::asm_feed(sources)));
  // With its fault vector set, the system runs to its sleep on port 1.
  node_set_fault_vector(n, static_cast<uint64_t>(r.map.fault_vector));
  // The loop leaves as soon as a wire operation is pending; 100 steps is only the limit that keeps
  // a system which never sleeps from hanging the test.
  for (int i = 0; i < 100 && !n->wire_op_pending; i++) node_step(n, &r.hooks, r.counters);
  EXPECT_EQ(n->wire_op_pending, 1u);
  EXPECT_EQ(n->wire_do, 8);
  EXPECT_EQ(n->wire, 1u);
  EXPECT_EQ(n->stopped, 0);
  EXPECT_EQ(n->port_write_pending, 0u);
}

TEST(V4Rom, ReportsTheCrossAssemblersErrors) {
  for (const ErrorCase& c : error_cases()) {
    SCOPED_TRACE(c.name);
    RomRun r;
    rom_run(r, f18::asm_feed(c.sources));
    // These three rule out a start, a stopped node and a timeout, so the code and line compared
    // below come from an error the ROM reported itself.
    ASSERT_FALSE(r.started);
    ASSERT_FALSE(r.stopped);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.failed, c.code) << f18::asm_error_text(static_cast<int32_t>(r.failed));
    EXPECT_EQ(r.errline, first_line(c.sources, c.source) + c.line - 1);
  }
}

// An error on line 3 of the third source: (ERRLINE) counts every line fed
// before it, so the source and its line can be told from it.
TEST(V4Rom, ErrorLineNamesTheThirdSource) {
  // The name one is defined in source 1 and again on the third line of source 2, so the clash is
  // found across a source boundary, after two good definitions in the same source.
  std::vector<std::string> sources = {map_source(), ": one ;\n: two ;", ": three ;\n: four ;\n: one ;\n"};
  RomRun r;
  rom_run(r, f18::asm_feed(sources));
  ASSERT_EQ(r.failed, f18::ERR_DEFINED);
  uint32_t first = first_line(sources, 2);
  EXPECT_GT(first, first_line(sources, 1));
  EXPECT_EQ(r.errline, first + 2);
}

TEST(V4Rom, SameRamAsTheCrossAssembler) {
  // Each text is assembled on a fresh node with the map before it. Among them are forward
  // references, macros that take a name, strings, a comment over two lines and bracketed
  // arithmetic: in the fifth text v goes from 1 to 1 * 5 - 3 = 2.
  const char* texts[] = {
      ": w dup + ;\nstart w",
      "macro hdr ,name ~ , 0 endmacro\nhdr FOO\nhdr +\n: w 1 2 + ;\nstart w",
      ": w x: if x -if y dup y: call x jump w ;\nstart w",
      ": w 3 for dup for 2* unext next ;\n,\" a string, with blanks\"\nstart w",
      "set v 1\nset v [ v 5 * 3 - ]\n: w v [ here 2 + ] later ;\n: later ;\norg 300\n: z & w ;\nstart z",
      ": w ;\nstore 29951 7\nstore 32756 9\nstore 32757 10\nstart w  \\ done\n( and a comment )",
      "code ent $8000\n: w ent jump ent ;\n: v ( a\ncomment over lines ) w ;\nstart v",
      // the example of the notation's documentation (tools/f18asm/asm.h)
      "set link 0   set id 0   set nm 0\n"
      "macro entry\n  set nm here  ,name ~  , id  , 0  , nm  , link\n  set link here  set id [ id 1 + ]\nendmacro\n"
      "macro word  entry ~ : ~ endmacro\n"
      "word SWAP  over push push drop pop pop ;\n"
      "entry +  : plus  + ;\n"
      ": loop  5 for dup next ;  : wait  top: @b -if top ;\n"
      "start plus",
  };
  for (const char* t : texts) {
    SCOPED_TRACE(t);
    std::string feed = f18::asm_feed({map_source(), t});
    // The cross-assembler goes first and must accept the text, so a mistake in the text itself is
    // not taken for a fault of the ROM. Both get the identical feed string.
    f18::AsmResult x = f18::asm_system(feed);
    ASSERT_EQ(x.error, 0) << f18::asm_error_text(x.error) << " line " << x.line;
    RomRun r;
    rom_run(r, feed);
    ASSERT_TRUE(r.started) << "failed " << r.failed << " line " << r.errline;
    EXPECT_EQ(r.node->P, x.entry);
    expect_same_ram(r, x);
  }
}

// The console runs dry between feeds: in a token, a comment, a string, a run
// of blanks. Fed a byte at a time, and fed a text many feeds long, the ROM
// lays what the cross-assembler lays.
TEST(V4Rom, SameRamWhateverTheFeeds) {
  const std::string every_construct =
      "\\ a comment line\n( a comment\n over lines )   \t\r\n"
      "set link 0\nmacro entry ,name ~ , link set link here endmacro\n"
      "entry LONG-NAME-OF-MANY-BYTES : long-name-of-many-bytes dup 12345 $FF -7 + ;\n"
      ",\" a string, with blanks \"\n"
      ": w top: dup if top 3 for 2* unext long-name-of-many-bytes jump later ;\n: later ;\nstart w";
  {
    SCOPED_TRACE("a byte at a time");
    std::string feed = f18::asm_feed({map_source(), every_construct});
    f18::AsmResult x = f18::asm_system(feed);
    ASSERT_EQ(x.error, 0) << f18::asm_error_text(x.error) << " line " << x.line;
    RomRun r;
    // The last argument sets the feed size to one byte, so every token longer than a byte is split
    // between feeds.
    rom_run(r, feed, 50000000, 1);
    ASSERT_TRUE(r.started) << "failed " << r.failed << " line " << r.errline;
    expect_same_ram(r, x);
  }
  {
    SCOPED_TRACE("many feeds");
    std::string text = "set link 0\nmacro entry ,name ~ , link set link here endmacro\n";
    for (int i = 0; i < 400; i++) {
      std::string n = std::to_string(i);
      text += "\\ word " + n + ", with a comment long enough to run over the ends of feeds\n";
      // Each word calls the one before it, so one misplaced definition also spoils the call in the
      // next. For i = 1 the line is "entry W1 : w1 dup 1 + ( a b -- c ) w0 ;"; w0 has no
      // predecessor and calls nothing.
      text += "entry W" + n + " : w" + n + " dup " + n + " + ( a b -- c ) " + (i ? "w" + std::to_string(i - 1) : "") +
              " ;\n";
    }
    text += "start w399";
    std::string feed = f18::asm_feed({map_source(), text});
    // Guards the test's purpose: were the text shortened or the input size raised, the run could
    // pass without crossing many feeds.
    ASSERT_GT(feed.size(), 8u * NODE_INPUT_MAX);
    f18::AsmResult x = f18::asm_system(feed);
    ASSERT_EQ(x.error, 0) << f18::asm_error_text(x.error) << " line " << x.line;
    RomRun r;
    rom_run(r, feed);
    ASSERT_TRUE(r.started) << "failed " << r.failed << " line " << r.errline;
    expect_same_ram(r, x);
  }
}

TEST(V4Rom, SharedEntriesAreTheSameInBothRoms) {
  ASSERT_GE(v4_host_rom_words, V4_ROM_ENTRY_COUNT);
  ASSERT_GE(v4_mesh_rom_words, V4_ROM_ENTRY_COUNT);
  for (uint32_t i = 0; i < V4_ROM_ENTRY_COUNT; i++) {
    uint64_t w = v4_host_rom[i];
    // The opcode of slot 0 sits above the 27-bit address, so a jump to address t is the word
    // 0x10000000 | t. Comparing the whole shifted value also demands that the upper 32 bits of the
    // ROM cell are zero.
    EXPECT_EQ(w >> 27, static_cast<uint64_t>(OP_JUMP)) << "entry " << i << " is one jump";
    uint64_t target = w & ((1u << 27) - 1);
    // A target has to lie behind the entry table and inside the ROM, so no entry jumps to another
    // entry.
    EXPECT_GE(target, NODE_ROM_BASE + V4_ROM_ENTRY_COUNT);
    EXPECT_LT(target, NODE_ROM_BASE + v4_host_rom_words);
  }
  // The mesh ROM is checked in three ranges: shared entries equal the host's, the remaining
  // entries are zero, and everything behind the table is equal up to the mesh ROM's end.
  for (uint32_t i = 0; i < V4_ROM_SHARED_ENTRIES; i++) EXPECT_EQ(v4_mesh_rom[i], v4_host_rom[i]) << i;
  for (uint32_t i = V4_ROM_SHARED_ENTRIES; i < V4_ROM_ENTRY_COUNT; i++) EXPECT_EQ(v4_mesh_rom[i], 0u) << i;
  for (uint32_t i = V4_ROM_ENTRY_COUNT; i < v4_mesh_rom_words; i++) EXPECT_EQ(v4_mesh_rom[i], v4_host_rom[i]) << i;
}

// Calls a shared entry on a node with the given ROM: the arguments pushed,
// then a call, then a halt on the multiport.
std::vector<int64_t> call_entry(const uint64_t* rom, uint32_t words, uint32_t entry, std::vector<int64_t> args,
                                uint32_t results) {
  std::unique_ptr<NodeState> n(new NodeState());
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  node_power_on(n.get(), V4_HOST_MAP.port);
  node_load_rom(n.get(), rom, words);
  // Arguments are listed bottom first; the last one ends up on top of the stack.
  for (int64_t a : args) node_ds_push(n.get(), a);
  uint32_t call[NODE_SLOTS] = {OP_CALL, 0, 0, 0, 0, 0};
  // Packing fills the slots behind the call with opcode 0; those 27 bits are cleared to make room
  // for the full address.
  n->ram[0] = node_pack_word(call, 0) & ~0x7FFFFFFu;
  n->ram[0] |= NODE_ROM_BASE + entry;
  // The call in cell 0 returns here. @p takes the port address from cell 2, b! moves it to B, and
  // @b then waits on a port nobody writes to. That pending read marks the end, and the data stack
  // holds just the results.
  uint32_t halt[NODE_SLOTS] = {OP_FETCH_P, OP_B_STORE, OP_FETCH_B, OP_NOP, OP_NOP, OP_NOP};
  n->ram[1] = node_pack_word(halt, 0);
  n->ram[2] = V4_HOST_MAP.port + NODE_IO_MULTIPORT;
  n->P = 0;
  for (int i = 0; i < 100000 && !n->port_read_pending && !n->stopped; i++) node_step(n.get(), &hooks, counters);
  EXPECT_TRUE(n->port_read_pending);
  EXPECT_EQ(n->ds.depth, results);
  std::vector<int64_t> out;
  // Peek 0 is the top, so inserting at the front lists the results bottom first, like the
  // arguments.
  for (uint32_t k = 0; k < results; k++) out.insert(out.begin(), node_ds_peek(n.get(), k));
  return out;
}

TEST(V4Rom, SharedMathsInBothRoms) {
  using u128 = unsigned __int128;
  // The values sit on both sides of the 32-bit and sign-bit boundaries, where carries go wrong.
  // Eleven values make 121 pairs for each ROM.
  const uint64_t values[] = {0, 1, 3, 65536, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ABCDEFull,
                             0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull, 0xDEADBEEFCAFEBABEull};
  struct Rom {
    const uint64_t* words;
    uint32_t count;
  } roms[] = {{v4_host_rom, v4_host_rom_words}, {v4_mesh_rom, v4_mesh_rom_words}};
  for (Rom rom : roms) {
    for (uint64_t a : values)
      for (uint64_t b : values) {
        SCOPED_TRACE(testing::Message() << std::hex << a << " " << b);
        auto s = [](uint64_t v) { return static_cast<int64_t>(v); };
        // The low half lies below the high half. All ones times all ones gives low 1 and high
        // 0xFFFFFFFFFFFFFFFE.
        u128 p = static_cast<u128>(a) * b;
        std::vector<int64_t> um = call_entry(rom.words, rom.count, V4_ROM_UM_STAR, {s(a), s(b)}, 2);
        EXPECT_EQ(um, (std::vector<int64_t>{s(static_cast<uint64_t>(p)), s(static_cast<uint64_t>(p >> 64))}));
        // Adds a:b to b:a, wrapping at 128 bits. With a = 1 and b all ones the low halves sum to 0
        // with a carry, and the high half becomes 1 + all ones + 1 = 1.
        u128 sum = ((static_cast<u128>(a) << 64) | b) + ((static_cast<u128>(b) << 64) | a);
        std::vector<int64_t> dp = call_entry(rom.words, rom.count, V4_ROM_D_PLUS, {s(b), s(a), s(a), s(b)}, 2);
        EXPECT_EQ(dp, (std::vector<int64_t>{s(static_cast<uint64_t>(sum)), s(static_cast<uint64_t>(sum >> 64))}));
        EXPECT_EQ(call_entry(rom.words, rom.count, V4_ROM_Q_STAR, {s(a), s(b)}, 1)[0], s(q48_mul(a, b)));
        // Division by zero is not left out here: for b = 0 the ROM must give whatever q48_div
        // gives.
        EXPECT_EQ(call_entry(rom.words, rom.count, V4_ROM_Q_SLASH, {s(a), s(b)}, 1)[0], s(q48_div(a, b)));
        if (b != 0) {
          // This keeps the quotient within 64 bits. For a = 65536 and b = 3, hi is 1 and the
          // dividend is 2^64 + 65536, which leaves remainder 2. The remainder is expected below
          // the quotient.
          uint64_t hi = a % b;  // a valid division: hi below the divisor
          u128 n = (static_cast<u128>(hi) << 64) | a;
          std::vector<int64_t> dm = call_entry(rom.words, rom.count, V4_ROM_UM_SLASH_MOD, {s(a), s(hi), s(b)}, 2);
          EXPECT_EQ(dm, (std::vector<int64_t>{s(static_cast<uint64_t>(n % b)), s(static_cast<uint64_t>(n / b))}));
        }
      }
    for (uint64_t a : values) {
      // The xor makes the halves differ, so swapped halves are noticed. For a = 0 nothing is
      // borrowed and the result is low 0, high -0x5555; for a = 1 the low half becomes -1 and the
      // borrow takes the high half from -0x5554 to -0x5555.
      u128 neg = 0 - ((static_cast<u128>(a ^ 0x5555) << 64) | a);
      std::vector<int64_t> dn =
          call_entry(rom.words, rom.count, V4_ROM_DNEGATE, {static_cast<int64_t>(a), static_cast<int64_t>(a ^ 0x5555)}, 2);
      EXPECT_EQ(dn, (std::vector<int64_t>{static_cast<int64_t>(static_cast<uint64_t>(neg)),
                                          static_cast<int64_t>(static_cast<uint64_t>(neg >> 64))}));
    }
  }
}

}  // namespace
