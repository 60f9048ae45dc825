// The ROM boot and system assembly, run on small hand-packed ROMs: the order
// and ends of the fed sources, the ROM's error report mapped back to a source
// line, the start checks on the assembled system, and the capsule lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "rom/rom_image.h"
#include "fixtures/v4_boot_fixture.h"

namespace {

using namespace v4test;

// The system, the waiting range, the fault handlers, the message header and the tape sit at
// separate addresses, so that laying down or writing one does not overwrite another.
constexpr int64_t ENTRY = 0x100;
constexpr int64_t VEC = 0x300;
constexpr int64_t WAIT_START = 0x200;
constexpr int64_t WAIT_END = 0x210;
// Each byte takes one cell, and tape() reads up to the first zero cell. This works as long as the
// RAM after the tape is zero and no source holds a zero byte.
constexpr int64_t TAPE = 0x1000;   // where the reader ROM keeps every byte it read
constexpr int64_t HEADER = 0x400;  // a zero message header in the system's RAM

// The system the stand-in ROMs "assemble": asks for (WIRE) 1 and sleeps.
Code sleeper(int64_t entry = ENTRY) {
  Code sys(entry);
  // A store takes three cells, so entry + 3 is the second store, the one that starts the sleep.
  // Jumping there repeats the sleep without setting the wire again.
  sys.store(IO_WIRE, 1).store(IO_WIRE_DO, WIRE_SLEEP).jump(entry + 3);
  return sys;
}

// Puts a message on the host port, then sleeps for more room than is left.
Code room_sleeper() {
  Code sys(ENTRY);
  sys.store(IO_WIRE, 1).store(IO_WIRE_A, HEADER).store(IO_WIRE_DO, WIRE_PUT);
  // The message just put still takes up room in the out-queue, so a request for 1024 cannot be met
  // and the node stays waiting here.
  sys.store(IO_WIRE_A, 1024).store(IO_WIRE_DO, WIRE_SLEEP_FOR_ROOM);
  sys.jump(sys.here());
  return sys;
}

Code handlers() {
  Code vec(VEC);
  // Each of the six handlers is a single cell that jumps to itself, so a fault would leave the
  // node circling at VEC + k, where k tells which handler was entered.
  for (int64_t k = 0; k < 6; k++) vec.jump(VEC + k);
  return vec;
}

// A ROM that reads its console until EOT, keeping every byte on a tape in RAM,
// then lays the system and its image record down and jumps to `start`.
std::vector<uint64_t> reader_rom(const HostMap& map, const Code& sys, int64_t start, int64_t entry = ENTRY) {
  // A walks along the tape while B points at the console's receive address. Each round fetches a
  // byte, keeps a copy on the tape and compares the other with the end byte. The system is laid
  // down after the loop, so nothing of it exists until the whole text has been read. The end byte
  // itself is on the tape too.
  Code rom = rom_code();
  rom.word(ops({OP_FETCH_P, OP_A_STORE})).lit(TAPE);
  int64_t loop = rom.here();
  rom.word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_B, OP_DUP, OP_STORE_PLUS})).lit(map.console_rx);
  // The XOR leaves zero for the end byte alone, which is what the IF tests.
  rom.word(ops({OP_FETCH_P, OP_XOR})).lit(V4_TEXT_END);
  // The IF must jump forward past the loop, to an address not known yet. A zero cell holds its
  // place and is overwritten once the loop's jump has been added. The IF leaves the tested value
  // on the stack, hence a DROP on both paths.
  size_t at_if = rom.cells.size();
  rom.word(0);
  rom.word(branch({OP_DROP}, OP_JUMP, static_cast<uint32_t>(loop)));
  rom.cells[at_if] = branch({}, OP_IF, static_cast<uint32_t>(rom.here()));
  rom.word(ops({OP_DROP}));
  rom.lay_down(sys).lay_down(handlers());
  // The image record is four cells in this order: entry, fault vector, start and end of the
  // waiting range. The jump that follows takes its own address, so a test can start the system
  // somewhere other than the entry it records.
  rom.store(map.img, entry).store(map.img + 1, VEC).store(map.img + 2, WAIT_START).store(map.img + 3, WAIT_END);
  rom.jump(start);
  return rom.words();
}

