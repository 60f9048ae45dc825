// The node registry and the fabric requests -6..-18: their stack effects, the
// rights rule, births, kills with their GONE notices, and the capsule
// requests' byte addresses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/message.h"
#include "mesh/registry.h"
#include "fixtures/v4_fixture.h"

namespace {

using v4test::make_node;
using v4test::NODE_ERROR;
using v4test::Rig;
using v4test::VECTOR;

// Hera (id 10) at place 0 owns the mesh; A (20) and C (40) are her children
// at places 1 and 3; B (30) at place 2 is A's child.
struct Fabric {
  Rig r{8, 32};
  // The constructor fills four of the six entries, which leaves room for two births before the
  // registry is full.
  std::vector<RegistryEntry> entries = std::vector<RegistryEntry>(6);
  Registry reg{};
  // The fixture owns these nodes. The mesh and the deaths list hold plain pointers to them, so a
  // node stays allocated here even after it has been removed.
  std::vector<std::unique_ptr<NodeState>> unborn;  // what the birth callback places
  int32_t birth_answer = 0;  // 0: place an unborn node; else answered as is
  std::vector<std::pair<uint32_t, NodeState*>> deaths;
  std::vector<int64_t> parities;
  std::string opened;
  int32_t open_answer = 1;
  std::vector<uint64_t> cells;
  int32_t line_answer = -1;

  Fabric() {
    mesh_registry_init(&reg, &r.mesh, entries.data(), static_cast<uint32_t>(entries.size()), 0);
    // The callbacks capture nothing and find the fixture through this address, so a Fabric must
    // stay where it was built: a copy would still report to the first one.
    reg.user = reinterpret_cast<uint64_t>(this);
    const int64_t ids[] = {10, 20, 30, 40};
    const uint64_t parents[] = {0, 10, 20, 10};
    // Places are filled in order, so index, place and registry slot agree: entries[1] is A at
    // place 1. Later tests rely on this.
    for (uint32_t i = 0; i < 4; i++) {
      EXPECT_EQ(r.add(), static_cast<int32_t>(i));
      EXPECT_EQ(mesh_registry_add(&reg, ids[i], i, parents[i]), 1);
    }
    // A nonzero birth_answer is returned without making a node; otherwise the answer is the place
    // the new node was given.
    reg.birth = [](uint64_t user) {
      Fabric* f = of(user);
      if (f->birth_answer != 0) return f->birth_answer;
      f->unborn.push_back(make_node());
      return mesh_place_node(&f->r.mesh, f->unborn.back().get(), v4test::IO);
    };
    reg.death = [](uint64_t user, uint32_t place, NodeState* node) { of(user)->deaths.push_back({place, node}); };
    reg.capsule_open = [](uint64_t user, uint32_t, const uint8_t* name, uint32_t length) {
      of(user)->opened.assign(reinterpret_cast<const char*>(name), length);
      return of(user)->open_answer;
    };
    // Returning 0 means there are no more cells and leaves *cell unwritten; the request must still
    // push a zero value in that case.
    reg.capsule_cell = [](uint64_t user, uint32_t, uint64_t* cell) {
      Fabric* f = of(user);
      if (f->cells.empty()) return 0;
      *cell = f->cells.front();
      f->cells.erase(f->cells.begin());
      return 1;
    };
    // All 64 bytes are filled whatever line_answer says, so a test can tell whether only the
    // counted bytes reach the node's RAM.
    reg.capsule_line = [](uint64_t user, uint32_t, uint8_t* buffer) {
      for (int i = 0; i < 64; i++) buffer[i] = static_cast<uint8_t>('a' + i % 26);
      return of(user)->line_answer;
    };
    reg.parity = [](uint64_t user, uint32_t, int64_t id, NodeState*) { of(user)->parities.push_back(id); };
  }
  static Fabric* of(uint64_t user) { return reinterpret_cast<Fabric*>(user); }

