// The step's and the tick's short cuts against plain references: node_step,
// which looks at the wait and fault state only after the opcodes that can
// change it and loads and stores plain RAM directly, beside a step that looks
// after every opcode and sends every access through node_load and
// node_store; mesh_tick, which
// shares a walk between its first two passes, visits only the ports in use
// and skips the later passes when nobody asks them anything, beside a tick
// that makes all nine passes over all eight ports. Random programs (memory
// opcodes on RAM, the I/O block and the special registers, faults, port
// waits, wire operations, unext loops) run on both, with and without hooks,
// and every step or tick must leave the same machines.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fixtures/v4_fixture.h"

namespace {

using v4test::branch;
using v4test::make_node;
using v4test::IO;
using v4test::NODE_ERROR;
using v4test::VECTOR;

// ---- The reference step: every opcode followed by every check ------------

constexpr uint32_t REF_ENDS_WORD = (1u << OP_RETURN) | (1u << OP_EX) | (1u << OP_JUMP) | (1u << OP_CALL) |
                                   (1u << OP_NEXT) | (1u << OP_IF) | (1u << OP_MINUS_IF);

void ref_resume(NodeHooks* hooks, const NodeState* n, InstructionWord word, uint32_t slot) {
  hooks->resume = 1;
  hooks->resume_word = word;
  hooks->resume_slot = slot;
  hooks->resume_fault_count = static_cast<uint32_t>(n->fault_count);
}

uint32_t reference_step(NodeState* n, NodeHooks* hooks, uint64_t* counters) {
  if (n->stopped || n->port_write_pending || n->port_read_pending || n->wire_op_pending) return 0;
  if (hooks->resume && hooks->resume_fault_count != static_cast<uint32_t>(n->fault_count)) hooks->resume = 0;
  InstructionWord word;
  uint32_t slot = 0;
  if (hooks->resume) {
    hooks->resume = 0;
    word = hooks->resume_word;
    slot = hooks->resume_slot;
  } else {
    uint64_t p = static_cast<uint64_t>(n->P);
    if (p < NODE_RAM_WORDS && !node_in_io_block(n, p)) {
      word = static_cast<InstructionWord>(n->ram[p]);
      n->P = static_cast<int64_t>(p + 1);
    } else if (!node_readable(n, p)) {
      node_fault(n, FAULT_ADDRESS, p);
      return 0;
    } else if (node_in_io_block(n, p)) {
      if (!node_read_can_complete(n, p)) return 0;
      word = static_cast<InstructionWord>(node_load(n, p));
    } else {
      word = static_cast<InstructionWord>(n->rom[p - NODE_ROM_BASE]);
      n->P = static_cast<int64_t>(p + 1);
    }
  }
  uint32_t executed = 0, repeats = 0;
  for (uint32_t s = slot; s < NODE_SLOTS;) {
    uint32_t op = node_slot_opcode(word, s);
    bool repeat = op == OP_UNEXT && n->rs.R != 0;
    int32_t faults = n->fault_count;
    node_exec_opcode(n, hooks, counters, op, word, s);
    if (n->port_read_pending) {
      ref_resume(hooks, n, word, s);
      return executed;
    }
    if (n->fault_count != faults) return executed + (n->fault_kind == FAULT_ERROR_RAISED ? 1 : 0);
    executed++;
    s++;
    if (n->port_write_pending || n->wire_op_pending) {
      if (s < NODE_SLOTS) ref_resume(hooks, n, word, s);
      return executed;
    }
    if (repeat) {
      if (++repeats >= NODE_UNEXT_REPEATS_PER_STEP) {
        ref_resume(hooks, n, word, 0);
        return executed;
      }
      s = 0;
      continue;
    }
    if ((REF_ENDS_WORD >> op) & 1) break;
  }
  return executed;
}

// ---- Random programs ----------------------------------------------------

constexpr uint32_t PROGRAM_CELLS = 96;
constexpr int64_t HOOK_WINDOW = 29216;

// Values the stacks and literals hold: RAM of the program, the I/O block,
// the special registers, ROM, and addresses nothing answers.
int64_t pick_value(std::mt19937_64& rng) {
  static const int64_t SPECIAL[] = {NODE_ERROR, 32753, 32752, 32764, 32762, 32761, HOOK_WINDOW, HOOK_WINDOW + 5,
                                    HOOK_WINDOW + 32, static_cast<int64_t>(NODE_ROM_BASE), 0x9000, -1, 0,
                                    IO + NODE_IO_WIRE_HAVE, IO + NODE_IO_WIRE_HAVE, IO + NODE_IO_READY_IN};
  switch (rng() % 6) {
    case 0:
    case 1: return static_cast<int64_t>(rng() % PROGRAM_CELLS);
    case 2: return IO + static_cast<int64_t>(rng() % NODE_IO_SIZE);
    case 3: return SPECIAL[rng() % (sizeof SPECIAL / sizeof SPECIAL[0])];
    case 4: return static_cast<int64_t>(rng() % 5);
    default: return static_cast<int64_t>(rng());
  }
}

// An instruction word: opcodes up to the first that ends the word, a branch
// field inside the program.
InstructionWord pick_word(std::mt19937_64& rng) {
  uint32_t slots[NODE_SLOTS] = {OP_NOP, OP_NOP, OP_NOP, OP_NOP, OP_NOP, OP_NOP};
  for (uint32_t s = 0; s < NODE_SLOTS; s++) {
    uint32_t op = static_cast<uint32_t>(rng() % NODE_OPCODES);
    if ((REF_ENDS_WORD >> op) & 1 && op != OP_RETURN && op != OP_EX) {
      if (s == NODE_SLOTS - 1) op = OP_NOP;  // the last slot has no room for an address
      else {
        InstructionWord w = 0;
        for (uint32_t k = 0; k < s; k++) w |= slots[k] << (27 - 5 * k);
        w |= op << (27 - 5 * s);
        return w | (static_cast<uint32_t>(rng() % PROGRAM_CELLS) & node_slot_address_mask(s));
      }
    }
    slots[s] = op;
    if ((REF_ENDS_WORD >> op) & 1) break;
  }
  return node_pack_word(slots, 0);
}

// A node of this build's map with the program in RAM, keys to read, and a
// fault vector whose handlers refill the stacks (a fault empties them) and go
// back into the program, each somewhere else.
void set_up(NodeState* n, NodeHooks* hooks, uint64_t* counters, uint64_t seed) {
  node_setup_from_map(n, hooks, counters, &V4_HOST_MAP);
  node_set_fault_vector(n, VECTOR);
  std::mt19937_64 rng(seed);
  for (uint32_t i = 0; i < PROGRAM_CELLS; i++)
    n->ram[i] = rng() % 3 ? static_cast<int64_t>(pick_word(rng)) : pick_value(rng);
  // Cells that the special addresses shadow hold something of their own, so
  // that a read of the cell instead of the register shows.
  for (int64_t a = HOOK_WINDOW; a < static_cast<int64_t>(NODE_RAM_WORDS); a++) n->ram[a] = 0x5A5A0000 + a;
  constexpr uint32_t REFILL = 0x320, REFILL_CELLS = 14;
  for (uint32_t k = 0; k < NODE_FAULT_KINDS; k++) {
    uint32_t at = REFILL + k * REFILL_CELLS;
    n->ram[VECTOR + k] = branch({}, OP_JUMP, at);
    int64_t* r = &n->ram[at];
    *r++ = v4test::ops({OP_FETCH_P, OP_FETCH_P, OP_FETCH_P, OP_FETCH_P});
    for (uint32_t i = 0; i < 4; i++) *r++ = pick_value(rng);
    *r++ = v4test::ops({OP_FETCH_P, OP_A_STORE, OP_FETCH_P, OP_B_STORE, OP_FETCH_P, OP_PUSH});
    for (uint32_t i = 0; i < 2; i++) *r++ = pick_value(rng);
    *r++ = static_cast<int64_t>(rng() % 4);
    *r++ = v4test::ops({OP_FETCH_P, OP_PUSH});
    *r++ = static_cast<int64_t>(rng() % PROGRAM_CELLS);
    *r++ = branch({}, OP_JUMP, static_cast<uint32_t>(rng() % PROGRAM_CELLS));
  }
  uint32_t depth = static_cast<uint32_t>(rng() % 4 == 0 ? NODE_DATA_DEPTH_MAX - rng() % 3 : rng() % 6);
  for (uint32_t i = 0; i < depth; i++) node_ds_push(n, pick_value(rng));
  for (uint32_t i = 0, d = static_cast<uint32_t>(rng() % 4); i < d; i++) node_rs_push(n, static_cast<int64_t>(rng() % 3));
  const uint8_t keys[] = "keys for the node";
  node_feed_input(n, keys, sizeof keys - 1);
  n->P = 0;
}

// The same machine: registers, stacks, RAM, I/O state, faults, console,
// the resume record and the counts.
void expect_same_node(const NodeState* a, const NodeState* b, const char* where) {
  SCOPED_TRACE(where);
  EXPECT_EQ(a->P, b->P);
  EXPECT_EQ(a->A, b->A);
  EXPECT_EQ(a->B, b->B);
  EXPECT_EQ(a->ds.T, b->ds.T);
  EXPECT_EQ(a->ds.S, b->ds.S);
  EXPECT_EQ(a->ds.index, b->ds.index);
  EXPECT_EQ(a->ds.depth, b->ds.depth);
  EXPECT_EQ(0, std::memcmp(a->ds.ring, b->ds.ring, sizeof a->ds.ring));
  EXPECT_EQ(a->rs.R, b->rs.R);
  EXPECT_EQ(a->rs.index, b->rs.index);
  EXPECT_EQ(a->rs.depth, b->rs.depth);
  EXPECT_EQ(0, std::memcmp(a->rs.ring, b->rs.ring, sizeof a->rs.ring));
  EXPECT_EQ(0, std::memcmp(a->ram, b->ram, sizeof a->ram));
  EXPECT_EQ(a->console_out_length, b->console_out_length);
  EXPECT_EQ(0, std::memcmp(a->console_out, b->console_out, a->console_out_length));
  EXPECT_EQ(a->input_position, b->input_position);
  EXPECT_EQ(a->input_length, b->input_length);
  EXPECT_EQ(a->fault_address, b->fault_address);
  EXPECT_EQ(a->fault_kind, b->fault_kind);
  EXPECT_EQ(a->fault_count, b->fault_count);
  EXPECT_EQ(a->stopped, b->stopped);
  EXPECT_EQ(a->port_write_pending, b->port_write_pending);
  EXPECT_EQ(a->port_write_value, b->port_write_value);
  EXPECT_EQ(a->port_write_port, b->port_write_port);
  EXPECT_EQ(a->port_read_pending, b->port_read_pending);
  EXPECT_EQ(a->port_read_port, b->port_read_port);
  EXPECT_EQ(a->delivered, b->delivered);
  EXPECT_EQ(a->delivered_word, b->delivered_word);
  EXPECT_EQ(a->last_port, b->last_port);
  EXPECT_EQ(a->ready_in, b->ready_in);
  EXPECT_EQ(a->ready_out, b->ready_out);
  EXPECT_EQ(a->wire, b->wire);
  EXPECT_EQ(a->wire_a, b->wire_a);
  EXPECT_EQ(a->wire_b, b->wire_b);
  EXPECT_EQ(a->wire_op_pending, b->wire_op_pending);
  EXPECT_EQ(a->wire_ops_used, b->wire_ops_used);
  EXPECT_EQ(a->wire_do, b->wire_do);
  EXPECT_EQ(a->wire_how, b->wire_how);
  EXPECT_EQ(a->wire_have, b->wire_have);
  EXPECT_EQ(a->wire_have_read, b->wire_have_read);
}

void expect_same_hooks(const NodeHooks& a, const NodeHooks& b, const uint64_t* ca, const uint64_t* cb) {
  EXPECT_EQ(a.instructions, b.instructions);
  EXPECT_EQ(a.resume, b.resume);
  EXPECT_EQ(a.resume_word, b.resume_word);
  EXPECT_EQ(a.resume_slot, b.resume_slot);
  EXPECT_EQ(a.resume_fault_count, b.resume_fault_count);
  EXPECT_EQ(0, std::memcmp(ca, cb, NODE_OPCODES * sizeof *ca));
}

// What the hooks saw, kept per machine.
struct Seen {
  std::vector<uint32_t> opcodes;
  std::vector<int64_t> calls;
};

void opcode_seen(void* user, NodeState*, uint32_t op) { static_cast<Seen*>(user)->opcodes.push_back(op); }

// Notes the call; a call into the top half of the program raises an error.
int64_t call_seen(void* user, NodeState* node, int64_t target) {
  static_cast<Seen*>(user)->calls.push_back(target);
  if (target >= static_cast<int64_t>(PROGRAM_CELLS / 2)) node_store(node, static_cast<uint64_t>(NODE_ERROR), 7);
  return target;
}

// One node stepped by node_step, its twin by the reference.
struct Twin {
  std::unique_ptr<NodeState> node = make_node();
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  Seen seen;