// A ROM that fails at once with (FAILED) = code and (ERRLINE) = line.
std::vector<uint64_t> failing_rom(const HostMap& map, int64_t code, int64_t line) {
  Code rom = rom_code();
  // This ROM reads nothing from its console: it stores the two cells and then circles on one jump,
  // so the boot has to learn of the failure from those cells.
  rom.store(map.failed, code).store(map.errline, line);
  rom.jump(rom.here());
  return rom.words();
}

struct RomBoot : ::testing::Test {
  std::unique_ptr<NodeState> node = make_node();
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  // A copy, because the boot writes the entry, the fault vector and the waiting range into the map
  // it is given.
  HostMap map = V4_HOST_MAP;
  TestCapsules caps = system_sources();
  std::vector<uint64_t> rom;
  BootHost host{};

  // The root key state lives outside the fixture, so a key found by one test must not carry over
  // into the next.
  void SetUp() override { capsule_root_key_reset_for_tests(); }

  // Boots the ROM over the capsules (built anew unless a test changed the
  // built image on purpose).
  int32_t boot(bool own_rom = true, bool rebuild = true) {
    printed().clear();
    host.node = node.get();
    host.hooks = &hooks;
    host.counters = counters;
    host.map = &map;
    host.write = capture_write;
    // Building again would make new descriptors and signatures and undo a change a test made to
    // them. Such a test calls caps.build() itself, alters the result and passes rebuild as false.
    host.capsules = rebuild ? caps.build() : &caps.image;
    host.rom = own_rom ? rom.data() : nullptr;
    host.rom_words = static_cast<uint32_t>(rom.size());
    return v4_rom_boot(&host);
  }
  std::vector<std::string> lines() const { return lines_without_signatures(printed()); }
  std::string tape() const {
    std::string t;
    for (int64_t a = TAPE; node->ram[a] != 0; a++) t += static_cast<char>(node->ram[a]);
    return t;
  }
};

TEST_F(RomBoot, TheSourcesArriveInOrderEachEndedAndTheSystemStartsAsleep) {
  caps.remove("v4:sys:dict.f18").add("v4:sys:dict.f18", std::string(5000, 'x') + "\nend of a long source");
  rom = reader_rom(map, sleeper(), ENTRY);
  ASSERT_EQ(boot(), 1) << printed();

  std::string expected;
  // The expected text follows the order of V4_SYSTEM_SOURCES and not that of the stored items,
  // among which dict.f18 was taken out and added again.
  for (uint32_t i = 0; i < V4_SYSTEM_SOURCE_COUNT; i++) {
    for (auto& [name, text] : caps.items)
      if (name == V4_SYSTEM_SOURCES[i]) expected += text;
    expected += "\n\x1c";
  }
  expected += '\x04';
  EXPECT_EQ(tape(), expected) << "every source, its newline and FS, then one EOT";

  std::vector<std::string> want;
  for (uint32_t i = 0; i < V4_SYSTEM_SOURCE_COUNT; i++)
    want.push_back(std::string("PARITY:V4_F18 name=") + V4_SYSTEM_SOURCES[i] +
                   " capsule_hash=" + hex64(caps.hash_of(V4_SYSTEM_SOURCES[i])));
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.end() - 1), want);
  // The instruction count is the assembly's, printed before the start runs.
  std::string rom_line = "PARITY:V4_ROM words=" + std::to_string(rom.size()) +
                         " rom_hash=" + hex64(v4_rom_hash_of(rom.data(), static_cast<uint32_t>(rom.size()))) +
                         " instructions=";
  ASSERT_EQ(got.back().rfind(rom_line, 0), 0u) << got.back();
  uint64_t counted = std::stoull(got.back().substr(rom_line.size()));
  EXPECT_GT(counted, 4 * expected.size()) << "at least four opcodes per byte read";
  EXPECT_LT(counted, hooks.instructions);

  // Two stores of three cells each put P at ENTRY + 6 while the second one is still waiting to
  // complete.
  EXPECT_EQ(node->P, ENTRY + 6) << "asleep in the store into (WIRE-DO)";
  EXPECT_EQ(node->wire_op_pending, 1u);
  EXPECT_EQ(node->wire_do, WIRE_SLEEP);
  EXPECT_EQ(map.entry, ENTRY);
  EXPECT_EQ(map.fault_vector, VEC);
  EXPECT_EQ(map.wait_start, WAIT_START);
  EXPECT_EQ(map.wait_end, WAIT_END);
  EXPECT_EQ(node->fault_vector, static_cast<uint64_t>(VEC));
  EXPECT_EQ(node->input_length, 0u);
  EXPECT_EQ(v4_solo_blocks()->area, map.block_buffers);
}

