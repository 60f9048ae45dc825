// The mesh tick: messages and words moving between nodes, the wire
// operations and their answers, ready bits, sleeps and dead ports.
#include <gtest/gtest.h>

#include <vector>

#include "fixtures/v4_fixture.h"

namespace {

using v4test::IO;
using v4test::IO_WIRE;
using v4test::IO_WIRE_HAVE;
using v4test::IO_WIRE_HOW;
using v4test::Msg;
using v4test::NODE_ERROR;
using v4test::ops;
using v4test::Prog;
using v4test::Rig;
using v4test::VECTOR;

// A port device that records the words written to it and hands out words to
// read; the PortDevice comes first so the handlers can find the rest.
struct Device {
  // Value-initialised, so both handlers start out null; the constructor fills in just the ones a
  // test asks for. The whole Device must outlive the mesh's use of it, because the mesh is given a
  // pointer to this member.
  PortDevice port{};
  std::vector<uint64_t> written;
  std::vector<uint64_t> to_read;
  // 1 takes the word and ends the write; 0 refuses it, so the writer stays pending and the handler
  // is called again with the same word on the next tick.
  int32_t take = 1;                     // what the write handler answers
  // Called after the word is recorded and before the answer is returned, so it can change the mesh
  // in the middle of a pass.
  void (*on_write)(Device*) = nullptr;  // runs inside the handler
  Mesh* mesh = nullptr;
  uint32_t victim = 0;