  NodeState* node(uint32_t place) { return r.node(place); }
  // Runs a request from a place with the given data stack (bottom first) and
  // returns the stack after it.
  std::vector<int64_t> ask(uint32_t place, int64_t request, std::vector<int64_t> stack) {
    // The error cell and the data stack are reset for each request, but fault_count is not. It
    // keeps counting over several requests to the same node.
    NodeState* n = node(place);
    node_set_fault_vector(n, VECTOR);
    n->ram[NODE_ERROR] = 0;
    node_ds_clear(n);
    for (int64_t v : stack) node_ds_push(n, v);
    // A refused request also returns 1: it was served, and the refusal shows only in the node's
    // state.
    EXPECT_EQ(mesh_fabric_request(&reg, place, request), 1);
    std::vector<int64_t> out;
    // node_ds_peek counts from the top, so walking k down from depth - 1 to 0 lists the stack
    // bottom first, in the same order as the input.
    for (uint32_t k = n->ds.depth; k-- > 0;) out.push_back(node_ds_peek(n, k));
    return out;
  }
  // The last request stored error 12 into NODE-ERROR, which raised fault 5.
  bool refused(uint32_t place) {
    // Besides the stored 12 this checks that control went to the handler, at VECTOR + 5. Because
    // it wants a fault_count of exactly 1, it holds only for the first fault a node has had.
    NodeState* n = node(place);
    return n->ram[NODE_ERROR] == 12 && n->fault_count == 1 && n->fault_kind == FAULT_ERROR_RAISED &&
           n->fault_address == 12 && n->P == static_cast<int64_t>(VECTOR + 5);
  }
  // Byte address b is byte b % 4 of cell b / 4, low byte first: 2001 is the second byte of cell
  // 500.
  void put_bytes(uint32_t place, int64_t baddr, const std::string& s) {
    NodeState* n = node(place);
    for (size_t i = 0; i < s.size(); i++) {
      int64_t b = baddr + static_cast<int64_t>(i);
      uint64_t cell = static_cast<uint64_t>(n->ram[b / 4]);
      // The mask clears just the target byte, so its neighbours in the cell survive. The cast to
      // uint8_t keeps a negative char from spreading ones over the higher bytes.
      cell = (cell & ~(0xFFull << (8 * (b % 4)))) | (static_cast<uint64_t>(static_cast<uint8_t>(s[i])) << (8 * (b % 4)));
      n->ram[b / 4] = static_cast<int64_t>(cell);
    }
  }
  std::string get_bytes(uint32_t place, int64_t baddr, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) {
      int64_t b = baddr + static_cast<int64_t>(i);
      s += static_cast<char>(static_cast<uint64_t>(node(place)->ram[b / 4]) >> (8 * (b % 4)));
    }
    return s;
  }
};

TEST(V4Registry, EntriesAreUniquePositiveIdsInTheLowestFreeSlot) {
  Rig r;
  std::vector<RegistryEntry> e(3);
  Registry reg{};
  mesh_registry_init(&reg, &r.mesh, e.data(), 3, 0);
  // Id 0 cannot be registered because a zeroed entry counts as free; for the same reason a search
  // for 0 below must find nothing.
  EXPECT_EQ(mesh_registry_add(&reg, 0, 0, 0), 0);
  EXPECT_EQ(mesh_registry_add(&reg, -4, 0, 0), 0);
  EXPECT_EQ(mesh_registry_add(&reg, 10, 0, 0), 1);
  // The id alone decides: 10 is turned down although place 1 is still unused.
  EXPECT_EQ(mesh_registry_add(&reg, 10, 1, 0), 0);
  EXPECT_EQ(mesh_registry_add(&reg, 11, 1, 10), 1);
  EXPECT_EQ(mesh_registry_add(&reg, 12, 2, 10), 1);
  EXPECT_EQ(mesh_registry_add(&reg, 13, 3, 10), 0);  // full
  // Zeroing an entry frees its slot. The next add takes slot 1 again, and place 1, which only id
  // 11 had, is left without an entry.
  e[1] = RegistryEntry{};
  EXPECT_EQ(mesh_registry_add(&reg, 13, 3, 10), 1);
  EXPECT_EQ(mesh_registry_find(&reg, 13), &e[1]);
  EXPECT_EQ(mesh_registry_find(&reg, 0), nullptr);
  EXPECT_EQ(mesh_registry_at_place(&reg, 2), &e[2]);
  EXPECT_EQ(mesh_registry_at_place(&reg, 1), nullptr);
  EXPECT_EQ(mesh_may_act_on(&reg, &e[0], 3), 1);  // a child
  EXPECT_EQ(mesh_may_act_on(&reg, &e[0], 0), 1);  // itself
  EXPECT_EQ(mesh_may_act_on(&reg, &e[2], 3), 0);  // a sibling
  EXPECT_EQ(mesh_may_act_on(&reg, nullptr, 0), 0);
  EXPECT_EQ(mesh_may_act_on(&reg, &e[0], 5), 0);  // no entry there
}