  Twin(uint64_t seed, bool opcode_hook, bool call_hook) {
    set_up(node.get(), &hooks, counters, seed);
    if (opcode_hook) {
      hooks.opcode_hook = opcode_seen;
      hooks.opcode_hook_user = &seen;
    }
    if (call_hook) {
      hooks.call_hook = call_seen;
      hooks.call_hook_user = &seen;
    }
  }
  // Answers what the node waits for, the same way on both twins.
  void answer(uint64_t word) {
    NodeState* n = node.get();
    if (n->port_write_pending) node_clear_port_write(n);
    if (n->port_read_pending) node_deliver(n, n->port_read_port < 8 ? static_cast<uint32_t>(n->port_read_port) : 3, word);
    if (n->wire_op_pending) node_answer_wire_op(n, word % 5);
  }
};

TEST(V4FastPaths, TheStepLeavesWhatAStepCheckingEveryOpcodeLeaves) {
  struct Variant {
    bool opcode_hook, call_hook;
  } const variants[] = {{false, false}, {false, true}, {true, false}, {true, true}};
  uint64_t waits = 0, faults = 0, stops = 0, opcodes = 0;
  for (const Variant& v : variants) {
    for (uint64_t seed = 1; seed <= 60; seed++) {
      Twin fast(seed, v.opcode_hook, v.call_hook), ref(seed, v.opcode_hook, v.call_hook);
      ref.node->plain_ram_end = 0;  // every access of the reference the long way
      for (uint32_t i = 0; i < 400; i++) {
        uint32_t a = node_step(fast.node.get(), &fast.hooks, fast.counters);
        uint32_t b = reference_step(ref.node.get(), &ref.hooks, ref.counters);
        ASSERT_EQ(a, b) << "seed " << seed << " step " << i;
        expect_same_node(fast.node.get(), ref.node.get(), "after a step");
        expect_same_hooks(fast.hooks, ref.hooks, fast.counters, ref.counters);
        ASSERT_EQ(fast.seen.opcodes, ref.seen.opcodes);
        ASSERT_EQ(fast.seen.calls, ref.seen.calls);
        if (::testing::Test::HasFailure()) return;
        const NodeState* n = fast.node.get();
        if (n->port_write_pending || n->port_read_pending || n->wire_op_pending) waits++;
        if (n->stopped) {
          stops++;
          break;
        }
        fast.answer(seed * 31 + i);
        ref.answer(seed * 31 + i);
      }
      faults += static_cast<uint64_t>(fast.node->fault_count);
      opcodes += fast.hooks.instructions;
    }
  }
  // The programs reached the paths the short cut skips checks on.
  EXPECT_GT(waits, 100u);
  EXPECT_GT(faults, 100u);
  EXPECT_GT(opcodes, 100000u);
  (void)stops;
}

// ---- The reference tick: nine passes over every port ---------------------

uint32_t ref_in_queue_bits(const Place* place) {
  uint32_t bits = 0;
  for (uint32_t k = 0; k < NODE_PORTS; k++)
    if (place->ports[k].in_queue && place->ports[k].in_queue->used > 0) bits |= 1u << k;
  return bits;
}

bool ref_waits_for_word_on(const NodeState* n, uint32_t port) {
  return n->port_read_pending && !n->delivered &&
         (n->port_read_port == static_cast<int32_t>(port) || n->port_read_port == static_cast<int32_t>(NODE_IO_MULTIPORT));
}

void ref_ready_bits(Mesh* m, uint32_t place) {
  const Place* pl = &m->places[place];
  uint32_t in = 0, out = 0;
  for (uint32_t k = 0; k < NODE_PORTS; k++) {
    const PlacePort* port = &pl->ports[k];
    if (port->kind == PORT_UNCONNECTED) continue;
    out |= 1u << (8 + k);
    if (port->kind == PORT_DEVICE) {
      if (port->device && port->device->write) out |= 1u << k;
      continue;
    }
    if (port->peer_port >= NODE_PORTS || !mesh_runnable(m, port->peer_place)) continue;
    const NodeState* peer = m->places[port->peer_place].node;
    if (peer->port_write_pending && peer->port_write_port == port->peer_port) in |= 1u << k;
    if (ref_waits_for_word_on(peer, port->peer_port)) out |= 1u << k;
  }
  node_set_ready_bits(pl->node, in, out);
}

template <typename F>
void ref_each(Mesh* m, F visit) {
  for (uint32_t p = mesh_run_first(m); p < m->place_count; p = mesh_run_after(m, p))
    if (m->places[p].node && !m->places[p].asleep) visit(p, m->places[p].node);
}

// Ticks in which a node had read (WIRE-HAVE) while no node asked anything
// else: the acknowledgement was the only work of the later passes.
uint64_t ref_acknowledged_alone = 0;
// Ticks whose later passes had something to look at.
uint64_t ref_later_passes = 0;

uint32_t reference_tick(Mesh* m) {
  uint32_t work = 0;
  ref_each(m, [&](uint32_t p, NodeState* n) { node_set_wire_have(n, ref_in_queue_bits(&m->places[p])); });
  ref_each(m, [&](uint32_t p, NodeState* n) {
    if (!n->stopped && !n->port_write_pending && !n->wire_op_pending && (!n->port_read_pending || n->delivered))
      ref_ready_bits(m, p);
  });
  ref_each(m, [&](uint32_t, NodeState* n) { work += reference_step(n, &n->hooks, n->opcode_counters); });
  bool read_have = false, asked = false;
  ref_each(m, [&](uint32_t, NodeState* n) {
    read_have = read_have || n->wire_have_read;
    asked = asked || n->wire_op_pending || n->port_write_pending || (n->port_read_pending && !n->delivered);
  });
  if (read_have && !asked) ref_acknowledged_alone++;
  if (read_have || asked) ref_later_passes++;
  ref_each(m, [&](uint32_t p, NodeState* n) {
    if (!n->wire_have_read) return;
    for (uint32_t k = 0; k < NODE_PORTS; k++)
      if (WireQueue* q = m->places[p].ports[k].in_queue) q->written = 0;
    n->wire_have_read = 0;
  });
  auto answer = [&](uint32_t p, NodeState* n) {
    uint64_t a = 0;
    if (mesh_wire_op(m, p, &a)) {
      node_answer_wire_op(n, a);
      work++;
    }
  };
  ref_each(m, [&](uint32_t p, NodeState* n) {
    if (n->wire_op_pending && n->wire_do != WIRE_SLEEP && n->wire_do != WIRE_SLEEP_FOR_ROOM) answer(p, n);
  });
  ref_each(m, [&](uint32_t p, NodeState* n) {
    if (n->wire_op_pending) answer(p, n);
  });
  ref_each(m, [&](uint32_t p, NodeState* n) {
    if (n->port_write_pending) work += static_cast<uint32_t>(mesh_port_write(m, p));
  });
  ref_each(m, [&](uint32_t p, NodeState* n) {
    if (n->port_read_pending && !n->delivered) work += static_cast<uint32_t>(mesh_port_read(m, p));
  });
  if (m->dead_port_code != 0) {
    ref_each(m, [&](uint32_t p, NodeState* n) {
      const Place* pl = &m->places[p];
      if (n->port_write_pending && n->port_write_port < NODE_PORTS) {
        const PlacePort* port = &pl->ports[n->port_write_port];
        if (port->kind == PORT_UNCONNECTED || mesh_port_dead(m, port))
          work += static_cast<uint32_t>(node_wake_with_error(n, m->dead_port_code));
      } else if (n->port_read_pending && !n->delivered && n->port_read_port >= 0 &&
                 n->port_read_port < static_cast<int32_t>(NODE_PORTS)) {
        if (pl->ports[n->port_read_port].kind == PORT_UNCONNECTED)
          work += static_cast<uint32_t>(node_wake_with_error(n, m->dead_port_code));
      }
    });
  }
  return work;
}

// A device that takes every other word and gives a count.
struct Counter {
  PortDevice dev;
  uint64_t taken = 0, given = 0, asked = 0;
};

int32_t counter_write(PortDevice* d, uint64_t) {
  Counter* c = reinterpret_cast<Counter*>(d);
  if (++c->asked % 2) return 0;
  c->taken++;
  return 1;
}

int32_t counter_read(PortDevice* d, uint64_t* word) {
  Counter* c = reinterpret_cast<Counter*>(d);
  *word = ++c->given;
  return 1;
}

// Four random nodes, wired to each other on some ports, one with a device,
// one with a host port fed a message now and then; or one node alone with
// the device on three ports, the host port and two ports wired to each
// other (the tick's lone-node path).
struct Net {
  v4test::Rig rig{6, 24};
  Counter counter;
  uint32_t count;