  // A direction that is switched off leaves its handler null, which the mesh treats as a device
  // that cannot do it: no ready bit for writing, and a dead port for a node that writes to it.
  explicit Device(bool can_write = true, bool can_read = false) {
    port.device = &port;
    if (can_write)
      port.write = [](PortDevice* d, uint64_t word) {
        Device* self = reinterpret_cast<Device*>(d);
        // The word is recorded before the answer is known, so refused attempts count too: two
        // refused ticks leave two entries in written.
        self->written.push_back(word);
        if (self->on_write) self->on_write(self);
        return self->take;
      };
    if (can_read)
      port.read = [](PortDevice* d, uint64_t* word) {
        Device* self = reinterpret_cast<Device*>(d);
        // 0 means there is no word to give, and *word is left untouched; 1 means a word was handed
        // over and removed from the list.
        if (self->to_read.empty()) return 0;
        *word = self->to_read.front();
        self->to_read.erase(self->to_read.begin());
        return 1;
      };
  }
};

// Writes value to port k as one word, then waits for ever.
Prog writer(uint32_t k, int64_t value) {
  Prog p;
  // The two literals follow the instruction word in the order they are fetched: the first @p takes
  // the port's address, which b! moves to B, and the second takes the value, which !b writes to
  // the port.
  p.word(ops({OP_FETCH_P, OP_B_STORE, OP_FETCH_P, OP_STORE_B})).lit(IO + k).lit(value);
  return p.halt();
}

// Reads a word from port k (8: any) into RAM 400, then waits for ever.
Prog reader(uint32_t k) {
  Prog p;
  // The fetch blocks until a word arrives and leaves it on the data stack. The literal 400 is then
  // pushed above it and popped into B, so !b stores the received word at RAM 400.
  p.fetch(IO + k).word(ops({OP_FETCH_P, OP_B_STORE, OP_STORE_B})).lit(400);
  return p.halt();
}

// Place 0 puts a header from RAM 200 and text from RAM 210 on its port 1, while place 1 sleeps
// until something is written, then looks and takes. Each program ends by fetching (WIRE-HOW),
// which leaves the last answer in T for the checks.
TEST(V4Tick, TwoNodesExchangeAMessageByPutAndTake) {
  Rig r;
  Prog a;
  a.store(IO_WIRE, 1).wire_op(WIRE_PUT, 200, 210).fetch(IO_WIRE_HOW).halt();
  Prog b;
  b.store(IO_WIRE, 0).wire_op(WIRE_SLEEP).wire_op(WIRE_FIRST).wire_op(WIRE_LOOK, 300);
  b.wire_op(WIRE_TAKE, 300, 310).fetch(IO_WIRE_HOW).halt();
  ASSERT_EQ(r.add(a), 0);
  ASSERT_EQ(r.add(b), 1);
  ASSERT_EQ(mesh_wire(&r.mesh, 0, 1, 1, 0), 1);
  NodeState* na = r.node(0);
  NodeState* nb = r.node(1);
  // Cell 6 is the text length in bytes. Nine bytes fill three cells of four bytes, 210 to 212, the
  // last holding one byte, so the receiver's cell 313 must stay zero.
  const int64_t header[7] = {10, 11, 1, 16, 0, 0, 9};
  for (int i = 0; i < 7; i++) na->ram[200 + i] = header[i];
  na->ram[210] = 0x44434241;  // "ABCD"
  na->ram[211] = 0x48474645;
  na->ram[212] = 0x49;

  r.settle();
  EXPECT_EQ(na->ds.T, MESH_DONE);  // the put's answer
  EXPECT_EQ(nb->ds.T, MESH_DONE);  // the take's answer
  for (int i = 0; i < 7; i++) EXPECT_EQ(nb->ram[300 + i], header[i]) << i;
  EXPECT_EQ(nb->ram[310], 0x44434241);
  EXPECT_EQ(nb->ram[312], 0x49);
  EXPECT_EQ(nb->ram[313], 0);
  EXPECT_EQ(r.places[1].ports[0].in_queue->used, 0u);
  EXPECT_EQ(na->fault_count + nb->fault_count, 0);
}

// A delivered word is held in delivered_word until the reader is stepped again, which is why the
// data stack is still empty after the first tick. Loading it in the second tick clears delivered.
TEST(V4Tick, AWordIsDeliveredInTheTickOfTheWriteAndLoadedInTheNext) {
  Rig r;
  r.add(writer(1, 0x5A5A));
  r.add(reader(0));
  mesh_wire(&r.mesh, 0, 1, 1, 0);
  NodeState* w = r.node(0);
  NodeState* rd = r.node(1);
  r.tick();
  EXPECT_EQ(w->port_write_pending, 0u);
  EXPECT_EQ(rd->delivered, 1u);
  EXPECT_EQ(rd->delivered_word, 0x5A5Au);
  EXPECT_EQ(rd->ds.depth, 0u);
  r.tick();
  EXPECT_EQ(rd->ds.T, 0x5A5A);
  EXPECT_EQ(rd->delivered, 0u);
  r.settle();
  EXPECT_EQ(rd->ram[400], 0x5A5A);
}

// The waiter is always place 0, and arrange runs after it is added, so a node added there becomes
// place 1. A write to a peer that might still read the port has to keep waiting; the error is for
// a peer that will not.
TEST(V4Tick, DeadPortsWakeTheirWaitersWithTheMeshCode) {
  struct {
    const char* what;
    uint64_t code;
    Prog (*waiter)();
    void (*arrange)(Rig&, Device&);
    bool woken;
  } cases[] = {
      {"write to an unconnected port", 18, [] { return writer(3, 1); }, [](Rig&, Device&) {}, true},
      {"write to a node that works by messages", 18, [] { return writer(3, 1); },
       [](Rig& r, Device&) {
         Prog p;
         // Having asked for one wire operation is what marks this node as working by messages, so
         // a plain word written to it has nobody to read it.
         p.wire_op(WIRE_FIRST).halt();
         r.add(p);
         mesh_wire(&r.mesh, 0, 3, 1, 0);
       },
       true},
      {"write to a busy node that uses no wire operations", 18, [] { return writer(3, 1); },
       [](Rig& r, Device&) {
         // A node that jumps to itself for ever never reads the port, but it has asked for no wire
         // operation either, so the mesh cannot rule out a later read and the writer goes on
         // waiting.
         r.add(Prog{}.jump(0));
         mesh_wire(&r.mesh, 0, 3, 1, 0);
       },
       false},
      {"write to a device that takes nothing", 18, [] { return writer(3, 1); },
       [](Rig& r, Device& d) {
         // The default Device has a write handler, so it is cleared before the device is attached.
         d.port.write = nullptr;
         mesh_attach_device(&r.mesh, 0, 3, &d.port);
       },
       true},
      {"read of an unconnected port", 18, [] { return reader(5); }, [](Rig&, Device&) {}, true},
      {"read of the multiport", 18, [] { return reader(8); }, [](Rig&, Device&) {}, false},
      {"no dead-port code", 0, [] { return writer(3, 1); }, [](Rig&, Device&) {}, false},
  };
  for (auto& c : cases) {
    Rig r;
    Device dev;
    // The code is given per case: 18 is raised in the waiting node as its error, and 0 turns the
    // check off, so the same unconnected port then just blocks.
    mesh_set_dead_port_error(&r.mesh, c.code);
    r.add(c.waiter());
    c.arrange(r, dev);
    for (int i = 0; i < 20; i++) r.tick();
    NodeState* n = r.node(0);
    if (c.woken) {
      EXPECT_EQ(n->fault_kind, FAULT_ERROR_RAISED) << c.what;
      EXPECT_EQ(n->fault_address, 18u) << c.what;
      EXPECT_EQ(n->ram[NODE_ERROR], 18) << c.what;
      // Twenty ticks and one fault: the error ends the wait instead of being raised again on each
      // tick.
      EXPECT_EQ(n->fault_count, 1) << c.what;
    } else {
      EXPECT_EQ(n->fault_count, 0) << c.what;
      // A waiter has one transfer outstanding, a write or a read, so the two flags together give 1
      // in either kind of case.
      EXPECT_EQ(n->port_write_pending | n->port_read_pending, 1u) << c.what;
    }
  }
}

// Bit k of ready_in says that the peer on port k is waiting to write to us; bit k of ready_out
// says that a write to port k would be taken now. The pending flags are set by hand, so the bits
// can be checked without running programs.
TEST(V4Tick, ReadyBitsTellWhoWaitsAtTheOtherEnd) {
  Rig r(6);
  for (int i = 0; i < 5; i++) r.add();
  // The second device has no write handler, so bit 1 of ready_out must stay clear.
  Device writable, mute(false);
  mesh_attach_device(&r.mesh, 0, 0, &writable.port);
  mesh_attach_device(&r.mesh, 0, 1, &mute.port);
  mesh_wire(&r.mesh, 0, 2, 1, 6);  // place 1 writes on port 6, toward us
  mesh_wire(&r.mesh, 0, 3, 2, 5);  // place 2 reads port 5, toward us
  mesh_wire(&r.mesh, 0, 4, 3, 7);  // place 3 reads its multiport
  mesh_wire(&r.mesh, 0, 5, 4, 1);  // place 4 writes on another port
  r.node(1)->port_write_pending = 1;
  r.node(1)->port_write_port = 6;
  r.node(2)->port_read_pending = 1;
  r.node(2)->port_read_port = 5;
  r.node(3)->port_read_pending = 1;
  r.node(3)->port_read_port = 8;
  // Place 4 is wired to us by its port 1 but writes on port 2, so its write is not for us and bit
  // 5 of ready_in stays clear.
  r.node(4)->port_write_pending = 1;
  r.node(4)->port_write_port = 2;
  mesh_ready_bits(&r.mesh, 0);
  EXPECT_EQ(r.node(0)->ready_in, 0x04u);
  // Low bits: 0x01 is the writable device on port 0, 0x08 is place 2 reading the port that leads
  // here, and 0x10 is place 3, whose multiport read accepts a word from us as well. The bits in
  // 0x3F00 stay set through all three checks, whoever waits or sleeps.
  EXPECT_EQ(r.node(0)->ready_out, 0x3F00u | 0x01 | 0x08 | 0x10);
  // An asleep peer is not runnable: it neither offers nor asks.
  mesh_sleep(&r.mesh, 1);
  mesh_sleep(&r.mesh, 2);
  mesh_ready_bits(&r.mesh, 0);
  EXPECT_EQ(r.node(0)->ready_in, 0u);
  EXPECT_EQ(r.node(0)->ready_out, 0x3F00u | 0x01 | 0x10);
  // A reader that already has its word does not ask for another.
  r.node(3)->delivered = 1;
  mesh_ready_bits(&r.mesh, 0);
  EXPECT_EQ(r.node(0)->ready_out, 0x3F00u | 0x01);
}

// RAM 500 is the witness: it becomes 1 once the sleep has been answered and the program goes on.
TEST(V4Tick, SleepWaitsForWhatIsWrittenAfterTheAcknowledgement) {
  for (bool acknowledge : {true, false}) {
    Rig r;
    Device host(false);
    r.add();
    ASSERT_EQ(mesh_attach_host_port(&r.mesh, 0, 1, &host.port), 1);
    Msg m(10, 4);
    // Sent before the program is loaded, so the message is already in the queue when the node
    // takes its first step.
    mesh_host_send(&r.mesh, 0, 1, m.header, m.text.data());
    Prog p;
    p.store(IO_WIRE, 1);
    // Reading (WIRE-HAVE) acknowledges what has been written so far. Without it the earlier
    // message still counts as news, and the sleep is answered at once.
    if (acknowledge) p.fetch(IO_WIRE_HAVE);
    p.wire_op(WIRE_SLEEP).store(500, 1).halt();
    for (size_t i = 0; i < p.cells.size(); i++) r.node(0)->ram[i] = p.cells[i];
    r.settle();
    NodeState* n = r.node(0);
    if (!acknowledge) {
      EXPECT_EQ(n->ram[500], 1);  // the message already waiting wakes it at once
      continue;
    }
    EXPECT_EQ(n->ds.T, 0x2);  // (WIRE-HAVE): port 1's in-queue holds cells
    EXPECT_EQ(n->ram[500], 0);
    EXPECT_EQ(n->wire_op_pending, 1u);
    EXPECT_EQ(r.tick(), 0u);  // a sleeper does no work
    mesh_host_send(&r.mesh, 0, 1, m.header, m.text.data());
    r.settle();
    EXPECT_EQ(n->ram[500], 1);
    EXPECT_EQ(n->wire_how, MESH_DONE);
  }
}

// Each wire operation asked by place 0 about its port 2 (wired to place 1)
// with port 3 wired to place 2.
struct WireOpRig {
  Rig r{4, 16};
  NodeState* x;
  WireQueue* in;   // what place 0 receives on port 2
  WireQueue* out;  // what place 0 sends on port 2
  WireQueue* out3;