TEST(V4Fabric, RequestsPopTheirInputsAndPushTheirResults) {
  const int64_t TOO_BIG = (1ll << 32) + 1;  // would be place 1 if cut to 32 bits
  // Stacks are written bottom first. A refusal for too few inputs or too little room leaves the
  // stack as it was, while one over rights or ids comes after the inputs are popped, hence the
  // empty results. A bad port is no refusal: it answers 0.
  struct {
    const char* what;
    uint32_t place;
    int64_t request;
    std::vector<int64_t> in, out;
    bool refused;
  } cases[] = {
      {"NODE-ME", 2, REQ_NODE_ME, {7}, {7, 2}, false},
      {"NODE-PLACE", 0, REQ_NODE_PLACE, {30}, {2}, false},
      {"NODE-PLACE of no one", 0, REQ_NODE_PLACE, {99}, {-1}, false},
      {"NODE-CHILD 0", 3, REQ_NODE_CHILD, {10, 0}, {20}, false},
      {"NODE-CHILD 1", 3, REQ_NODE_CHILD, {10, 1}, {40}, false},
      {"NODE-CHILD past the last", 3, REQ_NODE_CHILD, {10, 2}, {0}, false},
      {"NODE-CHILD negative", 3, REQ_NODE_CHILD, {10, -1}, {0}, false},
      {"NODE-CHILD of a childless node", 3, REQ_NODE_CHILD, {30, 0}, {0}, false},
      {"NODE-WIRE self and child", 1, REQ_NODE_WIRE, {1, 5, 2, 6}, {-1}, false},
      {"NODE-WIRE a bad port", 1, REQ_NODE_WIRE, {1, 9, 2, 6}, {0}, false},
      {"NODE-WIRE at depth 3", 1, REQ_NODE_WIRE, {1, 5, 2}, {1, 5, 2}, true},
      {"NODE-WIRE someone else's child", 3, REQ_NODE_WIRE, {3, 5, 2, 6}, {}, true},
      {"NODE-WIRE a sibling", 1, REQ_NODE_WIRE, {1, 5, 3, 6}, {}, true},
      {"NODE-WIRE place -1", 1, REQ_NODE_WIRE, {1, 5, -1, 6}, {}, true},
      {"NODE-WIRE a place past 32 bits", 0, REQ_NODE_WIRE, {0, 5, TOO_BIG, 6}, {}, true},
      {"NODE-UNWIRE a child", 0, REQ_NODE_UNWIRE, {3, 0}, {}, false},
      {"NODE-UNWIRE a grandchild", 0, REQ_NODE_UNWIRE, {2, 0}, {}, true},
      {"NODE-SLEEP by a non-owner", 1, REQ_NODE_SLEEP, {30}, {}, true},
      {"NODE-SLEEP of no one", 0, REQ_NODE_SLEEP, {99}, {}, false},
      {"NODE-KILL by a non-owner", 1, REQ_NODE_KILL, {30}, {}, true},
      {"NODE-KILL of no one", 0, REQ_NODE_KILL, {99}, {}, false},
      {"NODE-KILL of the owner itself", 0, REQ_NODE_KILL, {10}, {}, false},
      {"NODE-PARITY of a child", 1, REQ_NODE_PARITY, {2, 30}, {}, false},
      {"NODE-PARITY with the wrong id", 1, REQ_NODE_PARITY, {2, 31}, {}, true},
      {"NODE-PARITY of a grandchild", 0, REQ_NODE_PARITY, {2, 30}, {}, true},
      {"NODE-PARITY of itself", 1, REQ_NODE_PARITY, {1, 20}, {}, true},
      {"NODE-BORN of an id that exists", 0, REQ_NODE_BORN, {30}, {}, true},
      {"NODE-BORN of id 0", 0, REQ_NODE_BORN, {0}, {}, true},
      {"CAPSULE-CELL", 1, REQ_CAPSULE_CELL, {}, {0, 0}, false},
      {"no room for two results", 1, REQ_CAPSULE_CELL, std::vector<int64_t>(1023, 5), std::vector<int64_t>(1023, 5),
       true},
  };
  // Each case gets a fresh mesh, since a kill or a wire would change the next case and refused()
  // needs a node that has not faulted before.
  for (auto& c : cases) {
    Fabric f;
    EXPECT_EQ(f.ask(c.place, c.request, c.in), c.out) << c.what;
    EXPECT_EQ(f.refused(c.place), c.refused) << c.what;
    // Requests about an id nobody has, such as sleeping or killing 99, pop their input and must
    // raise no fault either.
    if (!c.refused) {
      EXPECT_EQ(f.node(c.place)->fault_count, 0) << c.what;
    }
  }
}

