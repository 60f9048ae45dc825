// Test fixtures for the v4 engine: heap-held nodes (a node is about 300 KB)
// and a few helpers that pack instruction words by hand.
#pragma once

#include <initializer_list>
#include <memory>
#include <vector>

#include "mesh/mesh.h"
#include "mesh/node.h"

namespace v4test {

// A zeroed node on the heap.
inline std::unique_ptr<NodeState> make_node() { return std::unique_ptr<NodeState>(new NodeState()); }

// Up to six opcodes; the slots not given are nop.
inline InstructionWord ops(std::initializer_list<uint32_t> list, uint32_t field = 0) {
  uint32_t slots[NODE_SLOTS] = {OP_NOP, OP_NOP, OP_NOP, OP_NOP, OP_NOP, OP_NOP};
  uint32_t i = 0;
  for (uint32_t op : list) slots[i++] = op;
  return node_pack_word(slots, field);
}

// The opcodes before, then a branch opcode in the next slot with its address
// field: the word ends there.
inline InstructionWord branch(std::initializer_list<uint32_t> before, uint32_t op, uint32_t addr) {
  uint32_t slot = static_cast<uint32_t>(before.size());
  InstructionWord w = 0;
  uint32_t s = 0;
  for (uint32_t o : before) w |= o << (27 - 5 * s++);
  w |= op << (27 - 5 * slot);
  return w | (addr & node_slot_address_mask(slot));
}

// A node on its own: powered on with no I/O block unless asked, stepped with
// its own hooks and counters.
struct Solo {
  std::unique_ptr<NodeState> node = make_node();
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};

  explicit Solo(int64_t io_base = -1) {
    node_power_on(node.get(), io_base);
    node->P = 0;
  }
  NodeState* operator->() { return node.get(); }
  uint32_t step() { return node_step(node.get(), &hooks, counters); }
  void push(std::initializer_list<int64_t> cells) {
    for (int64_t c : cells) node_ds_push(node.get(), c);
  }
  void rpush(std::initializer_list<int64_t> cells) {
    for (int64_t c : cells) node_rs_push(node.get(), c);
  }
  // Cells from the top: 0 is T.
  int64_t at(uint32_t k) const { return node_ds_peek(node.get(), k); }
};

// The I/O block of this build's map and its registers.
constexpr int64_t IO = 29929;
constexpr int64_t IO_MULTIPORT = IO + NODE_IO_MULTIPORT;
constexpr int64_t IO_WIRE = IO + NODE_IO_WIRE;
constexpr int64_t IO_WIRE_A = IO + NODE_IO_WIRE_A;
constexpr int64_t IO_WIRE_B = IO + NODE_IO_WIRE_B;
constexpr int64_t IO_WIRE_DO = IO + NODE_IO_WIRE_DO;
constexpr int64_t IO_WIRE_HOW = IO + NODE_IO_WIRE_HOW;
constexpr int64_t IO_WIRE_HAVE = IO + NODE_IO_WIRE_HAVE;
constexpr int64_t NODE_ERROR = 32766;
constexpr uint64_t VECTOR = 0x300;  // fault handlers of the test nodes
constexpr int64_t HANDLER = 0x310;  // where every handler goes: a halt

// Hand-assembled node code, laid down from address 0.
struct Prog {
  std::vector<int64_t> cells;

  int64_t here() const { return static_cast<int64_t>(cells.size()); }
  Prog& word(InstructionWord w) {
    cells.push_back(w);
    return *this;
  }
  Prog& lit(int64_t v) {
    cells.push_back(v);
    return *this;
  }
  // RAM[addr] = value, through B.
  Prog& store(int64_t addr, int64_t value) {
    return word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_P, OP_STORE_B})).lit(addr).lit(value);
  }
  // Pushes RAM[addr], through B.
  Prog& fetch(int64_t addr) { return word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_B})).lit(addr); }
  // Asks a wire operation on the port in (WIRE) with (WIRE-A) = a.
  Prog& wire_op(uint32_t op, int64_t a = 0, int64_t b = 0) {
    return store(IO_WIRE_A, a).store(IO_WIRE_B, b).store(IO_WIRE_DO, op);
  }
  // Waits for ever: a read of the multiport that nothing answers.
  Prog& halt() { return word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_B})).lit(IO_MULTIPORT); }
  Prog& jump(int64_t addr) { return word(branch({}, OP_JUMP, static_cast<uint32_t>(addr))); }
};

// A small mesh over arrays of its own, with a queue pool.
struct Rig {
  std::vector<Place> places;
  std::vector<WireQueue> pool;
  std::vector<std::unique_ptr<NodeState>> nodes;
  Mesh mesh{};

  explicit Rig(uint32_t place_count = 4, uint32_t queues = 16) : places(place_count), pool(queues) {
    mesh_init(&mesh, places.data(), place_count);
    mesh_init_queues(&mesh, pool.data(), queues);
  }
  // Places a node running prog from 0, with an error register and a fault
  // vector whose handlers all halt; returns its place.
  int32_t add(const Prog& prog = Prog{}) {
    nodes.push_back(make_node());
    NodeState* n = nodes.back().get();
    int32_t place = mesh_place_node(&mesh, n, IO);
    if (place < 0) return place;
    node_set_error_address(n, NODE_ERROR);
    node_set_fault_vector(n, VECTOR);
    for (size_t i = 0; i < prog.cells.size(); i++) n->ram[i] = prog.cells[i];
    for (uint32_t k = 0; k < NODE_FAULT_KINDS; k++)
      n->ram[VECTOR + k] = branch({}, OP_JUMP, static_cast<uint32_t>(HANDLER));
    Prog halt;
    halt.halt();
    for (size_t i = 0; i < halt.cells.size(); i++) n->ram[HANDLER + i] = halt.cells[i];
    n->P = 0;
    return place;
  }
  NodeState* node(uint32_t place) { return mesh_node_at(&mesh, place); }
  uint32_t tick() { return mesh_tick(&mesh); }
  // Ticks until nothing moves (or the limit); the ticks that did work.
  uint32_t settle(uint32_t limit = 10000) {
    uint32_t busy = 0;
    while (busy < limit && mesh_tick(&mesh) != 0) busy++;
    return busy;
  }
};

// A message header and its text cells.
struct Msg {
  uint64_t header[MESSAGE_HEADER_CELLS] = {};
  std::vector<uint64_t> text;

  Msg(uint64_t to, uint64_t length, uint64_t ttl = 0, uint64_t seed = 1) {
    header[MESSAGE_TO] = to;
    header[MESSAGE_FROM] = 1;
    header[MESSAGE_TYPE] = 1;
    header[MESSAGE_TTL] = ttl;
    header[MESSAGE_LENGTH] = length;
    uint32_t cells = mesh_message_cells(length);
    for (uint32_t i = MESSAGE_HEADER_CELLS; i < cells; i++) text.push_back(seed * 1000 + i);
  }
  uint32_t put(WireQueue* q) const { return mesh_queue_put(q, header, text.data()); }
};

}  // namespace v4test