TEST_F(RomBoot, EveryLookupOfAnUnsignedSourceSaysSoAndGoesOn) {
  rom = reader_rom(map, sleeper(), ENTRY);
  ASSERT_EQ(boot(), 1);
  size_t notices = 0;
  for (size_t at = 0; (at = printed().find("V4: capsule v4:sys:", at)) != std::string::npos; at++) notices++;
  EXPECT_EQ(notices, V4_SYSTEM_SOURCE_COUNT);
  EXPECT_NE(printed().find("V4: capsule v4:sys:core.f18 signature: no root key (cert not found/parseable)\n"),
            std::string::npos);
}

TEST_F(RomBoot, AnErrorLineIsReportedAsThatLineOfItsSource) {
  // The third line of the third source, whatever the two before it hold.
  struct {
    std::string first, second;
  } cases[] = {{"one line", "one line"}, {"a\nb\nc\n", "\n\n\n\n\n"}, {"", "x\ny"}};
  for (auto& c : cases) {
    caps = system_sources();
    caps.remove(V4_SYSTEM_SOURCES[0]).remove(V4_SYSTEM_SOURCES[1]).remove(V4_SYSTEM_SOURCES[2]);
    // Each insert goes to the front, so the three sources are put in backwards to end up in list
    // order.
    caps.items.insert(caps.items.begin(), {V4_SYSTEM_SOURCES[2], "one\ntwo\nthree\nfour"});
    caps.items.insert(caps.items.begin(), {V4_SYSTEM_SOURCES[1], c.second});
    caps.items.insert(caps.items.begin(), {V4_SYSTEM_SOURCES[0], c.first});
    auto lines_of = [](const std::string& s) { return 1 + std::count(s.begin(), s.end(), '\n'); };
    int64_t third = lines_of(c.first) + lines_of(c.second);
    rom = failing_rom(map, 4, third + 2);
    EXPECT_EQ(boot(), 0);
    std::vector<std::string> l = lines();
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), "V4: v4:sys:input.f18 line 3: already defined") << c.first << "|" << c.second;
    EXPECT_EQ(l.size(), V4_SYSTEM_SOURCE_COUNT + 1) << "no ROM line after the error";
  }
}

TEST_F(RomBoot, ErrorCodesAndTheirTexts) {
  struct {
    int64_t code, line;
    std::string report;
  } cases[] = {
      {1, 0, "V4: v4:sys:map-64.f18 line 1: name too long"},
      {26, 30, "V4: v4:sys:end.f18 line 1: text after start"},
      {23, 31, "V4: v4:sys:end.f18 line 2: the source ended with no start"},
      {27, 5, "V4: v4:sys:input.f18 line 2: an error the ROM has no words for"},
      {-1, 2, "V4: v4:sys:core.f18 line 1: an error the ROM has no words for"},
  };
  for (auto& c : cases) {
    rom = failing_rom(map, c.code, c.line);
    EXPECT_EQ(boot(), 0);
    EXPECT_EQ(lines().back(), c.report);
  }
  EXPECT_STREQ(v4_rom_error_text(6), "does not fit: memory is full, or a branch cannot reach");
  EXPECT_STREQ(v4_rom_error_text(0), "an error the ROM has no words for");
}

