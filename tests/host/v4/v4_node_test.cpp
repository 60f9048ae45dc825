// The v4 node's state, memory map, stacks, faults and the host services on
// its memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fixtures/v4_fixture.h"

namespace {

using v4test::make_node;

// Start of the I/O block of 18 cells: offsets 0 to 7 are the ports, 8 is the multiport, and 9 to
// 17 are the last port, the ready masks and the wire registers.
constexpr int64_t IO = 29929;

// A node configured by this build's map, with a fault vector.
struct Mapped {
  std::unique_ptr<NodeState> node = make_node();
  // The node keeps pointers to hooks and counters for its hook window, so they live in the same
  // object as the node that uses them.
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  // A copy, so that a test can change its map without touching the shared one.
  HostMap map = V4_HOST_MAP;

  Mapped() {
    // Handlers start at 100 and are picked by fault kind, which is why a raised error, kind 5,
    // shows up as P = 105 in the tests below.
    map.fault_vector = 100;
    EXPECT_EQ(node_setup_from_map(node.get(), &hooks, counters, &map), 1);
  }
  NodeState* operator->() { return node.get(); }
  NodeState* get() { return node.get(); }
};

TEST(V4Node, PowerOnStartsAtTheMultiportWithEveryRegisterUnmapped) {
  auto n = make_node();
  // Leftovers are planted in RAM and in the console buffer so that power-on has something to wipe.
  n->ram[5] = 9;
  n->console_out_length = 3;
  node_power_on(n.get(), IO);
  EXPECT_EQ(n->P, IO + 8);
  EXPECT_EQ(n->io_base, IO);
  EXPECT_EQ(n->ram[5], 0);
  EXPECT_EQ(n->wire, 0u);
  for (uint64_t reg : {n->console_out_addr, n->key_addr, n->key_ready_addr, n->fault_vector, n->dstack_depth_addr,
                       n->rstack_depth_addr, n->error_addr, n->hook_window_base})
    EXPECT_EQ(reg, NODE_NONE);
  EXPECT_EQ(n->console_out_length, 0u);
  EXPECT_EQ(n->rom, nullptr);
  EXPECT_EQ(node_canaries_intact(n.get()), 1);
  // One altered word in the guard area behind the data stack is enough to fail the check.
  n->ds.canary_back[51] = 0;
  EXPECT_EQ(node_canaries_intact(n.get()), 0);
}

TEST(V4Node, SetupFromMapRefusesAnotherGeometryAndTouchesNothing) {
  struct {
    const char* what;
    // Spoils one field of a fresh map, so a refusal can be traced to that field.
    void (*spoil)(HostMap*);
  } cases[] = {
      {"32-bit cells", [](HostMap* m) { m->cell_bits = 32; }},
      {"RAM size", [](HostMap* m) { m->ram_words = 16384; }},
      {"data ring", [](HostMap* m) { m->data_ring = 1021; }},
      {"return ring", [](HostMap* m) { m->return_ring = 32; }},
  };
  for (auto c : cases) {
    auto n = make_node();
    // The markers 1234, 7 and 5 must survive, which requires the geometry to be checked before the
    // node, the hooks or the counters are written.
    n->P = 1234;
    NodeHooks hooks{};
    hooks.instructions = 7;
    uint64_t counters[NODE_OPCODES] = {5};
    HostMap map = V4_HOST_MAP;
    c.spoil(&map);
    EXPECT_EQ(node_setup_from_map(n.get(), &hooks, counters, &map), 0) << c.what;
    EXPECT_EQ(n->P, 1234) << c.what;
    EXPECT_EQ(hooks.instructions, 7u) << c.what;
    EXPECT_EQ(counters[0], 5u) << c.what;
  }
}

TEST(V4Node, SetupFromMapMapsEveryRegister) {
  Mapped m;
  EXPECT_EQ(m->P, IO + 8);
  EXPECT_EQ(m->console_out_addr, 32764u);
  EXPECT_EQ(m->key_addr, 32762u);
  EXPECT_EQ(m->key_ready_addr, 32761u);
  EXPECT_EQ(m->dstack_depth_addr, 32753u);
  EXPECT_EQ(m->rstack_depth_addr, 32752u);
  EXPECT_EQ(m->error_addr, 32766u);
  EXPECT_EQ(m->hook_window_base, 29216u);
  // These are the caller's own arrays and not copies, so they have to outlive the node.
  EXPECT_EQ(m->hook_window_counters, m.counters);
  EXPECT_EQ(m->hook_window_hooks, &m.hooks);
  EXPECT_EQ(m->fault_vector, 100u);
}

// Six handlers take v to v + 5, and the last must not lie above 0x7FFF. 0x7FFA + 5 is just that
// cell, while 0x7FFB + 5 is 0x8000 and is refused. For -3 the sum wraps to 2, so testing v + 5
// alone would let it through.
TEST(V4Node, FaultVectorMustLeaveRoomForSixHandlersInRam) {
  struct {
    uint64_t v;
    uint64_t kept;
  } cases[] = {
      {0, 0}, {0x7FFA, 0x7FFA}, {0x7FFB, NODE_NONE}, {0x8000, NODE_NONE}, {static_cast<uint64_t>(-1), NODE_NONE},
      {static_cast<uint64_t>(-3), NODE_NONE},  // v + 5 wraps below 0x8000
  };
  for (auto c : cases) {
    auto n = make_node();
    node_reset(n.get());
    // Old fault state is planted here. Setting the vector clears it in every row, even where the
    // vector itself is refused and NODE_NONE is kept.
    n->stopped = 1;
    n->fault_count = 4;
    n->fault_kind = 3;
    n->fault_address = 77;
    node_set_fault_vector(n.get(), c.v);
    EXPECT_EQ(n->fault_vector, c.kept) << c.v;
    EXPECT_EQ(n->stopped, 0);
    EXPECT_EQ(n->fault_count, 0);
    EXPECT_EQ(n->fault_kind, 0u);
    EXPECT_EQ(n->fault_address, 0u);
  }
}

TEST(V4Node, LoadsOfTheRegisters) {
  Mapped m;
  NodeState* n = m.get();
  // The fields get values that differ from one another, so a load that reaches a neighbouring
  // register returns a wrong number.
  n->last_port = 3;
  n->ready_in = 0x5;
  n->ready_out = 0x301;
  n->wire = 2;
  n->wire_a = -7;
  n->wire_b = 99;
  n->wire_do = 6;
  n->wire_how = 3;
  n->wire_have = 0x81;
  // In the hook window the offset is the opcode number, so dup is read at 24 and a! at 31. Offset
  // 32, after the counters, gives the instruction count.
  m.counters[OP_DUP] = 41;
  m.counters[OP_A_STORE] = 42;
  m.hooks.instructions = 1000;
  n->ram[500] = -12;
  // Two values on the data stack and one on the return stack make the two depth registers answer 2
  // and 1.
  node_ds_push(n, 1);
  node_ds_push(n, 2);
  node_rs_push(n, 3);
  static const uint64_t rom[2] = {0xAB, 0xCD};
  // ROM is read from 0x8000 on, so 0x8001 gives the second word. Past its length a load returns 0
  // and does not fault.
  node_load_rom(n, rom, 2);
  struct {
    const char* what;
    uint64_t addr;
    int64_t value;
  } cases[] = {
      {"last port", IO + 9, 3},        {"ready-in", IO + 10, 5},         {"ready-out", IO + 11, 0x301},
      {"(WIRE)", IO + 12, 2},          {"(WIRE-A)", IO + 13, -7},        {"(WIRE-B)", IO + 14, 99},
      {"(WIRE-DO)", IO + 15, 6},       {"(WIRE-HOW)", IO + 16, 3},       {"(WIRE-HAVE)", IO + 17, 0x81},
      {"DSTACK-DEPTH", 32753, 2},      {"RSTACK-DEPTH", 32752, 1},       {"counter of dup", 29216 + 24, 41},
      {"counter of a!", 29216 + 31, 42}, {"ANTICLOCK", 29216 + 32, 1000}, {"RAM", 500, -12},
      {"ROM", 0x8001, 0xCD},           {"past the ROM", 0x8002, 0},      {"beyond memory", 0x123456, 0},
      {"CONSOLE-STATUS, no input", 32761, 0},
  };
  for (auto c : cases) EXPECT_EQ(node_load(n, c.addr), c.value) << c.what;
  EXPECT_EQ(n->wire_have_read, 1u);  // the load of (WIRE-HAVE) is the acknowledgement
}

TEST(V4Node, StoresIntoTheRegisters) {
  struct {
    const char* what;
    uint64_t addr;
    int64_t value;
    // Looks at the node after the store. A (WIRE) value that names no port, such as 9 or -1, is
    // kept as 8, and the console takes 0x141 as its low byte 0x41.
    bool (*check)(NodeState*);
  } cases[] = {
      {"(WIRE) 7", IO + 12, 7, [](NodeState* n) { return n->wire == 7; }},
      {"(WIRE) 9 names no port", IO + 12, 9, [](NodeState* n) { return n->wire == 8; }},
      {"(WIRE) -1 names no port", IO + 12, -1, [](NodeState* n) { return n->wire == 8; }},
      {"(WIRE-A)", IO + 13, -5, [](NodeState* n) { return n->wire_a == -5; }},
      {"(WIRE-B)", IO + 14, 77, [](NodeState* n) { return n->wire_b == 77; }},
      {"(WIRE-DO) asks", IO + 15, 3,
       [](NodeState* n) { return n->wire_do == 3 && n->wire_op_pending == 1 && n->wire_ops_used == 1; }},
      {"port 5 starts a write", IO + 5, -9,
       [](NodeState* n) { return n->port_write_pending == 1 && n->port_write_port == 5 && n->port_write_value == -9; }},
      {"DSTACK-DEPTH empties the data stack", 32753, 123,
       [](NodeState* n) { return n->ds.depth == 0 && n->rs.depth == 1; }},
      {"RSTACK-DEPTH empties the return stack", 32752, 0,
       [](NodeState* n) { return n->rs.depth == 0 && n->ds.depth == 2; }},
      {"CONSOLE-TX takes the low byte", 32764, 0x141,
       [](NodeState* n) { return n->console_out_length == 1 && n->console_out[0] == 0x41 && n->ram[32764] == 0; }},
      {"the hook window ignores stores", 29216 + 3, 55,
       [](NodeState* n) { return n->ram[29219] == 0 && n->hook_window_counters[3] == 0; }},
      {"NODE-ERROR 0 raises nothing", 32766, 0, [](NodeState* n) { return n->fault_count == 0; }},
      {"NODE-ERROR 12 raises fault 5", 32766, 12,
       [](NodeState* n) {
         // A non-zero store into NODE-ERROR raises a fault with the code in fault_address. The
         // data stack keeps its two values, the return stack is emptied, and P goes to 100 + 5.
         return n->fault_count == 1 && n->fault_kind == FAULT_ERROR_RAISED && n->fault_address == 12 &&
                n->ram[32766] == 12 && n->ds.depth == 2 && n->rs.depth == 0 && n->P == 105;
       }},
      {"RAM", 7, 8, [](NodeState* n) { return n->ram[7] == 8; }},
      {"ROM is not stored into by the host", 0x8000, 8, [](NodeState* n) { return n->fault_count == 0; }},
  };
  // A new node for each row, since a store changes state that the next row would see. With both
  // stacks filled, a check can tell which of them was emptied.
  for (auto c : cases) {
    Mapped m;
    node_ds_push(m.get(), 1);
    node_ds_push(m.get(), 2);
    node_rs_push(m.get(), 3);
    node_store(m.get(), c.addr, c.value);
    EXPECT_TRUE(c.check(m.get())) << c.what;
  }
}

TEST(V4Node, ReadOnlyRegistersFaultWithTheirAddress) {
  // Of the 18 cells these six take no store: the multiport, the last port, the two ready masks,
  // (WIRE-HOW) and (WIRE-HAVE).
  for (uint32_t reg : {8u, 9u, 10u, 11u, 16u, 17u}) {
    Mapped m;
    node_store(m.get(), IO + reg, 1);
    EXPECT_EQ(m->fault_count, 1) << reg;
    EXPECT_EQ(m->fault_kind, FAULT_ADDRESS) << reg;
    EXPECT_EQ(m->fault_address, static_cast<uint64_t>(IO + reg)) << reg;
    // An address fault is kind 0, so its handler is at the vector itself.
    EXPECT_EQ(m->P, 100) << reg;
  }
}

// Where two special addresses coincide, the fixed order of the tests decides
// which one a load or store reaches.
TEST(V4Node, SpecialAddressesAreTestedInTheFixedOrder) {
  constexpr uint64_t X = IO + 13;  // (WIRE-A), a register that takes loads and stores
  struct {
    const char* what;
    void (*arrange)(NodeState*);
    uint64_t addr;
    // The values are chosen so that the two registers sharing an address answer differently. With
    // no input the status gives 0 where CONSOLE-RX would give -1, and (WIRE-A) gives 44 where the
    // data depth would be 2.
    int64_t loaded;  // what a load returns
  } loads[] = {
      {"CONSOLE-STATUS before CONSOLE-RX", [](NodeState* n) { node_set_key(n, 600, 600); }, 600, 0},
      {"CONSOLE-RX before the I/O block", [](NodeState* n) { node_set_key(n, X, NODE_NONE); }, X, -1},
      {"the I/O block before DSTACK-DEPTH", [](NodeState* n) { node_set_depth_addresses(n, X, NODE_NONE); }, X, 44},
      {"DSTACK-DEPTH before RSTACK-DEPTH", [](NodeState* n) { node_set_depth_addresses(n, 600, 600); }, 600, 2},
      {"RSTACK-DEPTH before the hook window",
       [](NodeState* n) { node_set_depth_addresses(n, NODE_NONE, 29216); }, 29216, 1},
      {"the hook window before RAM", [](NodeState* n) { n->ram[29216] = 5; }, 29216, 0},
  };
  for (auto c : loads) {
    Mapped m;
    m->wire_a = 44;
    node_ds_push(m.get(), 1);
    node_ds_push(m.get(), 2);
    node_rs_push(m.get(), 3);
    // Moves a register onto an address that is already served, after the stacks are filled, so the
    // load has two candidates.
    c.arrange(m.get());
    EXPECT_EQ(node_load(m.get(), c.addr), c.loaded) << c.what;
  }

  struct {
    const char* what;
    void (*arrange)(NodeState*);
    uint64_t addr;
    // Checks both sides of the overlap where it can: that the first register took the store and
    // that the second was left as it was.
    bool (*check)(NodeState*);
  } stores[] = {
      {"CONSOLE-TX before the I/O block", [](NodeState* n) { node_set_console_out(n, X); }, X,
       [](NodeState* n) { return n->console_out_length == 1 && n->wire_a == 44; }},
      {"the I/O block before DSTACK-DEPTH", [](NodeState* n) { node_set_depth_addresses(n, X, NODE_NONE); }, X,
       [](NodeState* n) { return n->wire_a == 9 && n->ds.depth == 2; }},
      {"DSTACK-DEPTH before RSTACK-DEPTH", [](NodeState* n) { node_set_depth_addresses(n, 600, 600); }, 600,
       [](NodeState* n) { return n->ds.depth == 0 && n->rs.depth == 1; }},
      {"RSTACK-DEPTH before the hook window",
       [](NodeState* n) { node_set_depth_addresses(n, NODE_NONE, 29216); }, 29216,
       [](NodeState* n) { return n->rs.depth == 0; }},
      {"the hook window before NODE-ERROR", [](NodeState* n) { node_set_error_address(n, 29220); }, 29220,
       [](NodeState* n) { return n->fault_count == 0 && n->ram[29220] == 0; }},
  };
  for (auto c : stores) {
    Mapped m;
    m->wire_a = 44;
    node_ds_push(m.get(), 1);
    node_ds_push(m.get(), 2);
    node_rs_push(m.get(), 3);
    c.arrange(m.get());
    // The 9 is not 0, so reaching NODE-ERROR in the last row would raise a fault. A fault count of
    // 0 therefore proves that the hook window came first.
    node_store(m.get(), c.addr, 9);
    EXPECT_TRUE(c.check(m.get())) << c.what;
  }
}

TEST(V4Node, ConsoleInputIsTakenByteByByte) {
  Mapped m;
  // An empty buffer answers -1 at once and the node does not wait.
  EXPECT_EQ(node_load(m.get(), 32762), -1);  // nothing waits: the buffer is left alone
  EXPECT_EQ(m->input_length, 0u);
  const uint8_t hi[] = {'h', 0xE9};
  EXPECT_EQ(node_feed_input(m.get(), hi, 2), 2u);
  // The status register gives -1 as long as a byte is waiting and 0 otherwise.
  EXPECT_EQ(node_load(m.get(), 32761), -1);
  EXPECT_EQ(node_load(m.get(), 32762), 'h');
  EXPECT_EQ(m->input_position, 1u);
  // As an unsigned byte this is 233. With sign extension a byte of 0xFF would look like the -1
  // that means no input.
  EXPECT_EQ(node_load(m.get(), 32762), 0xE9);  // bytes are unsigned
  EXPECT_EQ(m->input_length, 0u);               // the last byte resets the buffer
  EXPECT_EQ(m->input_position, 0u);
  EXPECT_EQ(node_load(m.get(), 32761), 0);
}

TEST(V4Node, FeedingInputCompactsFirstAndStopsWhenFull) {
  Mapped m;
  static uint8_t bytes[NODE_INPUT_MAX];
  // Each value fills 16 neighbouring bytes, so a position can be told from its content: index 2048
  // holds 128 and index 4095 holds 255.
  for (uint32_t i = 0; i < NODE_INPUT_MAX; i++) bytes[i] = static_cast<uint8_t>(i >> 4);
  EXPECT_EQ(node_feed_input(m.get(), bytes, NODE_INPUT_MAX), NODE_INPUT_MAX);
  EXPECT_EQ(node_feed_input(m.get(), bytes, 10), 0u);
  // Reading half of the 4096 bytes makes no room by itself. The next feed first moves the unread
  // half to the front and then accepts 2048 of the 3000 bytes offered.
  for (int i = 0; i < 2048; i++) node_load(m.get(), 32762);
  EXPECT_EQ(node_feed_input(m.get(), bytes, 3000), 2048u);
  EXPECT_EQ(m->input_position, 0u);
  EXPECT_EQ(m->input_length, NODE_INPUT_MAX);
  EXPECT_EQ(m->input[0], 128);    // the unread half moved to the front
  EXPECT_EQ(m->input[2047], 255);
  EXPECT_EQ(m->input[2048], 0);   // then the new bytes
  // The last new byte is number 2047 of the source, and 2047 >> 4 is 127.
  EXPECT_EQ(m->input[4095], 127);
}

TEST(V4Node, ConsoleOutputCountsWhatDoesNotFit) {
  Mapped m;
  // Three bytes more than the buffer holds. They are lost but counted, and the length stays at the
  // maximum.
  for (uint32_t i = 0; i < NODE_CONSOLE_MAX + 3; i++) node_store(m.get(), 32764, 'x');
  EXPECT_EQ(m->console_out_length, NODE_CONSOLE_MAX);
  EXPECT_EQ(m->console_out_overflow, 3);
}

TEST(V4Node, PortLoadsTakeTheDeliveredWord) {
  Mapped m;
  NodeState* n = m.get();
  // The question has a side effect: when no word is there, it records the wait that a later
  // delivery answers.
  EXPECT_EQ(node_read_can_complete(n, IO + 3), 0);  // nothing delivered: the node waits on port 3
  EXPECT_EQ(n->port_read_pending, 1u);
  EXPECT_EQ(n->port_read_port, 3);
  node_deliver(n, 3, 0xFEED);
  EXPECT_EQ(n->port_read_pending, 0u);
  EXPECT_EQ(node_read_can_complete(n, IO + 3), 1);
  // The multiport accepts a word from any port, so the one from port 3 completes it too.
  EXPECT_EQ(node_read_can_complete(n, IO + 8), 1);
  EXPECT_EQ(node_read_can_complete(n, IO + 12), 1);  // not a port: completes at once
  // The load uses up the delivered word and, as it went through the multiport, notes the port it
  // came from.
  EXPECT_EQ(node_load(n, IO + 8), 0xFEED);
  EXPECT_EQ(n->last_port, 3u);
  EXPECT_EQ(n->delivered, 0u);
  // An empty load gives 0, which a real word could also be, so callers have to ask
  // node_read_can_complete first.
  EXPECT_EQ(node_load(n, IO + 8), 0);  // nothing delivered

  node_deliver(n, 6, 5);
  // The refused read records a wait on port 2 and leaves the word in place, so port 6 can still be
  // loaded below.
  EXPECT_EQ(node_read_can_complete(n, IO + 2), 0);  // a word from another port does not answer port 2
  EXPECT_EQ(n->port_read_port, 2);
  EXPECT_EQ(node_load(n, IO + 6), 5);
  EXPECT_EQ(n->last_port, 3u);  // only the multiport sets the last port
}

TEST(V4Node, StacksAreRingsUnderTheirTops) {
  auto n = make_node();
  node_reset(n.get());
  // One push more than the stack counts. The oldest value, 1, is lost: the deepest one that can be
  // reached, at index 1023, is 2.
  for (int64_t i = 1; i <= 1025; i++) node_ds_push(n.get(), i);
  EXPECT_EQ(n->ds.depth, 1024u);  // the 1025th push leaves the depth at 1024
  EXPECT_EQ(node_T(n.get()), 1025);
  EXPECT_EQ(node_S(n.get()), 1024);
  EXPECT_EQ(node_ds_peek(n.get(), 1023), 2);
  for (int64_t i = 1025; i >= 2; i--) EXPECT_EQ(node_ds_pop(n.get()), i);
  EXPECT_EQ(n->ds.depth, 0u);
  // Popping an empty stack leaves the depth at 0. The depth is unsigned, so a plain decrement
  // would wrap to a huge value.
  node_ds_pop(n.get());
  EXPECT_EQ(n->ds.depth, 0u);

  // The return stack follows the same rule with 32 entries: the 33rd push drops the 1 and leaves
  // 33 on top.
  for (int64_t i = 1; i <= 33; i++) node_rs_push(n.get(), i);
  EXPECT_EQ(n->rs.depth, 32u);
  EXPECT_EQ(node_R(n.get()), 33);
  EXPECT_EQ(node_rs_peek(n.get(), 1), 32);
  for (int64_t i = 33; i >= 3; i--) EXPECT_EQ(node_rs_pop(n.get()), i);

  node_ds_push(n.get(), 11);
  node_ds_push(n.get(), 12);
  node_ds_clear(n.get());  // only the depth goes
  EXPECT_EQ(n->ds.depth, 0u);
  EXPECT_EQ(node_T(n.get()), 12);
  // Unlike the clear above, a reset also wipes the values, so the top reads 0 instead of 12.
  node_ds_reset(n.get());
  EXPECT_EQ(node_T(n.get()), 0);
}

TEST(V4Node, FaultsEmptyTheStacksAndGoToTheirHandler) {
  for (uint32_t kind = 0; kind < NODE_FAULT_KINDS; kind++) {
    Mapped m;
    node_ds_push(m.get(), 1);
    node_rs_push(m.get(), 2);
    // The handler address is the vector plus the kind, while 0x4444 just has to come back
    // unchanged in fault_address.
    node_fault(m.get(), kind, 0x4444);
    EXPECT_EQ(m->P, static_cast<int64_t>(100 + kind)) << kind;
    EXPECT_EQ(m->fault_kind, kind);
    EXPECT_EQ(m->fault_address, 0x4444u);
    EXPECT_EQ(m->fault_count, 1);
    EXPECT_EQ(m->rs.depth, 0u);
    EXPECT_EQ(m->ds.depth, kind == FAULT_ERROR_RAISED ? 1u : 0u) << kind;  // a raised error keeps the data
    EXPECT_EQ(m->stopped, 0);
  }
  // Without a vector any fault stops the node where it was.
  for (uint32_t kind = 0; kind < NODE_FAULT_KINDS; kind++) {
    auto n = make_node();
    // Power-on leaves the fault vector unmapped, so there is no handler to go to. P stays at the
    // multiport and the kind is still recorded for the host to read.
    node_power_on(n.get(), IO);
    node_ds_push(n.get(), 1);
    node_fault(n.get(), kind, 9);
    EXPECT_EQ(n->stopped, 1) << kind;
    EXPECT_EQ(n->P, IO + 8) << kind;
    EXPECT_EQ(n->fault_kind, kind);
    EXPECT_EQ(n->ds.depth, kind == FAULT_ERROR_RAISED ? 1u : 0u) << kind;
    node_set_fault_vector(n.get(), 100);  // setting a vector lets it run again
    EXPECT_EQ(n->stopped, 0) << kind;
  }
}

TEST(V4Node, WakeWithErrorCancelsOneWaitAndRaisesTheCode) {
  struct {
    const char* what;
    void (*arrange)(NodeState*);
    uint64_t code;
    // Waking works for a write or a read of one port, and needs a non-zero code, an error
    // register, a vector and a node that is not stopped. A read of the multiport is left waiting.
    int32_t woke;
  } cases[] = {
      {"a pending write", [](NodeState* n) { n->port_write_pending = 1; }, 18, 1},
      {"a pending read of one port", [](NodeState* n) { node_read_can_complete(n, IO + 4); }, 18, 1},
      {"a read of the multiport", [](NodeState* n) { node_read_can_complete(n, IO + 8); }, 18, 0},
      {"nothing pending", [](NodeState*) {}, 18, 0},
      {"code 0", [](NodeState* n) { n->port_write_pending = 1; }, 0, 0},
      {"no error register",
       [](NodeState* n) {
         // The wait is real in this row and the two after it, so the condition named in the row is
         // what causes the refusal.
         n->port_write_pending = 1;
         node_set_error_address(n, NODE_NONE);
       },
       18, 0},
      {"no vector",
       [](NodeState* n) {
         n->port_write_pending = 1;
         node_set_fault_vector(n, NODE_NONE);
       },
       18, 0},
      {"stopped",
       [](NodeState* n) {
         n->port_write_pending = 1;
         n->stopped = 1;
       },
       18, 0},
  };
  for (auto c : cases) {
    Mapped m;
    c.arrange(m.get());
    EXPECT_EQ(node_wake_with_error(m.get(), c.code), c.woke) << c.what;
    if (c.woke) {
      // The two flags are joined because either may have been the wait, and neither may remain.
      EXPECT_EQ(m->port_write_pending | m->port_read_pending, 0u) << c.what;
      EXPECT_EQ(m->fault_kind, FAULT_ERROR_RAISED) << c.what;
      EXPECT_EQ(m->fault_address, c.code) << c.what;
      EXPECT_EQ(m->P, 105) << c.what;
    } else {
      // A refused wake must not leave a fault behind.
      EXPECT_EQ(m->fault_count, 0) << c.what;
    }
  }
}

TEST(V4Node, ImageRecordIsReadOnlyWhenItMakesSense) {
  struct {
    const char* what;
    // The record holds the entry, the fault vector and the start and end of the wait range, in
    // that order.
    int64_t cells[4];
    int32_t ok;
  } cases[] = {
      {"good", {0x2000, 0x100, 0x3000, 0x3010}, 1},
      {"entry 0", {0, 0x100, 0x3000, 0x3010}, 0},
      {"vector above RAM", {0x2000, 0x8000, 0x3000, 0x3010}, 0},
      {"empty wait range", {0x2000, 0x100, 0x3000, 0x3000}, 0},
      {"wait start 0", {0x2000, 0x100, 0, 0x3010}, 0},
      {"wait end past RAM", {0x2000, 0x100, 0x3000, 0x8000}, 0},
  };
  for (auto c : cases) {
    auto n = make_node();
    HostMap map = V4_HOST_MAP;
    for (int i = 0; i < 4; i++) n->ram[map.img + i] = c.cells[i];
    EXPECT_EQ(node_read_image_record(n.get(), &map), c.ok) << c.what;
    // On a refusal the map keeps -1 in these fields, so a half-good record is not partly taken
    // over.
    EXPECT_EQ(map.entry, c.ok ? c.cells[0] : -1) << c.what;
    EXPECT_EQ(map.wait_end, c.ok ? c.cells[3] : -1) << c.what;
  }
  auto n = make_node();
  HostMap map = V4_HOST_MAP;
  // Four cells from 32765 end at 32768, one past the last RAM address.
  map.img = 32765;  // the record would run past RAM
  EXPECT_EQ(node_read_image_record(n.get(), &map), 0);
}

TEST(V4Node, WaitingForKeyAtThePrompt) {
  auto n = make_node();
  HostMap map = V4_HOST_MAP;
  map.wait_start = 0x100;
  map.wait_end = 0x110;
  // The wait range includes its start and excludes its end: 0x10F is inside and 0x110 is outside.
  n->P = 0x10F;
  EXPECT_EQ(node_waiting_for_key(n.get(), &map), 1);
  n->P = 0x110;
  EXPECT_EQ(node_waiting_for_key(n.get(), &map), 0);
  // P is back inside the range, so the waiting byte alone decides the answer.
  n->P = 0x100;
  n->input_length = 1;
  EXPECT_EQ(node_waiting_for_key(n.get(), &map), 0);  // a key is there to read
}

TEST(V4Node, SealRecordsTheDictionary) {
  auto n = make_node();
  const HostMap& map = V4_HOST_MAP;
  // DP counts four units to a cell, so the fence is rounded up to whole cells: (4097 + 3) / 4 =
  // 1025. DP and LATEST are also copied to the two boot cells, and the next id to boot_id.
  n->ram[map.dp] = 4097;
  n->ram[map.latest] = 812;
  n->ram[map.next_id] = 33;
  node_seal(n.get(), &map);
  EXPECT_EQ(n->ram[map.boot], 4097);
  EXPECT_EQ(n->ram[map.boot + 1], 812);
  EXPECT_EQ(n->ram[map.fence], 1025);
  EXPECT_EQ(n->ram[map.boot_id], 33);
  n->ram[map.dp] = -6;
  node_seal(n.get(), &map);
  EXPECT_EQ(n->ram[map.fence], 0);  // (-6 + 3) / 4 truncates toward zero
}

TEST(V4Node, DictionaryHashIsFnv1aOverTheDictionaryAndLatest) {
  const HostMap& map = V4_HOST_MAP;
  auto n = make_node();
  EXPECT_EQ(node_dict_hash(n.get(), &map), 0xa8c7f832281a39c5ull);  // DP 0: only LATEST's 8 bytes
  n->ram[0] = 0x1122334455667788;
  n->ram[1] = -2;
  n->ram[2] = 99;  // beyond the two cells DP = 5 covers
  // (5 + 3) / 4 gives two cells, each hashed as 8 bytes, and LATEST follows them.
  n->ram[map.dp] = 5;
  n->ram[map.latest] = 7;
  EXPECT_EQ(node_dict_hash(n.get(), &map), 0xe44f6c63e3c3dfcbull);
  n->ram[map.dp] = -100;  // a negative count hashes no cells
  uint64_t latest = 7;
  EXPECT_EQ(node_dict_hash(n.get(), &map), node_fnv_words(NODE_FNV_OFFSET, &latest, 1));
  // Rounding this value up with + 3 would overflow a signed 64-bit number, so the count has to be
  // limited without that addition.
  n->ram[map.dp] = INT64_MAX;  // a huge one is all of RAM, no further
  // This has to follow the store to DP, because the DP and LATEST cells are themselves part of the
  // RAM being hashed. The result then serves as the starting value for hashing LATEST.
  uint64_t all = node_fnv_words(NODE_FNV_OFFSET, reinterpret_cast<const uint64_t*>(n->ram), NODE_RAM_WORDS);
  EXPECT_EQ(node_dict_hash(n.get(), &map), node_fnv_words(all, &latest, 1));
}

TEST(V4Node, RomIsTakenOnlyWhenItFits) {
  auto n = make_node();
  // One word longer than the limit, so the same array serves for the largest ROM and for the first
  // one refused.
  static uint64_t rom[NODE_ROM_MAX + 1];
  node_load_rom(n.get(), rom, NODE_ROM_MAX);
  EXPECT_EQ(n->rom_length, NODE_ROM_MAX);
  EXPECT_EQ(node_readable(n.get(), 0x8000 + NODE_ROM_MAX - 1), 1);
  EXPECT_EQ(node_readable(n.get(), 0x8000 + NODE_ROM_MAX), 0);
  // A ROM that is too long is not cut short, and the one loaded before is dropped as well: the
  // node ends up with none.
  node_load_rom(n.get(), rom, NODE_ROM_MAX + 1);
  EXPECT_EQ(n->rom, nullptr);
  EXPECT_EQ(n->rom_length, 0u);
  EXPECT_EQ(node_readable(n.get(), 0x8000), 0);
  // The last RAM cell stays readable, as the lack of a ROM affects only addresses from 0x8000 on.
  EXPECT_EQ(node_readable(n.get(), 0x7FFF), 1);
}

}  // namespace