TEST(V4Fabric, OnlyTheOwnerSleepsWakesAndKills) {
  Fabric f;
  f.ask(0, REQ_NODE_SLEEP, {20});
  EXPECT_EQ(f.r.places[1].asleep, 1u);
  f.ask(0, REQ_NODE_SLEEP, {10});  // its own place: nothing happens
  EXPECT_EQ(f.r.places[0].asleep, 0u);
  f.ask(0, REQ_NODE_WAKE, {20});
  EXPECT_EQ(f.r.places[1].asleep, 0u);
  // C is not the owner, so waking A is refused even though A is awake already; the id is popped
  // all the same.
  EXPECT_TRUE(f.ask(3, REQ_NODE_WAKE, {20}).empty());
  EXPECT_TRUE(f.refused(3));
  EXPECT_EQ(f.node(3)->ram[NODE_ERROR], 12);
}

TEST(V4Fabric, AKillHandsTheOrphansToTheOwnerAndSendsGone) {
  Fabric f;
  ASSERT_EQ(mesh_wire(&f.r.mesh, 0, 2, 3, 1), 1);  // C's port 1 leads to Hera
  ASSERT_EQ(mesh_wire(&f.r.mesh, 0, 3, 2, 4), 1);  // B's port 4 leads to Hera
  ASSERT_EQ(mesh_wire(&f.r.mesh, 1, 0, 2, 0), 1);  // A and B
  // Taken before the kill, because afterwards place 1 has no node to ask for. The death callback
  // must hand back this same pointer.
  NodeState* a = f.node(1);
  EXPECT_TRUE(f.ask(0, REQ_NODE_KILL, {20}).empty());
  EXPECT_EQ(f.node(1), nullptr);
  EXPECT_EQ(mesh_registry_find(&f.reg, 20), nullptr);
  EXPECT_EQ(mesh_registry_find(&f.reg, 30)->parent, 10u);  // adopted by the killer
  ASSERT_EQ(f.deaths.size(), 1u);
  EXPECT_EQ(f.deaths[0].first, 1u);
  EXPECT_EQ(f.deaths[0].second, a);
  EXPECT_EQ(f.r.places[2].ports[0].kind, PORT_UNCONNECTED);  // the wire to A was cut

  // Each row is the receiver's place, the port its notice arrives on and its id. Both the orphan B
  // and C, another child of Hera, are told.
  struct {
    uint32_t place, port;
    uint64_t to;
  } notices[] = {{3, 1, 40}, {2, 4, 30}};
  for (auto n : notices) {
    WireQueue* q = f.r.places[n.place].ports[n.port].in_queue;
    uint64_t h[MESSAGE_HEADER_CELLS];
    uint64_t text[1];
    mesh_queue_first(q);
    ASSERT_EQ(mesh_queue_take(q, h, text, 1), MESH_DONE) << n.place;
    // The header starts with the receiver's id, then Hera's id 10 as sender, then the message
    // kind. The text cell carries 20, the id of the killed node.
    const uint64_t want[] = {n.to, 10, MESSAGE_GONE, 16, 0, 0, 4};
    for (int i = 0; i < 7; i++) EXPECT_EQ(h[i], want[i]) << n.place << " cell " << i;
    EXPECT_EQ(text[0], 20u);
  }
  EXPECT_EQ(f.r.places[0].ports[2].in_queue->used, 0u);  // Hera has no parent: no notice
}