TEST_F(RomBoot, AMapForAnotherCellSizeIsRefusedBeforeAnythingElse) {
  map.cell_bits = 16;
  rom = reader_rom(map, sleeper(), ENTRY);
  EXPECT_EQ(boot(), 0);
  // The whole output is compared, signature notices included, which shows that no source was
  // looked up first.
  EXPECT_EQ(printed(), "V4: the memory map is not for this build of the engine\n");
}

TEST_F(RomBoot, AMissingSourceEndsTheBootWithItsLine) {
  caps.remove("v4:sys:core.f18");
  rom = reader_rom(map, sleeper(), ENTRY);
  EXPECT_EQ(boot(), 0);
  std::vector<std::string> want = {
      "PARITY:V4_F18 name=v4:sys:map-64.f18 capsule_hash=" + hex64(caps.hash_of("v4:sys:map-64.f18")),
      "V4: capsule v4:sys:core.f18 is not in this binary"};
  EXPECT_EQ(lines(), want);
}

TEST_F(RomBoot, ADamagedSourceIsRefusedWithItsCheck) {
  rom = reader_rom(map, sleeper(), ENTRY);
  caps.build();
  // One changed bit in the recorded hash is enough, since the text no longer matches it. The index
  // follows the order in which the sources are listed.
  caps.descs[3].hash ^= 1;  // v4:sys:dict.f18
  EXPECT_EQ(boot(true, false), 0);
  EXPECT_EQ(lines().back(), "V4: capsule v4:sys:dict.f18: hash mismatch");
}

TEST_F(RomBoot, AnInvalidSignatureRefusesTheSource) {
  std::ifstream cert(DREVALCORE_SOURCE_DIR "/capsules/pki/torvelinos-intermediate.der", std::ios::binary);
  ASSERT_TRUE(cert.good());
  // Without a usable certificate there is no root key, and a signature could not be judged: the
  // source would be used with a notice, as in the unsigned case. The certificate makes the zero
  // signature count as invalid.
  caps.add(CAPSULE_ROOT_CERT_NAME, std::string(std::istreambuf_iterator<char>(cert), {}));
  rom = reader_rom(map, sleeper(), ENTRY);
  caps.build();
  caps.sigs[2].present = 1;  // v4:sys:input.f18, a signature of zeros
  EXPECT_EQ(boot(true, false), 0);
  EXPECT_NE(printed().find("V4: capsule v4:sys:core.f18 signature: missing (unsigned)\n"), std::string::npos)
      << "an unsigned source is used";
  EXPECT_NE(printed().find("V4: capsule v4:sys:input.f18 signature: INVALID -- signature does not verify\n"),
            std::string::npos);
  EXPECT_EQ(printed().find("v4:sys:dict.f18"), std::string::npos) << "the boot ends at the refused source";
}

TEST_F(RomBoot, AStartAwayFromTheEntryIsRefusedWithTheImageRecordText) {
  // The ROM jumps to ENTRY + 3 while its record says ENTRY. The assembly itself ended well, so the
  // ROM line is still printed after the source lines and ahead of the refusal.
  rom = reader_rom(map, sleeper(), ENTRY + 3, ENTRY);
  EXPECT_EQ(boot(), 0);
  EXPECT_EQ(lines().back(),
            "V4: the system the ROM assembled has no image record, or did not start where it says it waits");
  EXPECT_EQ(lines()[V4_SYSTEM_SOURCE_COUNT].rfind("PARITY:V4_ROM words=", 0), 0u);
}

TEST_F(RomBoot, ARecordWithAnEmptyWaitRangeIsNoImageRecord) {
  Code rom_c = rom_code();
  rom_c.lay_down(sleeper()).lay_down(handlers());
  // The rest of the record is good and the start is right. Only the waiting range is empty, as its
  // end equals its start.
  rom_c.store(map.img, ENTRY).store(map.img + 1, VEC).store(map.img + 2, WAIT_START).store(map.img + 3, WAIT_START);
  rom_c.jump(ENTRY);
  rom = rom_c.words();
  EXPECT_EQ(boot(), 0);
  EXPECT_EQ(lines().back(),
            "V4: the system the ROM assembled has no image record, or did not start where it says it waits");
}

