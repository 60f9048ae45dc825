// The mesh: a fixed array of places, each able to hold one node with eight
// ports, and the wire queues that connect them.
//
// A port is unconnected, wired to a port of another node, or attached to a
// device (PortDevice: the kernel on port 0, the host console on Hera's port
// 1). A wire carries whole messages, one WireQueue in each direction, taken
// from a fixed pool. mesh_tick moves every runnable node one step and then
// does what the nodes asked of the fabric.
//
// Callers: mesh_init and mesh_init_queues over arrays they own, then
// mesh_place_node, mesh_wire, mesh_attach_device / mesh_attach_host_port;
// mesh_tick in the pump; mesh_host_send / mesh_host_receive from the host.
//
// Rules that hold:
// - Nothing here allocates or logs; every array is handed over at set-up.
// - Every operation answers bad arguments with its refusal value (0, 2 or
//   none) and touches nothing.
// - Queue and wire-operation answers: 0 done, 1 no room, 2 no one on that
//   port, 3 no such message, 4 not a message.
// - Runnable: the place is below the count, holds a node and is not asleep.
#pragma once

#include "node.h"

// A device on a port. The mesh calls write(device, word) with each word the
// node stores into the port (non-zero: taken) and read(device, word out) when
// the node reads it (1 with a word, 0 when there is none); either may be null.
struct PortDevice {
  int32_t (*write)(PortDevice* device, uint64_t word);
  int32_t (*read)(PortDevice* device, uint64_t* word);
  PortDevice* device;  // handed back to the handlers
};

constexpr uint32_t WIRE_QUEUE_CELLS = 1024;

struct WireQueue {
  uint64_t ring[WIRE_QUEUE_CELLS];  // the messages' cells, back to back
  uint32_t head;     // first cell of the first message; in the free list: next free + 1
  uint32_t used;     // cells held
  uint32_t mark;     // offset from the head of the marked message
  uint32_t written;  // a message was put since the reader acknowledged
  uint32_t drained;  // a message was removed: room appeared
  uint32_t looked;   // the marked message was looked at since the mark moved
};

enum PortKind : uint32_t {
  PORT_UNCONNECTED = 0,
  PORT_WIRED = 1,
  PORT_DEVICE = 2,
};

struct PlacePort {
  uint32_t kind;
  uint32_t peer_place;
  uint32_t peer_port;
  PortDevice* device;    // kind 2
  WireQueue* in_queue;   // what the node receives
  WireQueue* out_queue;  // what the node sends
};

struct Place {
  NodeState* node;  // null when free
  uint32_t asleep;
  uint32_t changed;  // a port was cut or rewired; read and cleared by wire op 9
  PlacePort ports[NODE_PORTS];
  uint32_t run_next;  // next place of the run list + 1; 0 at its end
  // Bit k set while port k is wired or has a device (only those ports have
  // queues); kept by mesh.cpp whenever a port changes, so the tick's passes
  // visit only the ports in use.
  uint32_t linked;
};

struct Mesh {
  Place* places;  // not owned
  uint32_t place_count;
  WireQueue* pool;  // not owned; null: wires carry no queues
  uint32_t pool_size;
  uint32_t free_count;
  uint32_t free_head;  // first free queue + 1; 0 when none
  uint64_t dead_port_code;  // stored into a node blocked on a dead port; 0: no check
  uint32_t run_head;  // first place of the run list + 1; 0 when empty
};

enum MeshAnswer : uint32_t {
  MESH_DONE = 0,
  MESH_NO_ROOM = 1,
  MESH_NO_ONE = 2,
  MESH_NO_MESSAGE = 3,
  MESH_NOT_A_MESSAGE = 4,
};

// The operations a node asks by a store into (WIRE-DO).
enum WireOp : uint32_t {
  WIRE_LOOK = 1,
  WIRE_TAKE = 2,
  WIRE_MOVE = 3,
  WIRE_DROP = 4,
  WIRE_PUT = 5,
  WIRE_FIRST = 6,
  WIRE_NEXT = 7,
  WIRE_SLEEP = 8,
  WIRE_SLEEP_FOR_ROOM = 9,
  WIRE_ROOM = 10,
};

// A message: 7 header cells and its text, four characters to a cell.
constexpr uint32_t MESSAGE_HEADER_CELLS = 7;
constexpr uint32_t MESSAGE_TEXT_MAX = 1024;
constexpr uint32_t MESSAGE_CELLS_MAX = 263;
constexpr uint32_t MESSAGE_TO = 0;
constexpr uint32_t MESSAGE_FROM = 1;
constexpr uint32_t MESSAGE_TYPE = 2;
constexpr uint32_t MESSAGE_TTL = 3;
constexpr uint32_t MESSAGE_ACL = 4;
constexpr uint32_t MESSAGE_SEQUENCE = 5;
constexpr uint32_t MESSAGE_LENGTH = 6;
// 7 + (length + 3) / 4 for a length of 0 to 1024, else 0: not a message.
uint32_t mesh_message_cells(uint64_t length);