TEST(V4Fabric, BirthsAreRegisteredUnderTheirParent) {
  Fabric f;
  EXPECT_EQ(f.ask(1, REQ_NODE_BORN, {50}), std::vector<int64_t>{4});
  const RegistryEntry* e = mesh_registry_find(&f.reg, 50);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->parent, 20u);
  EXPECT_EQ(e->place, 4u);
  EXPECT_EQ(f.node(4), f.unborn.back().get());

  // The callback's negative answer goes to the caller's stack as it is, and no entry is left
  // behind. That is why id 52 below can still take the sixth one.
  f.birth_answer = -1;  // no node could be had
  EXPECT_EQ(f.ask(1, REQ_NODE_BORN, {51}), std::vector<int64_t>{-1});
  EXPECT_EQ(mesh_registry_find(&f.reg, 51), nullptr);

  f.birth_answer = 0;
  EXPECT_EQ(f.ask(1, REQ_NODE_BORN, {52}), std::vector<int64_t>{5});  // the sixth and last entry
  // The callback does place this node, at 6, before the lack of an entry shows. The node is then
  // taken out again and passed to the death callback, so its owner learns of it.
  EXPECT_EQ(f.ask(1, REQ_NODE_BORN, {53}), std::vector<int64_t>{-1});  // full: the birth is undone
  EXPECT_EQ(f.node(6), nullptr);
  ASSERT_EQ(f.deaths.size(), 1u);
  EXPECT_EQ(f.deaths[0].first, 6u);
  EXPECT_EQ(f.deaths[0].second, f.unborn.back().get());

  Rig lone;
  std::vector<RegistryEntry> e1(2);
  Registry reg{};
  mesh_registry_init(&reg, &lone.mesh, e1.data(), 2, 0);
  lone.add();  // placed but not registered
  NodeState* n = lone.node(0);
  // There is no Fabric here, so the input is pushed and the request made by hand.
  node_ds_push(n, 60);
  EXPECT_EQ(mesh_fabric_request(&reg, 0, REQ_NODE_BORN), 1);
  EXPECT_EQ(n->ram[NODE_ERROR], 12);  // refused: the caller has no entry
  EXPECT_EQ(n->ds.depth, 0u);         // after the pop
}

TEST(V4Fabric, ParityReportsAChildToTheCallback) {
  Fabric f;
  // A at place 1 names its child by place and id together, 2 and 30; the callback must be told the
  // id exactly once.
  f.ask(1, REQ_NODE_PARITY, {2, 30});
  EXPECT_EQ(f.parities, std::vector<int64_t>{30});
}

TEST(V4Fabric, CapsuleOpenReadsTheNameFromByteAddresses) {
  struct {
    const char* what;
    // The longest name accepted is 64 bytes. RAM ends at byte 0x20000, so four bytes from 0x20000
    // - 4 just fit, while from 0x20000 - 3 the last one would fall outside.
    int64_t baddr, u;
    int32_t answer;
    int64_t flag;
    const char* seen;  // the name the callback got, or null for no call
  } cases[] = {
      {"opened", 2001, 17, 1, -1, "v4:nucleus-64.f18"},
      {"refused by the host", 2001, 17, 0, 0, "v4:nucleus-64.f18"},
      {"64 bytes", 2001, 64, 1, -1, "v4:nucleus-64.f18"},
      {"65 bytes", 2001, 65, 1, 0, nullptr},
      {"no bytes", 2001, 0, 1, 0, nullptr},
      {"negative length", 2001, -3, 1, 0, nullptr},
      {"negative address", -1, 4, 1, 0, nullptr},
      {"past the last byte", 0x20000 - 3, 4, 1, 0, nullptr},
      {"up to the last byte", 0x20000 - 4, 4, 1, -1, ""},
  };
  for (auto& c : cases) {
    Fabric f;
    f.open_answer = c.answer;
    f.put_bytes(1, 2001, "v4:nucleus-64.f18");
    // The marker tells a callback that never ran from one that was given an empty name.
    f.opened = "(not called)";
    EXPECT_EQ(f.ask(1, REQ_CAPSULE_OPEN, {c.baddr, c.u}), std::vector<int64_t>{c.flag}) << c.what;
    if (c.seen == nullptr) {
      EXPECT_EQ(f.opened, "(not called)") << c.what;
    } else if (c.u == 64) {
      // 64 bytes run on past the 17 that were written, so only the start is compared with the
      // name, and the size separately.
      EXPECT_EQ(f.opened.substr(0, 17), c.seen) << c.what;
      EXPECT_EQ(f.opened.size(), 64u) << c.what;
    } else if (c.u == 4) {
      // The last cell of RAM was never written, so the name is four zero bytes, which a C string
      // in the table could not express.
      EXPECT_EQ(f.opened, std::string(4, '\0')) << c.what;
    } else {
      EXPECT_EQ(f.opened, c.seen) << c.what;
    }
  }
  Fabric f;
  // The node still sits at place 1, but without an entry it has no standing: its inputs are popped
  // and the request is refused.
  f.entries[1] = RegistryEntry{};  // place 1 is no longer registered
  EXPECT_TRUE(f.ask(1, REQ_CAPSULE_OPEN, {2001, 17}).empty());
  EXPECT_TRUE(f.refused(1));
}