TEST_F(RomBoot, ASystemThatWaitsForRoomInsteadOfAMessageIsRefused) {
  rom = reader_rom(map, room_sleeper(), ENTRY);
  EXPECT_EQ(boot(), 0);
  EXPECT_EQ(lines().back(), "V4: the system did not come to where it waits");
  EXPECT_EQ(node->wire_do, WIRE_SLEEP_FOR_ROOM);
  EXPECT_EQ(v4_solo_out_queue()->used, MESSAGE_HEADER_CELLS) << "its message went out on the host port";
}

TEST_F(RomBoot, ASystemThatWaitsOnAPortIsRefusedAtOnce) {
  Code sys(ENTRY);
  // The fetch through B hangs on the port instead of in a store into (WIRE-DO), so it is not the
  // wait for a message that the boot accepts.
  sys.word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_B})).lit(IO + 3);  // a read of port 3
  rom = reader_rom(map, sys, ENTRY);
  EXPECT_EQ(boot(), 0);
  EXPECT_EQ(lines().back(), "V4: the system did not come to where it waits");
}

TEST_F(RomBoot, ARomThatStopsTheNodeDidNotAssembleTheSystem) {
  Code rom_c = rom_code();
  // The return faults, and with no fault vector set the node stops instead of entering a handler.
  rom_c.word(ops({OP_RETURN}));  // an empty return stack, and no fault vector yet
  rom = rom_c.words();
  EXPECT_EQ(boot(), 0);
  EXPECT_EQ(lines().back(), "V4: the machine's ROM did not assemble the system");
  EXPECT_EQ(node->stopped, 1);
}

TEST_F(RomBoot, TheBuiltInRomIsWhatTheBootRunsWhenNoneIsNamed) {
  uint32_t words = 0;
  EXPECT_EQ(v4_boot_rom(nullptr, &words), v4_host_rom);
  EXPECT_EQ(words, v4_host_rom_words);
  EXPECT_EQ(v4_rom_hash(), v4_rom_hash_of(v4_host_rom, v4_host_rom_words));
  if (v4_host_rom_words == 0) {
    // No generated ROM in this tree: the boot says the ROM did not assemble.
    EXPECT_EQ(boot(false), 0);
    EXPECT_EQ(lines().back(), "V4: the machine's ROM did not assemble the system");
  }
}

TEST(V4BootSupport, RomHashWordCountAndPrinting) {
  const uint64_t zero = 0;
  EXPECT_EQ(v4_rom_hash_of(&zero, 1), 0xa8c7f832281a39c5ull);
  // With no words there is nothing to mix in, so the hash is the value it starts from.
  EXPECT_EQ(v4_rom_hash_of(nullptr, 0), NODE_FNV_OFFSET);

  auto n = make_node();
  HostMap map = V4_HOST_MAP;
  EXPECT_EQ(v4_word_count(n.get(), &map), 0u);
  // Three words: entries at 100, 200 and 300, each linked through the cell
  // below it; the oldest link is 0.
  n->ram[map.latest] = 300;
  n->ram[299] = 200;
  n->ram[199] = 100;
  n->ram[99] = 0;
  EXPECT_EQ(v4_word_count(n.get(), &map), 3u);
  // The links now run 300, 200, 100 and back to 300. Without the limit the count would not end.
  n->ram[99] = 300;  // a loop ends at the RAM's size
  EXPECT_EQ(v4_word_count(n.get(), &map), NODE_RAM_WORDS);
  n->ram[map.latest] = 0x8000;
  EXPECT_EQ(v4_word_count(n.get(), &map), 0u);

  printed().clear();
  v4_print_u32(capture_write, 0);
  v4_print(capture_write, " ");
  v4_print_u32(capture_write, 4294967295u);
  v4_print(capture_write, " ");
  v4_print_hex64(capture_write, 0xABCull);
  v4_print(capture_write, " ");
  v4_print_i64(capture_write, -12);
  v4_print(capture_write, " ");
  v4_print_i64(capture_write, INT64_MIN);
  EXPECT_EQ(printed(), "0 4294967295 0x0000000000000abc -12 -9223372036854775808");
}