// ---- Places, ports and wires (mesh.cpp) --------------------------------
void mesh_init(Mesh* mesh, Place* places, uint32_t count);
void mesh_init_queues(Mesh* mesh, WireQueue* queues, uint32_t count);
void mesh_set_dead_port_error(Mesh* mesh, uint64_t code);
// Adopts a larger place array (the current places are copied into it); a
// smaller one is ignored.
void mesh_grow(Mesh* mesh, Place* places, uint32_t count);
// The place taken, or -1 when no place is free or node is null.
int32_t mesh_place_node(Mesh* mesh, NodeState* node, int64_t io_base);
NodeState* mesh_node_at(const Mesh* mesh, uint32_t place);
// The node taken out (the caller owns it from then on), or null.
NodeState* mesh_remove_node(Mesh* mesh, uint32_t place);
int32_t mesh_port_valid(const Mesh* mesh, uint32_t place, uint32_t port);
int32_t mesh_wire(Mesh* mesh, uint32_t place_a, uint32_t port_p, uint32_t place_c, uint32_t port_q);
int32_t mesh_unwire(Mesh* mesh, uint32_t place, uint32_t port);
int32_t mesh_attach_device(Mesh* mesh, uint32_t place, uint32_t port, PortDevice* device);
int32_t mesh_attach_host_port(Mesh* mesh, uint32_t place, uint32_t port, PortDevice* device);
uint32_t mesh_host_send(Mesh* mesh, uint32_t place, uint32_t port, const uint64_t* header, const uint64_t* text);
uint32_t mesh_host_receive(Mesh* mesh, uint32_t place, uint32_t port, uint64_t* header, uint64_t* text,
                           uint32_t capacity);
void mesh_sleep(Mesh* mesh, uint32_t place);
void mesh_wake(Mesh* mesh, uint32_t place);
// Whether a wiring of (a, p) and (c, q) can have its two queues; c at or
// above the count names no second port.
int32_t mesh_queues_available(const Mesh* mesh, uint32_t place_a, uint32_t port_p, uint32_t place_c,
                              uint32_t port_q);
void mesh_port_cut(Mesh* mesh, uint32_t place, uint32_t port);
// Run order: the first place of the run list, and the place after a (the next
// higher place that holds a node when a lost its node); count at the end.
// Inline: every pass of the tick walks the run list.
inline uint32_t mesh_run_first(const Mesh* m) { return m->run_head ? m->run_head - 1 : m->place_count; }
uint32_t mesh_run_after_lost(const Mesh* mesh, uint32_t place);
inline uint32_t mesh_run_after(const Mesh* m, uint32_t place) {
  if (place >= m->place_count) return m->place_count;
  const Place* p = &m->places[place];
  if (!p->node) return mesh_run_after_lost(m, place);
  return p->run_next ? p->run_next - 1 : m->place_count;
}
// The ports in use of a place, recomputed from their kinds (see Place::linked).
uint32_t mesh_linked_ports(const Place* place);

// ---- Queue operations (wire_queue.cpp) ---------------------------------
uint32_t mesh_queue_put(WireQueue* q, const uint64_t* header, const uint64_t* text);
void mesh_queue_first(WireQueue* q);
uint32_t mesh_queue_next(WireQueue* q);
uint32_t mesh_queue_look(WireQueue* q, uint64_t* header);
uint32_t mesh_queue_take(WireQueue* q, uint64_t* header, uint64_t* text, uint32_t capacity);
uint32_t mesh_queue_drop(WireQueue* q);
uint32_t mesh_queue_move(WireQueue* from, WireQueue* to);
// True when the queue has no room for n cells.
int32_t mesh_queue_lacks_room(const WireQueue* q, uint64_t n);
// The cells of the message at the mark, or 0 when there is none.
uint32_t mesh_queue_marked_cells(const WireQueue* q);
void mesh_queue_clear(WireQueue* q);

// ---- Tick and wire operations (mesh_tick.cpp) --------------------------
// The work done: opcodes executed, wire operations answered, port words moved
// and dead-port wake-ups; 0 when nothing in the mesh can move.
uint32_t mesh_tick(Mesh* mesh);
void mesh_ready_bits(Mesh* mesh, uint32_t place);
// 1 when the pending operation was answered, 0 while it stays pending.
int32_t mesh_wire_op(Mesh* mesh, uint32_t place, uint64_t* answer);
int32_t mesh_port_write(Mesh* mesh, uint32_t place);
int32_t mesh_port_read(Mesh* mesh, uint32_t place);
int32_t mesh_port_dead(const Mesh* mesh, const PlacePort* port);
int32_t mesh_runnable(const Mesh* mesh, uint32_t place);
// Look, take and put between a queue (null: no one on the port) and the
// node's RAM at (WIRE-A) and (WIRE-B): the wire operations' answers. Shared
// with the single-node fabric of the ROM boot.
uint64_t mesh_wire_look(WireQueue* in, NodeState* node);
uint64_t mesh_wire_take(WireQueue* in, NodeState* node);
uint64_t mesh_wire_put(WireQueue* out, NodeState* node);

// Inline: the console line looks at Hera's host out-queue every tick.
inline WireQueue* mesh_in_queue(const Mesh* m, uint32_t place, uint32_t port) {
  return (place < m->place_count && port < NODE_PORTS) ? m->places[place].ports[port].in_queue : nullptr;
}
inline WireQueue* mesh_out_queue(const Mesh* m, uint32_t place, uint32_t port) {
  return (place < m->place_count && port < NODE_PORTS) ? m->places[place].ports[port].out_queue : nullptr;
}
int32_t mesh_place_written(const Mesh* mesh, uint32_t place);
int32_t mesh_place_drained(const Mesh* mesh, uint32_t place);
// n cells from a: n = 0, or inside RAM with no cell in the I/O block.
int32_t mesh_free_ram_range(const NodeState* node, int64_t a, int64_t n);