TEST(V4Fabric, CapsuleCellGivesCellsUntilThereAreNone) {
  Fabric f;
  f.cells = {0x47D1DE70, static_cast<uint64_t>(-5)};
  // The flag lies on top of the value. It is needed to tell a cell that holds 0 from the end,
  // which gives 0 with flag 0.
  EXPECT_EQ(f.ask(1, REQ_CAPSULE_CELL, {}), (std::vector<int64_t>{0x47D1DE70, -1}));
  EXPECT_EQ(f.ask(1, REQ_CAPSULE_CELL, {}), (std::vector<int64_t>{-5, -1}));
  EXPECT_EQ(f.ask(1, REQ_CAPSULE_CELL, {}), (std::vector<int64_t>{0, 0}));
  // A host without this callback looks to the node like a capsule with no cells left.
  f.reg.capsule_cell = nullptr;
  EXPECT_EQ(f.ask(1, REQ_CAPSULE_CELL, {}), (std::vector<int64_t>{0, 0}));
}

TEST(V4Fabric, CapsuleLineWritesAtMost64Bytes) {
  // The pushed count is the callback's answer cut to 64, so 70 gives 64. An address outside RAM
  // gives -1, the same as the end: five bytes from 0x20000 - 4 would run one too far.
  struct {
    const char* what;
    int32_t answer;
    int64_t baddr;
    int64_t pushed;
    size_t written;
  } cases[] = {
      {"a short line", 5, 4001, 5, 5},
      {"a line longer than 64", 70, 4001, 64, 64},
      {"the end", -1, 4001, -1, 0},
      {"an empty line", 0, 4001, 0, 0},
      {"past the last byte", 5, 0x20000 - 4, -1, 0},
      {"a negative address", 5, -8, -1, 0},
  };
  const std::string line = "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijkl";
  for (auto& c : cases) {
    Fabric f;
    f.line_answer = c.answer;
    // Seventy dots reach six bytes beyond the longest line, so a write past the limit would show.
    f.put_bytes(1, 4001, std::string(70, '.'));
    EXPECT_EQ(f.ask(1, REQ_CAPSULE_LINE, {c.baddr}), std::vector<int64_t>{c.pushed}) << c.what;
    // The other rows use addresses that are not wholly in RAM, which get_bytes must not read. For
    // the short line the result is abcde followed by 65 dots.
    if (c.baddr == 4001) {
      EXPECT_EQ(f.get_bytes(1, 4001, 70), line.substr(0, c.written) + std::string(70 - c.written, '.')) << c.what;
    }
  }
  Fabric f;
  f.reg.capsule_line = nullptr;
  EXPECT_EQ(f.ask(1, REQ_CAPSULE_LINE, {4001}), std::vector<int64_t>{-1});
}

TEST(V4Fabric, OtherRequestsAndEmptyPlacesAreNotServedHere) {
  Fabric f;
  // -5 and -19 lie just outside the range served here. The answer 0 means not served, and the node
  // must be left without a fault.
  for (int64_t req : {int64_t{-5}, int64_t{-19}, int64_t{0}, int64_t{1}, int64_t{-42}}) {
    EXPECT_EQ(mesh_fabric_request(&f.reg, 1, req), 0) << req;
  }
  EXPECT_EQ(mesh_fabric_request(&f.reg, 7, REQ_NODE_ME), 0);   // no node there
  EXPECT_EQ(mesh_fabric_request(&f.reg, 99, REQ_NODE_ME), 0);  // no such place
  EXPECT_EQ(f.node(1)->fault_count, 0);
}

}  // namespace
