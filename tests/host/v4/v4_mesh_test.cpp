// The mesh's places, ports, wiring, host ports and the wire-queue operations.
#include <gtest/gtest.h>

#include <vector>

#include "mesh/message.h"
#include "fixtures/v4_fixture.h"

namespace {

using v4test::IO;
using v4test::make_node;
using v4test::Msg;
using v4test::Rig;

// Starts at the place mesh_run_first names and follows mesh_run_after until an index that is not
// below place_count comes back. That index is the end mark, so a mesh with nothing to run gives an
// empty list.
std::vector<uint32_t> run_order(const Mesh& m) {
  std::vector<uint32_t> order;
  for (uint32_t p = mesh_run_first(&m); p < m.place_count; p = mesh_run_after(&m, p)) order.push_back(p);
  return order;
}

// While a queue is free its head field holds the link to the next free one, as pool index plus
// one, and 0 ends the list. With five queues the heads read 2, 3, 4, 5, 0.
TEST(V4Mesh, QueuePoolIsAFreeListOfOneBasedLinks) {
  Rig r(2, 5);
  EXPECT_EQ(r.mesh.free_head, 1u);
  EXPECT_EQ(r.mesh.free_count, 5u);
  for (uint32_t i = 0; i < 5; i++) EXPECT_EQ(r.pool[i].head, i + 1 < 5 ? i + 2 : 0u) << i;
  // A pool of no queues must leave free_head at 0, the same value that ends a list, even though a
  // pool pointer was passed.
  Mesh empty{};
  mesh_init(&empty, r.places.data(), 2);
  mesh_init_queues(&empty, r.pool.data(), 0);
  EXPECT_EQ(empty.free_head, 0u);
}

TEST(V4Mesh, NodesTakeTheLowestFreePlaceAndAreRunInPlaceOrder) {
  Rig r(3);
  EXPECT_EQ(r.add(), 0);
  EXPECT_EQ(r.add(), 1);
  EXPECT_EQ(r.add(), 2);
  NodeState* one = r.node(1);
  EXPECT_EQ(one->P, 0);  // the rig moved it to 0 after power-on at the multiport
  // The marker 777 is there to be found again: a refused placing must not write P.
  auto extra = make_node();
  extra->P = 777;
  EXPECT_EQ(mesh_place_node(&r.mesh, extra.get(), IO), -1);  // full: the node is left unpowered
  EXPECT_EQ(extra->P, 777);
  EXPECT_EQ(mesh_place_node(&r.mesh, nullptr, IO), -1);

  // Removing hands back the pointer of the node that stood there. A second call finds the place
  // empty and gives null, as does index 3, one past the last of the three places. The walk then
  // skips the hole and yields 0, 2.
  EXPECT_EQ(mesh_remove_node(&r.mesh, 1), one);
  EXPECT_EQ(mesh_remove_node(&r.mesh, 1), nullptr);
  EXPECT_EQ(mesh_remove_node(&r.mesh, 3), nullptr);
  EXPECT_EQ(mesh_node_at(&r.mesh, 3), nullptr);
  EXPECT_EQ(run_order(r.mesh), (std::vector<uint32_t>{0, 2}));

  // Old counts are planted here so that the checks below can tell whether placing a node clears
  // them. The hole at place 1 is now the lowest free index, so that is the place it gets.
  extra->hooks.instructions = 5;
  extra->opcode_counters[4] = 9;
  EXPECT_EQ(mesh_place_node(&r.mesh, extra.get(), IO), 1);
  EXPECT_EQ(extra->P, IO + 8);  // powered on at the multiport
  EXPECT_EQ(extra->hooks.instructions, 0u);
  EXPECT_EQ(extra->opcode_counters[4], 0u);
  EXPECT_EQ(run_order(r.mesh), (std::vector<uint32_t>{0, 1, 2}));

  // A place that lost its node hands the walk to the next place up.
  r.places[1].node = nullptr;
  EXPECT_EQ(mesh_run_after(&r.mesh, 1), 2u);
  r.places[1].node = extra.get();
}

// A wire costs two queues, one for each direction: what one end sends into is what the other end
// receives from. Of six queues four stay free.
TEST(V4Mesh, WiringSharesTwoQueuesCrosswise) {
  Rig r(3, 6);
  r.add();
  r.add();
  // The arguments are place, port, place, port: port 1 of place 0 goes to port 0 of place 1.
  ASSERT_EQ(mesh_wire(&r.mesh, 0, 1, 1, 0), 1);
  const PlacePort& a = r.places[0].ports[1];
  const PlacePort& b = r.places[1].ports[0];
  EXPECT_EQ(a.kind, PORT_WIRED);
  EXPECT_EQ(a.peer_place, 1u);
  EXPECT_EQ(a.peer_port, 0u);
  EXPECT_EQ(b.peer_place, 0u);
  EXPECT_EQ(b.peer_port, 1u);
  EXPECT_EQ(a.out_queue, &r.pool[0]);  // the first queue taken carries a's sends
  EXPECT_EQ(a.out_queue, b.in_queue);
  EXPECT_EQ(a.in_queue, b.out_queue);
  EXPECT_NE(a.in_queue, a.out_queue);
  EXPECT_EQ(r.mesh.free_count, 4u);

  // Place 2 exists but holds no node, while port 8 and place 9 are out of range. A refusal has to
  // come before any queue is taken, or the free count checked afterwards would fall below 4.
  struct {
    const char* what;
    uint32_t a, p, c, q;
  } refused[] = {
      {"to itself", 0, 2, 0, 2}, {"an empty place", 0, 2, 2, 0}, {"port 8", 0, 8, 1, 1}, {"place 9", 9, 0, 1, 1},
  };
  for (auto c : refused) EXPECT_EQ(mesh_wire(&r.mesh, c.a, c.p, c.c, c.q), 0) << c.what;
  EXPECT_EQ(r.mesh.free_count, 4u);
}

TEST(V4Mesh, RewiringCutsTheOldWireAtBothEnds) {
  Rig r(3, 6);
  r.add();
  r.add();
  r.add();
  mesh_wire(&r.mesh, 0, 1, 1, 0);
  // Clearing the flags first ensures that the ones read below were set by the second wiring and
  // not by the set-up.
  r.places[0].changed = r.places[1].changed = r.places[2].changed = 0;
  // Port 1 of place 0 is already wired, so the old wire is cut before the new one is made. The
  // count goes 6 - 2 = 4, then 4 + 2 - 2 = 4.
  ASSERT_EQ(mesh_wire(&r.mesh, 0, 1, 2, 0), 1);
  EXPECT_EQ(r.places[1].ports[0].kind, PORT_UNCONNECTED);  // the old peer lost its wire
  EXPECT_EQ(r.places[1].ports[0].in_queue, nullptr);
  EXPECT_EQ(r.places[1].changed, 1u);
  EXPECT_EQ(r.places[0].changed, 1u);
  EXPECT_EQ(r.places[0].ports[1].peer_place, 2u);
  EXPECT_EQ(r.mesh.free_count, 4u);  // the old queues went back first
}

TEST(V4Mesh, AWiringNeedsTwoQueuesCountingThePortsOwn) {
  Rig r(4, 3);
  for (int i = 0; i < 4; i++) r.add();
  ASSERT_EQ(mesh_wire(&r.mesh, 0, 0, 1, 0), 1);  // one queue left
  EXPECT_EQ(mesh_wire(&r.mesh, 2, 0, 3, 0), 0);  // two unconnected ports: no room
  // Gives the same answer as the refused wiring above, but as a question that wires nothing.
  EXPECT_EQ(mesh_queues_available(&r.mesh, 2, 0, 3, 0), 0);
  // One queue is free and the old wire of port 0 returns two, so three are at hand and two are
  // needed. One is left, and place 1 loses its connection.
  EXPECT_EQ(mesh_wire(&r.mesh, 0, 0, 3, 0), 1);  // the port's own two count
  EXPECT_EQ(r.places[1].ports[0].kind, PORT_UNCONNECTED);
  EXPECT_EQ(r.mesh.free_count, 1u);

  Rig bare(2, 0);  // no pool: wires carry no queues
  // A null pool is a different case from a pool that has run short: wiring succeeds and the port's
  // queue pointer stays null. Code that follows a wire must therefore allow for a missing queue.
  mesh_init_queues(&bare.mesh, nullptr, 0);
  bare.add();
  bare.add();
  EXPECT_EQ(mesh_wire(&bare.mesh, 0, 0, 1, 0), 1);
  EXPECT_EQ(bare.places[0].ports[0].in_queue, nullptr);
}

TEST(V4Mesh, UnwiringGivesTheQueuesBackWithTheirMessages) {
  Rig r(2, 4);
  r.add();
  r.add();
  mesh_wire(&r.mesh, 0, 3, 1, 4);
  // The message is sent from place 0 while the wire is cut from place 1 below, so either end can
  // be named to unwire both. Eight characters make 7 + 2 = 9 cells waiting in the queue.
  Msg(7, 8).put(r.places[0].ports[3].out_queue);
  EXPECT_EQ(mesh_unwire(&r.mesh, 1, 4), 1);
  EXPECT_EQ(r.places[0].ports[3].kind, PORT_UNCONNECTED);
  EXPECT_EQ(r.places[0].changed, 1u);
  EXPECT_EQ(r.places[1].changed, 1u);
  EXPECT_EQ(r.mesh.free_count, 4u);
  // A returned queue must be empty, otherwise the next wire to take it would begin with a message
  // from the old one.
  for (const WireQueue& q : r.pool) EXPECT_EQ(q.used, 0u);  // the message is lost
  EXPECT_EQ(mesh_unwire(&r.mesh, 1, 8), 0);
  EXPECT_EQ(mesh_unwire(&r.mesh, 3, 0), 0);
}

TEST(V4Mesh, RemovingANodeCutsItsPorts) {
  Rig r(2, 4);
  r.add();
  r.add();
  mesh_wire(&r.mesh, 0, 0, 1, 0);
  PortDevice dev{};
  // A plain device takes no queue from the pool. The wire's two are the ones that come back on
  // removal, which makes the count 4 again.
  mesh_attach_device(&r.mesh, 1, 2, &dev);
  // The pointer is fetched before the removal because the place no longer holds it afterwards.
  NodeState* n = r.node(1);
  EXPECT_EQ(mesh_remove_node(&r.mesh, 1), n);
  EXPECT_EQ(r.places[0].ports[0].kind, PORT_UNCONNECTED);
  EXPECT_EQ(r.places[1].ports[2].kind, PORT_UNCONNECTED);
  EXPECT_EQ(r.places[1].node, nullptr);
  EXPECT_EQ(r.mesh.free_count, 4u);
}

TEST(V4Mesh, DevicesAndHostPorts) {
  Rig r(2, 3);
  r.add();
  PortDevice dev{};
  EXPECT_EQ(mesh_attach_device(&r.mesh, 0, 0, nullptr), 0);
  EXPECT_EQ(mesh_attach_device(&r.mesh, 1, 0, &dev), 0);  // no node there
  EXPECT_EQ(mesh_attach_device(&r.mesh, 0, 0, &dev), 1);
  EXPECT_EQ(r.places[0].ports[0].kind, PORT_DEVICE);
  EXPECT_EQ(r.places[0].ports[0].in_queue, nullptr);

  // A host port has a device and also two queues, named from the node's side: the host sends into
  // in_queue and receives from out_queue. Two of the three queues go here, so a second host port
  // is refused.
  ASSERT_EQ(mesh_attach_host_port(&r.mesh, 0, 1, &dev), 1);
  const PlacePort& host = r.places[0].ports[1];
  EXPECT_EQ(host.in_queue, &r.pool[0]);
  EXPECT_EQ(host.out_queue, &r.pool[1]);
  EXPECT_EQ(mesh_attach_host_port(&r.mesh, 0, 2, &dev), 0);  // one queue left

  // Five characters need two text cells, so with the seven header cells the queue holds 9.
  Msg m(10, 5);
  EXPECT_EQ(mesh_host_send(&r.mesh, 0, 1, m.header, m.text.data()), MESH_DONE);
  EXPECT_EQ(host.in_queue->used, 9u);
  EXPECT_EQ(mesh_host_send(&r.mesh, 0, 0, m.header, m.text.data()), MESH_NO_ONE);  // a device without queues
  EXPECT_EQ(mesh_host_send(&r.mesh, 0, 8, m.header, m.text.data()), MESH_NO_ONE);

  uint64_t header[MESSAGE_HEADER_CELLS] = {};
  uint64_t text[2] = {};
  // The message sent above sits in in_queue, the other direction, so there is nothing to receive
  // yet.
  EXPECT_EQ(mesh_host_receive(&r.mesh, 0, 1, header, text, 2), MESH_NO_MESSAGE);
  m.put(host.out_queue);
  // Offset 9 lies just past the single message, where a look at the mark would find nothing.
  host.out_queue->mark = 9;  // receiving starts at the first message whatever the mark
  EXPECT_EQ(mesh_host_receive(&r.mesh, 0, 1, header, text, 2), MESH_DONE);
  EXPECT_EQ(header[MESSAGE_TO], 10u);
  EXPECT_EQ(text[1], m.text[1]);
  EXPECT_EQ(mesh_host_receive(&r.mesh, 1, 1, header, text, 2), MESH_NO_ONE);
}

// Place 1 is empty and 7 is out of range. Both calls are ignored without a result the caller could
// check.
TEST(V4Mesh, SleepAndWakeOnlyMarkPlacesThatHoldANode) {
  Rig r(2);
  r.add();
  mesh_sleep(&r.mesh, 0);
  mesh_sleep(&r.mesh, 1);
  mesh_sleep(&r.mesh, 7);
  EXPECT_EQ(r.places[0].asleep, 1u);
  EXPECT_EQ(r.places[1].asleep, 0u);
  mesh_wake(&r.mesh, 0);
  EXPECT_EQ(r.places[0].asleep, 0u);
}

TEST(V4Mesh, GrowAdoptsOnlyALargerArray) {
  Rig r(2);
  r.add();
  std::vector<Place> small(1), big(5);
  // One place is fewer than the two in use, so the call changes nothing and the mesh keeps its
  // array.
  mesh_grow(&r.mesh, small.data(), 1);
  EXPECT_EQ(r.mesh.place_count, 2u);
  // A stale flag is planted in a place beyond the old ones. Growing must clear it, while the
  // existing places, node pointers included, are carried over into the new array.
  big[4].asleep = 1;
  mesh_grow(&r.mesh, big.data(), 5);
  EXPECT_EQ(r.mesh.place_count, 5u);
  EXPECT_EQ(big[0].node, r.nodes[0].get());
  EXPECT_EQ(big[4].asleep, 0u);
  EXPECT_EQ(run_order(r.mesh), std::vector<uint32_t>{0});
}

// ---- Queue operations ----------------------------------------------------

TEST(V4Queue, PutTakesOnlyWholeMessagesThatFit) {
  WireQueue q{};
  EXPECT_EQ(Msg(1, 1025).put(&q), MESH_NOT_A_MESSAGE);
  // The cast gives the largest 64-bit value. Rounding it up with + 3 would wrap to 2 and come out
  // as no text cells, so the range test has to come before any size arithmetic.
  EXPECT_EQ(Msg(1, static_cast<uint64_t>(-1)).put(&q), MESH_NOT_A_MESSAGE);
  // Three messages of 263 cells and one of 235 fill the ring exactly.
  for (int i = 0; i < 3; i++) EXPECT_EQ(Msg(1, 1024).put(&q), MESH_DONE);
  // Three times 263 is 789, which leaves 1024 - 789 = 235 cells. A message of 236 must be refused
  // whole, with used unchanged.
  EXPECT_EQ(mesh_queue_lacks_room(&q, 236), 1);
  EXPECT_EQ(Msg(1, 913).put(&q), MESH_NO_ROOM);  // 236 cells
  EXPECT_EQ(q.used, 789u);
  EXPECT_EQ(Msg(1, 909).put(&q), MESH_DONE);  // 7 + 228 = 235: exactly the room left
  EXPECT_EQ(q.used, 1024u);
  // Four puts have succeeded and written is still 1: it is a flag, not a count.
  EXPECT_EQ(q.written, 1u);
  // Even a message without text needs its seven header cells.
  EXPECT_EQ(Msg(1, 0).put(&q), MESH_NO_ROOM);
}

TEST(V4Queue, MarkWalksTheMessagesAndLookCopiesTheHeader) {
  WireQueue q{};
  uint64_t header[MESSAGE_HEADER_CELLS];
  EXPECT_EQ(mesh_queue_look(&q, header), MESH_NO_MESSAGE);
  EXPECT_EQ(mesh_queue_next(&q), MESH_NO_MESSAGE);
  // The three messages take 8, 7 and 10 cells, so they start at offsets 0, 8 and 15. Those are the
  // values mark steps through below.
  Msg(1, 4).put(&q);
  Msg(2, 0).put(&q);
  Msg(3, 9).put(&q);
  EXPECT_EQ(mesh_queue_look(&q, header), MESH_DONE);
  EXPECT_EQ(header[MESSAGE_TO], 1u);
  EXPECT_EQ(q.looked, 1u);
  EXPECT_EQ(mesh_queue_next(&q), MESH_DONE);
  // The looked flag belongs to the message under the mark, so moving on clears it.
  EXPECT_EQ(q.looked, 0u);
  EXPECT_EQ(q.mark, 8u);
  EXPECT_EQ(mesh_queue_next(&q), MESH_DONE);
  EXPECT_EQ(q.mark, 15u);
  EXPECT_EQ(mesh_queue_next(&q), MESH_NO_MESSAGE);  // past the last one
  EXPECT_EQ(mesh_queue_look(&q, header), MESH_NO_MESSAGE);
  mesh_queue_first(&q);
  EXPECT_EQ(q.mark, 0u);
}

TEST(V4Queue, TakeNeedsRoomForTheWholeText) {
  WireQueue q{};
  Msg m(4, 10);  // 3 text cells
  m.put(&q);
  uint64_t header[MESSAGE_HEADER_CELLS] = {};
  uint64_t text[3] = {};
  // A text buffer that is too small leaves the message in the queue, so the caller can try again
  // with more room.
  EXPECT_EQ(mesh_queue_take(&q, header, text, 2), MESH_NOT_A_MESSAGE);  // one cell short
  EXPECT_EQ(q.used, 10u);
  EXPECT_EQ(mesh_queue_take(&q, header, text, 3), MESH_DONE);
  EXPECT_EQ(header[MESSAGE_LENGTH], 10u);
  EXPECT_EQ(text[2], m.text[2]);
  EXPECT_EQ(q.used, 0u);
  EXPECT_EQ(q.drained, 1u);
  EXPECT_EQ(mesh_queue_take(&q, header, text, 3), MESH_NO_MESSAGE);
}

TEST(V4Queue, DroppingTheFirstAdvancesTheHeadAndALaterOneClosesTheGap) {
  WireQueue q{};
  Msg(1, 4).put(&q);
  Msg(2, 4).put(&q);
  Msg(3, 4).put(&q);
  // Three messages of 8 cells start at 0, 8 and 16, and this puts the mark on the second. Dropping
  // it moves the third down from 16 to 8 and leaves the head alone, whereas dropping the first
  // just advances the head from 0 to 8.
  mesh_queue_next(&q);
  EXPECT_EQ(mesh_queue_drop(&q), MESH_DONE);  // the second
  EXPECT_EQ(q.mark, 8u);                       // now on the third
  EXPECT_EQ(q.ring[8], 3u);
  EXPECT_EQ(q.used, 16u);
  EXPECT_EQ(q.head, 0u);
  mesh_queue_first(&q);
  EXPECT_EQ(mesh_queue_drop(&q), MESH_DONE);  // the first
  EXPECT_EQ(q.head, 8u);
  uint64_t header[MESSAGE_HEADER_CELLS];
  mesh_queue_look(&q, header);
  EXPECT_EQ(header[MESSAGE_TO], 3u);
  EXPECT_EQ(mesh_queue_drop(&q), MESH_DONE);
  EXPECT_EQ(mesh_queue_drop(&q), MESH_NO_MESSAGE);
}

TEST(V4Queue, MessagesCrossTheRingsEnd) {
  WireQueue q{};
  for (int i = 0; i < 3; i++) Msg(1, 1024).put(&q);  // 789 cells
  // Taking all three leaves the queue empty but with its head at 789, so the next message has to
  // wrap.
  for (int i = 0; i < 3; i++) {
    uint64_t h[MESSAGE_HEADER_CELLS];
    uint64_t t[256];
    mesh_queue_take(&q, h, t, 256);
  }
  EXPECT_EQ(q.head, 789u);
  Msg big(5, 1024, 0, 7);
  EXPECT_EQ(big.put(&q), MESH_DONE);  // runs from 789 over 1023 to 27
  uint64_t h[MESSAGE_HEADER_CELLS];
  uint64_t t[256];
  EXPECT_EQ(mesh_queue_take(&q, h, t, 256), MESH_DONE);
  EXPECT_EQ(h[MESSAGE_TO], 5u);
  // The text starts at ring cell 796. Its first 228 cells reach 1023 and the other 28 lie in cells
  // 0 to 27, so a mistake at the seam shows up from index 228 on.
  for (int i = 0; i < 256; i++) EXPECT_EQ(t[i], big.text[i]) << i;
}

TEST(V4Queue, MoveCopiesWithOneLessTtlAndNeverWrapsIt) {
  struct {
    // A ttl of 0 has to stay 0, because subtracting one from an unsigned 0 would give the largest
    // value.
    uint64_t ttl, moved;
  } cases[] = {{16, 15}, {1, 0}, {0, 0}};
  for (auto c : cases) {
    WireQueue a{}, b{};
    Msg(9, 6, c.ttl).put(&a);
    EXPECT_EQ(mesh_queue_move(&a, &b), MESH_DONE);
    EXPECT_EQ(a.used, 0u);
    EXPECT_EQ(a.drained, 1u);
    EXPECT_EQ(b.used, 9u);
    EXPECT_EQ(b.written, 1u);
    EXPECT_EQ(b.ring[MESSAGE_TTL], c.moved) << c.ttl;
    EXPECT_EQ(b.ring[MESSAGE_TO], 9u);
  }
  WireQueue a{}, b{};
  Msg(9, 6, 3).put(&a);
  EXPECT_EQ(mesh_queue_move(&a, &a), MESH_NO_ROOM);  // the same queue
  for (int i = 0; i < 3; i++) Msg(1, 1024).put(&b);
  // The target now holds 789 + 228 = 1017 cells, and the waiting message needs 9.
  Msg(1, 884).put(&b);  // 228 cells: 7 left
  EXPECT_EQ(mesh_queue_move(&a, &b), MESH_NO_ROOM);
  EXPECT_EQ(a.used, 9u);  // left where it was
  // The ttl is lowered only when the move succeeds, so repeated tries against a full queue do not
  // use it up.
  EXPECT_EQ(a.ring[MESSAGE_TTL], 3u);
  WireQueue empty{};
  EXPECT_EQ(mesh_queue_move(&empty, &b), MESH_NO_MESSAGE);
}

}  // namespace