  explicit Net(uint64_t seed, uint32_t nodes = 4) : count(nodes) {
    counter.dev = PortDevice{counter_write, counter_read, &counter.dev};
    mesh_set_dead_port_error(&rig.mesh, 18);
    if (nodes == 1) {
      rig.nodes.push_back(make_node());
      NodeState* n = rig.nodes.back().get();
      mesh_place_node(&rig.mesh, n, IO);
      NodeHooks hooks = n->hooks;
      set_up(n, &n->hooks, n->opcode_counters, seed * 8);
      n->hooks = hooks;
      for (uint32_t k : {0u, 2u, 3u}) mesh_attach_device(&rig.mesh, 0, k, &counter.dev);
      mesh_attach_host_port(&rig.mesh, 0, 1, &counter.dev);
      mesh_wire(&rig.mesh, 0, 4, 0, 5);  // a loop back to itself
      return;
    }
    for (uint32_t i = 0; i < 4; i++) {
      rig.nodes.push_back(make_node());
      NodeState* n = rig.nodes.back().get();
      int32_t place = mesh_place_node(&rig.mesh, n, IO);
      NodeHooks hooks = n->hooks;
      set_up(n, &n->hooks, n->opcode_counters, seed * 8 + i);
      n->hooks = hooks;
      (void)place;
    }
    mesh_wire(&rig.mesh, 0, 0, 1, 0);
    mesh_wire(&rig.mesh, 1, 1, 2, 0);
    mesh_wire(&rig.mesh, 2, 1, 3, 2);
    mesh_wire(&rig.mesh, 3, 0, 0, 2);
    mesh_attach_device(&rig.mesh, 1, 3, &counter.dev);
    mesh_attach_host_port(&rig.mesh, 0, 1, &counter.dev);
  }
  void feed(uint32_t i) {
    if (i % (count == 1 ? 7 : 37) != 0) return;
    v4test::Msg msg(0, 9, 0, i);
    mesh_host_send(&rig.mesh, 0, 1, msg.header, msg.text.data());
  }
};

TEST(V4FastPaths, TheTickLeavesWhatNinePassesOverEveryPortLeave) {
  uint64_t busy_ticks = 0, idle_ticks = 0, lone_busy = 0;
  ref_acknowledged_alone = 0;
  for (uint64_t trial = 1; trial <= 100; trial++) {
    uint64_t later_before = ref_later_passes;
    uint64_t seed = trial <= 40 ? trial : trial - 40;  // then 60 lone nodes
    uint32_t nodes = trial <= 40 ? 4 : 1;
    Net fast(seed, nodes), ref(seed, nodes);
    for (uint32_t p = 0; p < nodes; p++) ref.rig.node(p)->plain_ram_end = 0;
    for (uint32_t i = 0; i < 300; i++) {
      fast.feed(i);
      ref.feed(i);
      uint32_t a = mesh_tick(&fast.rig.mesh);
      uint32_t b = reference_tick(&ref.rig.mesh);
      ASSERT_EQ(a, b) << "seed " << seed << " tick " << i;
      bool any_asked = false;

      for (uint32_t p = 0; p < nodes; p++) {
        const NodeState* x = fast.rig.node(p);
        const NodeState* y = ref.rig.node(p);
        expect_same_node(x, y, "after a tick");
        expect_same_hooks(x->hooks, y->hooks, x->opcode_counters, y->opcode_counters);
        any_asked = any_asked || x->wire_op_pending || x->port_write_pending || x->port_read_pending;
        for (uint32_t k = 0; k < NODE_PORTS; k++) {
          const WireQueue* q = mesh_in_queue(&fast.rig.mesh, p, k);
          const WireQueue* r = mesh_in_queue(&ref.rig.mesh, p, k);
          ASSERT_EQ(q == nullptr, r == nullptr);
          if (!q) continue;
          EXPECT_EQ(q->used, r->used);
          EXPECT_EQ(q->head, r->head);
          EXPECT_EQ(q->mark, r->mark);
          EXPECT_EQ(q->written, r->written);
          EXPECT_EQ(q->drained, r->drained);
          EXPECT_EQ(q->looked, r->looked);
          EXPECT_EQ(0, std::memcmp(q->ring, r->ring, sizeof q->ring));
        }
      }
      EXPECT_EQ(fast.counter.asked, ref.counter.asked);
      EXPECT_EQ(fast.counter.given, ref.counter.given);
      if (::testing::Test::HasFailure()) return;
      (any_asked ? busy_ticks : idle_ticks)++;
    }
    if (nodes == 1) lone_busy += ref_later_passes - later_before;
  }
  // The lone nodes too had ticks that needed the later passes.
  EXPECT_GT(lone_busy, 40u);
  // Both kinds of tick happened: with the later passes at work, and without.
  EXPECT_GT(busy_ticks, 1000u);
  EXPECT_GT(idle_ticks, 1000u);
  EXPECT_GT(ref_acknowledged_alone, 10u);
}

// The shift loops ("2/ unext", "2* unext", "+* unext" at the start of a
// word), which the step makes in one go: every loop count about the ends of
// a shift, the step's repeat limit and a negative count, stacks from empty
// to full (where the opcode-by-opcode way must fault as before), and a word
// that goes on after the loop; the same machines as the reference's after
// every step.
TEST(V4FastPaths, AShiftLoopLeavesWhatItsPassesOneByOneLeave) {
  const uint32_t loop_ops[] = {OP_TWO_SLASH, OP_TWO_STAR, OP_PLUS_STAR};
  const int64_t counts[] = {0, 1, 2, 30, 61, 62, 63, 64, 65, 200, 4094, 4095, 4096, 4097, 9000, -1};
  const uint32_t data_depths[] = {0, 1, 2, 5, NODE_DATA_DEPTH_MAX - 1, NODE_DATA_DEPTH_MAX};
  const uint32_t return_depths[] = {1, 2, NODE_RETURN_DEPTH_MAX};
  uint64_t loops = 0;
  for (uint32_t op : loop_ops)
    for (int64_t count : counts)
      for (uint32_t dd : data_depths)
        for (uint32_t rd : return_depths) {
          SCOPED_TRACE(testing::Message() << "op " << op << " count " << count << " depths " << dd << "/" << rd);
          Twin fast(7, false, false), ref(7, false, false);
          for (Twin* t : {&fast, &ref}) {
            NodeState* n = t->node.get();
            n->ram[0] = v4test::ops({op, OP_UNEXT, OP_DUP, OP_INV, OP_A, OP_NOP});
            n->ram[1] = branch({OP_DROP}, OP_JUMP, 0);
            node_ds_reset(n);
            node_rs_reset(n);
            for (uint32_t i = 0; i < dd; i++) node_ds_push(n, static_cast<int64_t>(0x9E3779B97F4A7C15ull * (i + 1)));
            for (uint32_t i = 1; i < rd; i++) node_rs_push(n, 3);
            node_rs_push(n, count);
            n->A = 0xF0F0F0F0F0F0F0F1ull;
            n->P = 0;
          }
          ref.node->plain_ram_end = 0;
          for (uint32_t i = 0; i < 12; i++) {
            uint32_t a = node_step(fast.node.get(), &fast.hooks, fast.counters);
            uint32_t b = reference_step(ref.node.get(), &ref.hooks, ref.counters);
            ASSERT_EQ(a, b) << "step " << i;
            expect_same_node(fast.node.get(), ref.node.get(), "after a step");
            expect_same_hooks(fast.hooks, ref.hooks, fast.counters, ref.counters);
            if (::testing::Test::HasFailure()) return;
            if (fast.node->stopped) break;
          }
          loops += fast.counters[OP_UNEXT];
        }
  EXPECT_GT(loops, 100000u);
}

// A load and a store through B at every RAM address, and a few beyond, on a
// node of this build's map: the same as the long way through node_load and
// node_store.
TEST(V4FastPaths, EveryAddressLoadsAndStoresAsTheLongWay) {
  Twin fast(3, false, false), ref(3, false, false);
  ref.node->plain_ram_end = 0;
  const InstructionWord load = v4test::ops({OP_B_STORE, OP_FETCH_B, OP_DUP, OP_STORE_B, OP_A});
  for (uint64_t addr = 0; addr < NODE_RAM_WORDS + 8; addr++) {
    for (Twin* t : {&fast, &ref}) {
      NodeState* n = t->node.get();
      n->ram[0] = load;
      n->P = 0;
      n->stopped = 0;
      t->hooks.resume = 0;
      node_ds_push(n, 1);
      node_ds_push(n, 1);
      node_ds_push(n, static_cast<int64_t>(addr));
    }
    uint32_t a = node_step(fast.node.get(), &fast.hooks, fast.counters);
    uint32_t b = reference_step(ref.node.get(), &ref.hooks, ref.counters);
    ASSERT_EQ(a, b) << "address " << addr;
    expect_same_node(fast.node.get(), ref.node.get(), "after a load and a store");
    expect_same_hooks(fast.hooks, ref.hooks, fast.counters, ref.counters);
    if (::testing::Test::HasFailure()) return;
    fast.answer(addr);
    ref.answer(addr);
  }
}

// Where the plain RAM ends: below every special address a node has, RAM's
// end with none, 0 on a zeroed node.
TEST(V4FastPaths, PlainRamEndsBelowEverySpecialAddress) {
  auto node = make_node();
  NodeState* n = node.get();
  EXPECT_EQ(n->plain_ram_end, 0u);
  node_reset(n);
  EXPECT_EQ(n->plain_ram_end, NODE_RAM_WORDS);
  node_power_on(n, IO);
  EXPECT_EQ(n->plain_ram_end, static_cast<uint64_t>(IO));
  NodeHooks hooks{};
  uint64_t counters[NODE_OPCODES] = {};
  node_setup_from_map(n, &hooks, counters, &V4_HOST_MAP);
  EXPECT_EQ(n->plain_ram_end, static_cast<uint64_t>(V4_HOST_MAP.heat_op));
  struct Row {
    const char* name;
    void (*set)(NodeState*, uint64_t);
  } const rows[] = {
      {"console out", [](NodeState* x, uint64_t a) { node_set_console_out(x, a); }},
      {"key", [](NodeState* x, uint64_t a) { node_set_key(x, a, NODE_NONE); }},
      {"key ready", [](NodeState* x, uint64_t a) { node_set_key(x, NODE_NONE, a); }},
      {"data depth", [](NodeState* x, uint64_t a) { node_set_depth_addresses(x, a, NODE_NONE); }},
      {"return depth", [](NodeState* x, uint64_t a) { node_set_depth_addresses(x, NODE_NONE, a); }},
      {"error", [](NodeState* x, uint64_t a) { node_set_error_address(x, a); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    node_reset(n);
    r.set(n, 1234);
    EXPECT_EQ(n->plain_ram_end, 1234u);
    r.set(n, NODE_ROM_BASE + 4);  // outside RAM: no RAM cell is special
    EXPECT_EQ(n->plain_ram_end, NODE_RAM_WORDS);
  }
  node_reset(n);
  node_set_hook_window(n, 4000, counters, &hooks);
  EXPECT_EQ(n->plain_ram_end, 4000u);
  node_set_hook_window(n, 4000, nullptr, &hooks);  // no counters: no window
  EXPECT_EQ(n->plain_ram_end, NODE_RAM_WORDS);
}

// The ports in use that each place keeps match its ports' kinds through
// wiring, cutting, devices, host ports, removals and growth.
TEST(V4FastPaths, EachPlaceKnowsItsPortsInUse) {
  v4test::Rig rig(6, 40);
  PortDevice dev{nullptr, nullptr, nullptr};
  dev.device = &dev;
  for (uint32_t i = 0; i < 5; i++) rig.add();
  std::mt19937_64 rng(7);
  std::vector<Place> bigger(9);
  for (uint32_t i = 0; i < 2000; i++) {
    uint32_t a = static_cast<uint32_t>(rng() % 6), p = static_cast<uint32_t>(rng() % NODE_PORTS);
    uint32_t c = static_cast<uint32_t>(rng() % 6), q = static_cast<uint32_t>(rng() % NODE_PORTS);
    switch (rng() % 7) {
      case 0:
      case 1: mesh_wire(&rig.mesh, a, p, c, q); break;
      case 2: mesh_unwire(&rig.mesh, a, p); break;
      case 3: mesh_attach_device(&rig.mesh, a, p, &dev); break;
      case 4: mesh_attach_host_port(&rig.mesh, a, p, &dev); break;
      case 5:
        if (NodeState* n = mesh_remove_node(&rig.mesh, a)) mesh_place_node(&rig.mesh, n, IO);
        break;
      default: mesh_sleep(&rig.mesh, a); break;
    }
    if (i == 1000) mesh_grow(&rig.mesh, bigger.data(), 9);
    for (uint32_t k = 0; k < rig.mesh.place_count; k++)
      ASSERT_EQ(rig.mesh.places[k].linked, mesh_linked_ports(&rig.mesh.places[k])) << "place " << k << " op " << i;
  }
  EXPECT_EQ(rig.mesh.place_count, 9u);
}

}  // namespace