  WireOpRig() {
    r.add();
    r.add();
    r.add();
    mesh_wire(&r.mesh, 0, 2, 1, 0);
    mesh_wire(&r.mesh, 0, 3, 2, 0);
    // The queue pointers are taken after the wiring, since a port that is not wired has no queues.
    x = r.node(0);
    in = r.places[0].ports[2].in_queue;
    out = r.places[0].ports[2].out_queue;
    out3 = r.places[0].ports[3].out_queue;
  }
  // A queue holds 1024 cells, and a message takes 7 header cells plus one cell for every 4 bytes
  // of text, so 1024 bytes take 263. With leave 3 on an empty queue, three of these use 789 cells;
  // the 232 still to fill become one message of 225 text cells, 900 bytes, and 3 cells stay free.
  void fill(WireQueue* q, uint32_t leave) {  // fills q up to `leave` free cells
    while (1024 - q->used >= 263 + leave) Msg(1, 1024).put(q);
    uint32_t cells = 1024 - q->used - leave;
    // A message cannot be smaller than its 7 header cells, so a shorter remainder is left free in
    // addition to leave.
    if (cells >= 7) Msg(1, (cells - 7) * 4).put(q);
  }
};

// Take, move and drop act on a message that was looked at before, hence the two arrangements one
// and looked. A refused operation must leave the message in its queue, which kept checks.
TEST(V4Tick, WireOperationsAnswer) {
  using Arrange = void (*)(WireOpRig&);
  using Check = bool (*)(WireOpRig&);
  // 8 bytes of text are 2 cells, so with the 7 header cells this message uses the 9 cells that the
  // checks count.
  const Arrange one = [](WireOpRig& w) { Msg(7, 8, 16).put(w.in); };
  const Arrange looked = [](WireOpRig& w) {
    Msg(7, 8, 16).put(w.in);
    uint64_t h[7];
    mesh_queue_look(w.in, h);
  };
  const Check kept = [](WireOpRig& w) { return w.in->used == 9; };
  // Taking a message out also sets drained, the flag that wakes a node sleeping for room.
  const Check gone = [](WireOpRig& w) { return w.in->used == 0 && w.in->drained == 1; };
  struct {
    const char* what;
    Arrange arrange;
    int64_t op;
    uint32_t wire;
    int64_t a, b;
    uint64_t answer;
    Check check;
  } cases[] = {
      {"look: no port", one, WIRE_LOOK, 8, 200, 0, MESH_NO_ONE, kept},
      {"look: no message", nullptr, WIRE_LOOK, 2, 200, 0, MESH_NO_MESSAGE, nullptr},
      {"look: header over the I/O block", one, WIRE_LOOK, 2, IO - 3, 0, MESH_NOT_A_MESSAGE, kept},
      {"look: header past RAM", one, WIRE_LOOK, 2, 32762, 0, MESH_NOT_A_MESSAGE, kept},
      {"look", one, WIRE_LOOK, 2, 200, 0, MESH_DONE,
       [](WireOpRig& w) { return w.x->ram[200] == 7 && w.x->ram[206] == 8 && w.in->looked == 1; }},
      {"take without a look", one, WIRE_TAKE, 2, 200, 210, MESH_NO_MESSAGE, kept},
      {"take: text over the I/O block", looked, WIRE_TAKE, 2, 200, IO - 1, MESH_NOT_A_MESSAGE, kept},
      {"take", looked, WIRE_TAKE, 2, 200, 210, MESH_DONE,
       [](WireOpRig& w) { return w.in->used == 0 && w.x->ram[200] == 7 && w.x->ram[211] == 1008; }},
      {"move: no port 8", looked, WIRE_MOVE, 2, 8, 0, MESH_NO_ONE, kept},
      {"move: a port with no out-queue", looked, WIRE_MOVE, 2, 5, 0, MESH_NO_ONE, kept},
      {"move without a look", one, WIRE_MOVE, 2, 3, 0, MESH_NO_MESSAGE, kept},
      {"move: no room there",
       [](WireOpRig& w) {
         // 8 free cells are one short of the 9 the message needs.
         w.fill(w.out3, 8);
         Msg(7, 8, 16).put(w.in);
         uint64_t h[7];
         mesh_queue_look(w.in, h);
       },
       WIRE_MOVE, 2, 3, 0, MESH_NO_ROOM, kept},
      {"move", looked, WIRE_MOVE, 2, 3, 0, MESH_DONE,
       [](WireOpRig& w) { return w.in->used == 0 && w.out3->used == 9 && w.out3->ring[MESSAGE_TTL] == 15; }},
      {"drop without a look", one, WIRE_DROP, 2, 0, 0, MESH_NO_MESSAGE, kept},
      {"drop", looked, WIRE_DROP, 2, 0, 0, MESH_DONE, gone},
      {"put: no port", nullptr, WIRE_PUT, 8, 200, 210, MESH_NO_ONE, nullptr},
      {"put: header over (PORT)", nullptr, WIRE_PUT, 2, IO - 2, 210, MESH_NOT_A_MESSAGE, nullptr},
      {"put: no message length", [](WireOpRig& w) { w.x->ram[206] = 1025; }, WIRE_PUT, 2, 200, 210,
       MESH_NOT_A_MESSAGE, [](WireOpRig& w) { return w.out->used == 0; }},
      {"put: text past RAM", [](WireOpRig& w) { w.x->ram[206] = 8; }, WIRE_PUT, 2, 200, 32767, MESH_NOT_A_MESSAGE,
       nullptr},
      {"put: no room", [](WireOpRig& w) { w.x->ram[206] = 8; w.fill(w.out, 8); }, WIRE_PUT, 2, 200, 210,
       MESH_NO_ROOM, nullptr},
      {"put",
       [](WireOpRig& w) {
         // Cell 200 starts the header, 206 is its length, and 211 is the second text cell, so they
         // land in ring cells 0, 6 and 8. The negative value shows that a cell crosses with its
         // sign bits intact.
         w.x->ram[200] = 42;
         w.x->ram[206] = 8;
         w.x->ram[211] = -3;
       },
       WIRE_PUT, 2, 200, 210, MESH_DONE,
       [](WireOpRig& w) {
         return w.out->used == 9 && w.out->ring[0] == 42 && w.out->ring[8] == static_cast<uint64_t>(-3) &&
                w.out->written == 1;
       }},
      {"first", [](WireOpRig& w) { w.in->mark = 5; }, WIRE_FIRST, 2, 0, 0, MESH_DONE,
       [](WireOpRig& w) { return w.in->mark == 0; }},
      {"first: no port", nullptr, WIRE_FIRST, 8, 0, 0, MESH_NO_ONE, nullptr},
      {"next: none follows", one, WIRE_NEXT, 2, 0, 0, MESH_NO_MESSAGE, nullptr},
      {"next", [](WireOpRig& w) { Msg(7, 8).put(w.in); Msg(8, 8).put(w.in); }, WIRE_NEXT, 2, 0, 0, MESH_DONE,
       [](WireOpRig& w) { return w.in->mark == 9; }},
      {"sleep for room: more than a queue", nullptr, WIRE_SLEEP_FOR_ROOM, 2, 2000, 0, MESH_NO_ROOM, nullptr},
      {"sleep for room: negative", nullptr, WIRE_SLEEP_FOR_ROOM, 2, -1, 0, MESH_NO_ROOM, nullptr},
      {"sleep for room: room there", nullptr, WIRE_SLEEP_FOR_ROOM, 2, 1024, 0, MESH_DONE, nullptr},
      {"sleep for room: no port", nullptr, WIRE_SLEEP_FOR_ROOM, 8, 10, 0, MESH_NO_ONE, nullptr},
      {"sleep for room: woken by a drain",
       [](WireOpRig& w) {
         // Only 3 cells are free and 10 are wanted, so the drain wakes the sleeper with
         // MESH_NO_ROOM: the answer says that something moved, not that the room is there. Both
         // flags are used up by the wake.
         w.fill(w.out, 3);
         w.out->drained = 1;
         w.r.places[0].changed = 1;
       },
       WIRE_SLEEP_FOR_ROOM, 2, 10, 0, MESH_NO_ROOM,
       [](WireOpRig& w) { return w.out->drained == 0 && w.r.places[0].changed == 0; }},
      {"room: negative", nullptr, WIRE_ROOM, 2, -1, 0, MESH_NOT_A_MESSAGE, nullptr},
      {"room: more than a queue", nullptr, WIRE_ROOM, 2, 1025, 0, MESH_NO_ROOM, nullptr},
      {"room: not enough", [](WireOpRig& w) { w.fill(w.out, 3); }, WIRE_ROOM, 2, 4, 0, MESH_NO_ROOM, nullptr},
      {"room", [](WireOpRig& w) { w.fill(w.out, 3); }, WIRE_ROOM, 2, 3, 0, MESH_DONE, nullptr},
      {"room: no port", nullptr, WIRE_ROOM, 8, 3, 0, MESH_NO_ONE, nullptr},
      {"sleep: something written", one, WIRE_SLEEP, 2, 0, 0, MESH_DONE, nullptr},
      {"no such operation 0", nullptr, 0, 2, 0, 0, MESH_NOT_A_MESSAGE, nullptr},
      {"no such operation 11", nullptr, 11, 2, 0, 0, MESH_NOT_A_MESSAGE, nullptr},
      {"no such operation -8", nullptr, -8, 2, 0, 0, MESH_NOT_A_MESSAGE, nullptr},
  };
  for (auto& c : cases) {
    // A fresh rig for each case, so that no queue, mark or flag carries over.
    WireOpRig w;
    if (c.arrange) c.arrange(w);
    // The registers are set as a program's stores would set them, and the operation is then run
    // directly, without a tick. A return of 1 means it was answered, refusals included.
    w.x->wire = c.wire;
    w.x->wire_a = c.a;
    w.x->wire_b = c.b;
    w.x->wire_do = c.op;
    w.x->wire_op_pending = 1;
    uint64_t answer = 99;
    EXPECT_EQ(mesh_wire_op(&w.r.mesh, 0, &answer), 1) << c.what;
    EXPECT_EQ(answer, c.answer) << c.what;
    if (c.check) {
      EXPECT_TRUE(c.check(w)) << c.what;
    }
  }
}

TEST(V4Tick, SleepsStayPendingUntilTheirCondition) {
  WireOpRig w;
  uint64_t answer = 99;
  w.x->wire = 2;
  w.x->wire_do = WIRE_SLEEP;
  // 0 means the operation stays pending and has no answer yet.
  EXPECT_EQ(mesh_wire_op(&w.r.mesh, 0, &answer), 0);
  Msg(7, 8).put(w.r.places[0].ports[3].in_queue);  // any in-queue of the place
  EXPECT_EQ(mesh_wire_op(&w.r.mesh, 0, &answer), 1);
  EXPECT_EQ(answer, MESH_DONE);

  WireOpRig v;
  v.fill(v.out, 3);
  v.x->wire = 2;
  v.x->wire_a = 10;
  v.x->wire_do = WIRE_SLEEP_FOR_ROOM;
  EXPECT_EQ(mesh_wire_op(&v.r.mesh, 0, &answer), 0);
  v.r.places[0].ports[3].out_queue->drained = 1;  // any out-queue of the place
  EXPECT_EQ(mesh_wire_op(&v.r.mesh, 0, &answer), 1);
  // Port 2 still has only 3 of the 10 cells wanted, so the program has to ask again after such a
  // wake. The flag on port 3 is cleared, or the next sleep would end at once.
  EXPECT_EQ(answer, MESH_NO_ROOM);
  EXPECT_EQ(v.r.places[0].ports[3].out_queue->drained, 0u);
}

TEST(V4Tick, AnAsleepPlaceIsSkippedByEveryPass) {
  Rig r;
  mesh_set_dead_port_error(&r.mesh, 18);
  r.add(writer(1, 77));
  r.add(reader(0));
  mesh_wire(&r.mesh, 0, 1, 1, 0);
  Msg m(5, 4);
  mesh_queue_put(r.places[1].ports[0].in_queue, m.header, m.text.data());  // toward the sleeper
  mesh_sleep(&r.mesh, 1);
  // A marker value: the pass that refreshes the ready bits would overwrite it if it did not skip
  // the sleeper.
  r.node(1)->ready_out = 0xDEAD;
  for (int i = 0; i < 5; i++) r.tick();
  EXPECT_EQ(r.node(1)->P, 0);  // never stepped
  EXPECT_EQ(r.node(1)->ready_out, 0xDEADu);
  EXPECT_EQ(r.node(1)->wire_have, 0u);
  EXPECT_EQ(r.node(0)->port_write_pending, 1u);  // its word waits
  EXPECT_EQ(r.node(0)->fault_count, 0);          // not dead, only asleep
  mesh_wake(&r.mesh, 1);
  r.settle();
  EXPECT_EQ(r.node(1)->ram[400], 77);
  // Bit 0 stands for port 0, whose queue still holds the message, because the reader program takes
  // only plain words.
  EXPECT_EQ(r.node(1)->wire_have, 1u);  // refreshed once it runs: the message is still there
}

TEST(V4Tick, DevicesTakeWritesAndGiveReads) {
  Rig r;
  Device kernel;
  r.add(writer(0, -42));
  mesh_attach_device(&r.mesh, 0, 0, &kernel.port);
  // The device refuses, so the same word is offered again on each tick until take is set back to
  // 1.
  kernel.take = 0;
  r.tick();
  r.tick();
  EXPECT_EQ(r.node(0)->port_write_pending, 1u);  // refused: the writer waits
  EXPECT_EQ(kernel.written.size(), 2u);
  kernel.take = 1;
  r.tick();
  EXPECT_EQ(r.node(0)->port_write_pending, 0u);
  EXPECT_EQ(kernel.written.back(), static_cast<uint64_t>(-42));

  Rig s;
  Device empty(false, true), feeder(false, true);
  feeder.to_read = {0x77};
  // Reading port 8 accepts a word from whichever port has one. The device on port 1 has nothing to
  // give, so the pass goes on to port 2, and last_port tells the program where the word came from.
  s.add(reader(8));
  mesh_attach_device(&s.mesh, 0, 1, &empty.port);
  mesh_attach_device(&s.mesh, 0, 2, &feeder.port);
  s.settle();
  EXPECT_EQ(s.node(0)->ram[400], 0x77);
  EXPECT_EQ(s.node(0)->last_port, 2u);
}

TEST(V4Tick, RemovingANodeDuringAPassGoesOnWithTheNextPlace) {
  // Place 1's node is removed from inside pass 7: by place 0's device, or by
  // its own.
  for (bool own : {false, true}) {
    Rig r;
    Device d0, d1, d2;
    Device& remover = own ? d1 : d0;
    remover.mesh = &r.mesh;
    remover.victim = 1;
    // The node is removed while the mesh is still walking its places, so the pass must not use the
    // removed node after the handler returns.
    remover.on_write = [](Device* self) { mesh_remove_node(self->mesh, self->victim); };
    r.add(writer(0, 10));
    r.add(writer(0, 11));
    r.add(writer(0, 12));
    Device* devs[3] = {&d0, &d1, &d2};
    for (uint32_t p = 0; p < 3; p++) mesh_attach_device(&r.mesh, p, 0, &devs[p]->port);
    r.tick();
    EXPECT_EQ(d0.written.size(), 1u) << own;
    // Places are served in order. Place 0's device removes node 1 before its write is served, so
    // d1 sees nothing; when d1 removes its own node, the word has already been recorded.
    EXPECT_EQ(d1.written.size(), own ? 1u : 0u) << own;
    EXPECT_EQ(d2.written, std::vector<uint64_t>{12}) << own;
    EXPECT_EQ(r.node(1), nullptr);
  }
}

TEST(V4Tick, WorkCountsOpcodesAndAnswers) {
  Rig r;
  Prog p;
  // Storing an operation's number in this register is what asks for it. (WIRE) is never set here
  // and so is still 0, a port that is not wired.
  p.store(IO + NODE_IO_WIRE_DO, WIRE_FIRST).halt();
  r.add(p);
  EXPECT_EQ(r.tick(), 5u);  // four opcodes and one answer
  EXPECT_EQ(r.tick(), 2u);  // the two nops after the store
  EXPECT_EQ(r.tick(), 2u);  // @p b! of the halt; @b waits
  // A node blocked on a port does no work, so a tick that returns 0 means nothing in the mesh
  // moved.
  EXPECT_EQ(r.tick(), 0u);
  EXPECT_EQ(r.node(0)->wire_how, MESH_NO_ONE);  // (WIRE) 0 has no queues
}

}  // namespace