TEST(V4SoloFabric, WireOperationsReachOnlyTheHostPort) {
  auto n = make_node();
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  HostMap map = V4_HOST_MAP;
  ASSERT_EQ(node_setup_from_map(n.get(), &hooks, counters, &map), 1);
  BootHost host{};
  host.node = n.get();
  host.hooks = &hooks;
  host.counters = counters;
  host.map = &map;
  host.write = capture_write;
  // The queues are shared by whatever uses the solo fabric in this process, and a boot can leave a
  // message in them, so they are emptied before the counts below mean anything.
  mesh_queue_clear(v4_solo_in_queue());
  mesh_queue_clear(v4_solo_out_queue());
  // Sets the wire cells as a program's stores would and runs the operation once. A result of 1
  // means it completed, with its outcome in wire_how; 0 means the node has to go on waiting.
  auto ask = [&](uint32_t wire, int64_t op, int64_t a) {
    n->wire = wire;
    n->wire_a = a;
    n->wire_do = op;
    n->wire_op_pending = 1;
    return v4_solo_wire_op(&host);
  };
  EXPECT_EQ(ask(2, WIRE_FIRST, 0), 1u);
  EXPECT_EQ(n->wire_how, MESH_NO_ONE) << "only port 1 has queues";
  EXPECT_EQ(ask(2, WIRE_SLEEP, 0), 0u) << "a sleep waits whatever (WIRE) holds";
  Msg m(0, 5);
  ASSERT_EQ(m.put(v4_solo_in_queue()), MESH_DONE);
  EXPECT_EQ(ask(2, WIRE_SLEEP, 0), 1u);
  EXPECT_EQ(n->wire_how, MESH_DONE);
  // Looking copies the header to RAM and leaves the message in its queue, so the move below still
  // finds it. The refused move to 2 leaves it there as well.
  EXPECT_EQ(ask(1, WIRE_LOOK, 0x500), 1u);
  EXPECT_EQ(n->wire_how, MESH_DONE);
  EXPECT_EQ(n->ram[0x500 + MESSAGE_LENGTH], 5);
  EXPECT_EQ(ask(1, WIRE_MOVE, 2), 1u);
  EXPECT_EQ(n->wire_how, MESH_NO_ONE) << "move reaches only the host out-queue";
  EXPECT_EQ(ask(1, WIRE_MOVE, 1), 1u);
  EXPECT_EQ(n->wire_how, MESH_DONE);
  EXPECT_EQ(v4_solo_out_queue()->used, mesh_message_cells(5));
  EXPECT_EQ(v4_solo_in_queue()->used, 0u);
  // A request for 2000 is turned down at once, while 1024 below waits, so the two sizes take
  // different paths.
  EXPECT_EQ(ask(1, WIRE_SLEEP_FOR_ROOM, 2000), 1u);
  EXPECT_EQ(n->wire_how, MESH_NO_ROOM);
  // The put and the move above may have set these marks, and a mark already set could end the
  // sleep at once, so both are cleared to see it wait.
  v4_solo_in_queue()->written = 0;
  v4_solo_out_queue()->drained = 0;
  EXPECT_EQ(ask(1, WIRE_SLEEP_FOR_ROOM, 1024), 0u) << "no room, nothing written or drained: it waits";
  v4_solo_out_queue()->drained = 1;
  // The operation is still pending, so it is tried again without being set up anew. The mark ends
  // the wait even though there is still no room; the answer says so, and the mark is used up.
  EXPECT_EQ(v4_solo_wire_op(&host), 1u);
  EXPECT_EQ(n->wire_how, MESH_NO_ROOM);
  EXPECT_EQ(v4_solo_out_queue()->drained, 0u);
  EXPECT_EQ(ask(1, 11, 0), 1u);
  EXPECT_EQ(n->wire_how, MESH_NOT_A_MESSAGE);
}

}  // namespace
