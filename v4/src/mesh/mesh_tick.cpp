// One tick of the mesh: every runnable node takes one step, then the fabric
// answers wire operations, completes port writes and reads, and wakes nodes
// blocked on a port nobody is on.
//
// The passes, in order, each over the runnable places in run order (1 and 2
// share a walk, and 4 to 9 are skipped in a tick where no node asks them
// anything):
//   1 publish (WIRE-HAVE)     4 acknowledge (WIRE-HAVE)   7 port writes
//   2 ready bits               5 immediate wire ops        8 port reads
//   3 step                     6 sleeps                    9 dead ports
// A word written in pass 3 reaches its reader in pass 7 and is loaded in the
// reader's next step; a wire operation asked in pass 3 is answered in the same
// tick. A device handler called in pass 7 may place or remove nodes; the walk
// then goes on with the next place that holds a node.
#include "mesh.h"

namespace {

constexpr int64_t RAM_END = NODE_RAM_WORDS;

// A pass visits every runnable place, in run order.
template <typename F>
void each_runnable(Mesh* m, F visit) {
  for (uint32_t p = mesh_run_first(m); p < m->place_count; p = mesh_run_after(m, p)) {
    Place* place = &m->places[p];
    if (place->node && !place->asleep) visit(p, place->node);
  }
}

// Visits the ports in use of a place in port order; the others have no peer,
// device or queue.
template <typename F>
void each_linked_port(const Place* place, F visit) {
  for (uint32_t bits = place->linked; bits != 0; bits &= bits - 1) visit(static_cast<uint32_t>(__builtin_ctz(bits)));
}

// The node at a wired port's other end, when that end is runnable.
NodeState* runnable_peer(const Mesh* m, const PlacePort* port) {
  if (port->kind != PORT_WIRED || port->peer_port >= NODE_PORTS || !mesh_runnable(m, port->peer_place))
    return nullptr;
  return m->places[port->peer_place].node;
}

bool waits_for_word_on(const NodeState* n, uint32_t port) {
  return n->port_read_pending && !n->delivered &&
         (n->port_read_port == static_cast<int32_t>(port) || n->port_read_port == static_cast<int32_t>(NODE_IO_MULTIPORT));
}

// Copies n cells between node RAM and a cell buffer (ranges already checked).
void ram_to_cells(const NodeState* node, int64_t a, uint64_t* out, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) out[i] = static_cast<uint64_t>(node->ram[a + i]);
}

void cells_to_ram(NodeState* node, int64_t a, const uint64_t* in, uint32_t n) {
  for (uint32_t i = 0; i < n; i++) node->ram[a + i] = static_cast<int64_t>(in[i]);
}

uint64_t wire_look(WireQueue* in, NodeState* node) {
  if (!in) return MESH_NO_ONE;
  if (in->mark >= in->used) return MESH_NO_MESSAGE;
  if (!mesh_free_ram_range(node, node->wire_a, MESSAGE_HEADER_CELLS)) return MESH_NOT_A_MESSAGE;
  uint64_t header[MESSAGE_HEADER_CELLS];
  uint32_t r = mesh_queue_look(in, header);
  if (r == MESH_DONE) cells_to_ram(node, node->wire_a, header, MESSAGE_HEADER_CELLS);
  return r;
}

uint64_t wire_take(WireQueue* in, NodeState* node) {
  if (!in) return MESH_NO_ONE;
  if (in->mark >= in->used || !in->looked) return MESH_NO_MESSAGE;
  uint32_t n = mesh_queue_marked_cells(in);
  if (n == 0) return MESH_NOT_A_MESSAGE;
  uint32_t text = n - MESSAGE_HEADER_CELLS;
  if (!mesh_free_ram_range(node, node->wire_a, MESSAGE_HEADER_CELLS) || !mesh_free_ram_range(node, node->wire_b, text))
    return MESH_NOT_A_MESSAGE;
  uint64_t header[MESSAGE_HEADER_CELLS];
  uint64_t body[MESSAGE_CELLS_MAX];
  uint32_t r = mesh_queue_take(in, header, body, text);
  if (r != MESH_DONE) return r;
  cells_to_ram(node, node->wire_a, header, MESSAGE_HEADER_CELLS);
  cells_to_ram(node, node->wire_b, body, text);
  return MESH_DONE;
}

uint64_t wire_move(Mesh* m, uint32_t place, WireQueue* in, NodeState* node) {
  if (!in) return MESH_NO_ONE;
  int64_t port = node->wire_a;
  if (port < 0 || port >= static_cast<int64_t>(NODE_PORTS)) return MESH_NO_ONE;
  WireQueue* to = m->places[place].ports[port].out_queue;
  if (!to) return MESH_NO_ONE;
  if (in->mark >= in->used || !in->looked) return MESH_NO_MESSAGE;
  return mesh_queue_move(in, to);
}

uint64_t wire_put(WireQueue* out, NodeState* node) {
  if (!out) return MESH_NO_ONE;
  int64_t a = node->wire_a;
  if (!mesh_free_ram_range(node, a, MESSAGE_HEADER_CELLS)) return MESH_NOT_A_MESSAGE;
  uint32_t n = mesh_message_cells(static_cast<uint64_t>(node->ram[a + MESSAGE_LENGTH]));
  if (n == 0 || !mesh_free_ram_range(node, node->wire_b, n - MESSAGE_HEADER_CELLS)) return MESH_NOT_A_MESSAGE;
  uint64_t header[MESSAGE_HEADER_CELLS];
  uint64_t body[MESSAGE_CELLS_MAX];
  ram_to_cells(node, a, header, MESSAGE_HEADER_CELLS);
  ram_to_cells(node, node->wire_b, body, n - MESSAGE_HEADER_CELLS);
  return mesh_queue_put(out, header, body);
}

void clear_out_drained(Place* place) {
  for (uint32_t k = 0; k < NODE_PORTS; k++)
    if (place->ports[k].out_queue) place->ports[k].out_queue->drained = 0;
}

// The ready bits of a place that holds a node (see mesh_ready_bits).
void ready_bits(Mesh* m, const Place* pl) {
  uint32_t in = 0, out = 0;
  each_linked_port(pl, [&](uint32_t k) {
    const PlacePort* port = &pl->ports[k];
    out |= 1u << (8 + k);
    if (port->kind == PORT_DEVICE) {
      if (port->device && port->device->write) out |= 1u << k;
      return;
    }
    const NodeState* peer = runnable_peer(m, port);
    if (!peer) return;
    if (peer->port_write_pending && peer->port_write_port == port->peer_port) in |= 1u << k;
    if (waits_for_word_on(peer, port->peer_port)) out |= 1u << k;
  });
  node_set_ready_bits(pl->node, in, out);
}

}  // namespace

uint64_t mesh_wire_look(WireQueue* in, NodeState* node) { return wire_look(in, node); }
uint64_t mesh_wire_take(WireQueue* in, NodeState* node) { return wire_take(in, node); }
uint64_t mesh_wire_put(WireQueue* out, NodeState* node) { return wire_put(out, node); }

int32_t mesh_runnable(const Mesh* m, uint32_t place) {
  return (place < m->place_count && m->places[place].node && !m->places[place].asleep) ? 1 : 0;
}

int32_t mesh_place_written(const Mesh* m, uint32_t place) {
  if (place >= m->place_count) return 0;
  for (uint32_t k = 0; k < NODE_PORTS; k++) {
    const WireQueue* q = m->places[place].ports[k].in_queue;
    if (q && q->written) return 1;
  }
  return 0;
}

int32_t mesh_place_drained(const Mesh* m, uint32_t place) {
  if (place >= m->place_count) return 0;
  for (uint32_t k = 0; k < NODE_PORTS; k++) {
    const WireQueue* q = m->places[place].ports[k].out_queue;
    if (q && q->drained) return 1;
  }
  return 0;
}

int32_t mesh_free_ram_range(const NodeState* node, int64_t a, int64_t n) {
  if (n == 0) return 1;
  if (n < 0 || n > RAM_END || a < 0 || a > RAM_END - n) return 0;
  if (node->io_base >= 0) {
    int64_t io = node->io_base;
    if (a < io + static_cast<int64_t>(NODE_IO_SIZE) && io < a + n) return 0;
  }
  return 1;
}

void mesh_ready_bits(Mesh* m, uint32_t place) {
  if (place < m->place_count && m->places[place].node) ready_bits(m, &m->places[place]);
}

int32_t mesh_wire_op(Mesh* m, uint32_t place, uint64_t* answer) {
  if (place >= m->place_count || !m->places[place].node) return 0;
  Place* pl = &m->places[place];
  NodeState* node = pl->node;
  WireQueue* in = node->wire < NODE_PORTS ? pl->ports[node->wire].in_queue : nullptr;
  WireQueue* out = node->wire < NODE_PORTS ? pl->ports[node->wire].out_queue : nullptr;
  int64_t a = node->wire_a;
  switch (node->wire_do) {
    case WIRE_LOOK: *answer = wire_look(in, node); return 1;
    case WIRE_TAKE: *answer = wire_take(in, node); return 1;
    case WIRE_MOVE: *answer = wire_move(m, place, in, node); return 1;
    case WIRE_DROP:
      if (!in) *answer = MESH_NO_ONE;
      else if (!in->looked || in->mark >= in->used) *answer = MESH_NO_MESSAGE;
      else *answer = mesh_queue_drop(in);
      return 1;
    case WIRE_PUT: *answer = wire_put(out, node); return 1;
    case WIRE_FIRST:
      if (in) mesh_queue_first(in);
      *answer = in ? MESH_DONE : MESH_NO_ONE;
      return 1;
    case WIRE_NEXT: *answer = in ? mesh_queue_next(in) : MESH_NO_ONE; return 1;
    case WIRE_SLEEP:
      if (!mesh_place_written(m, place)) return 0;
      *answer = MESH_DONE;
      return 1;
    case WIRE_SLEEP_FOR_ROOM:
      if (!out) *answer = MESH_NO_ONE;
      else if (a < 0 || a > static_cast<int64_t>(WIRE_QUEUE_CELLS)) *answer = MESH_NO_ROOM;
      else if (!mesh_queue_lacks_room(out, static_cast<uint64_t>(a))) *answer = MESH_DONE;
      else if (mesh_place_written(m, place) || mesh_place_drained(m, place) || pl->changed) {
        pl->changed = 0;
        clear_out_drained(pl);
        *answer = MESH_NO_ROOM;
      } else {
        return 0;
      }
      return 1;
    case WIRE_ROOM:
      if (!out) *answer = MESH_NO_ONE;
      else if (a < 0) *answer = MESH_NOT_A_MESSAGE;
      else if (a > static_cast<int64_t>(WIRE_QUEUE_CELLS) || mesh_queue_lacks_room(out, static_cast<uint64_t>(a)))
        *answer = MESH_NO_ROOM;
      else *answer = MESH_DONE;
      return 1;
    default: *answer = MESH_NOT_A_MESSAGE; return 1;
  }
}

int32_t mesh_port_dead(const Mesh* m, const PlacePort* port) {
  if (port->kind == PORT_DEVICE) return (!port->device || !port->device->write) ? 1 : 0;
  if (port->kind == PORT_WIRED) {
    if (port->peer_place >= m->place_count) return 0;
    const NodeState* peer = m->places[port->peer_place].node;
    // A node that works by whole messages never reads a port word.
    return (peer && peer->wire_ops_used) ? 1 : 0;
  }
  return 0;
}

int32_t mesh_port_write(Mesh* m, uint32_t place) {
  if (place >= m->place_count || !m->places[place].node) return 0;
  NodeState* node = m->places[place].node;
  if (!node->port_write_pending || node->port_write_port >= NODE_PORTS) return 0;
  const PlacePort* port = &m->places[place].ports[node->port_write_port];
  uint64_t word = static_cast<uint64_t>(node->port_write_value);
  if (port->kind == PORT_DEVICE) {
    PortDevice* dev = port->device;
    if (!dev || !dev->write || !dev->write(dev->device, word)) return 0;
    // The handler may have changed the mesh; the writer is only touched
    // while it still holds its place.
    if (m->places[place].node == node) node_clear_port_write(node);
    return 1;
  }
  NodeState* peer = runnable_peer(m, port);
  if (!peer || !waits_for_word_on(peer, port->peer_port)) return 0;
  node_deliver(peer, port->peer_port, word);
  node_clear_port_write(node);
  return 1;
}

int32_t mesh_port_read(Mesh* m, uint32_t place) {
  if (place >= m->place_count || !m->places[place].node) return 0;
  NodeState* node = m->places[place].node;
  if (!node->port_read_pending || node->delivered) return 0;
  uint32_t first = 0, last = NODE_PORTS - 1;
  if (node->port_read_port >= 0 && node->port_read_port < static_cast<int32_t>(NODE_PORTS))
    first = last = static_cast<uint32_t>(node->port_read_port);
  for (uint32_t k = first; k <= last; k++) {
    const PlacePort* port = &m->places[place].ports[k];
    if (port->kind != PORT_DEVICE || !port->device || !port->device->read) continue;
    uint64_t word = 0;
    if (!port->device->read(port->device->device, &word)) continue;
    if (m->places[place].node == node) node_deliver(node, k, word);
    return 1;
  }
  return 0;
}

namespace {

bool asks_later_passes(const NodeState* n) {
  return n->wire_have_read || n->wire_op_pending || n->port_write_pending || (n->port_read_pending && !n->delivered);
}

// Passes 1 and 2 for one place, in one visit of its ports: the first writes
// only (WIRE-HAVE) from the queues, the second only the ready bits (as
// ready_bits makes them) from the ports and the peers' waits, which neither
// reads (WIRE-HAVE).
[[gnu::always_inline]] inline void publish(Mesh* m, uint32_t p, NodeState* n) {
  const Place* pl = &m->places[p];
  const bool ready =
      !n->stopped && !n->port_write_pending && !n->wire_op_pending && (!n->port_read_pending || n->delivered);
  uint32_t have = 0, in = 0, out = 0;
  for (uint32_t bits = pl->linked; bits != 0; bits &= bits - 1) {
    const uint32_t k = static_cast<uint32_t>(__builtin_ctz(bits));
    const PlacePort* port = &pl->ports[k];
    if (const WireQueue* q = port->in_queue; q && q->used > 0) have |= 1u << k;
    if (!ready) continue;
    out |= 1u << (8 + k);
    if (port->kind == PORT_DEVICE) {
      if (port->device && port->device->write) out |= 1u << k;
      continue;
    }
    const NodeState* peer = runnable_peer(m, port);
    if (!peer) continue;
    if (peer->port_write_pending && peer->port_write_port == port->peer_port) in |= 1u << k;
    if (waits_for_word_on(peer, port->peer_port)) out |= 1u << k;
  }
  node_set_wire_have(n, have);
  if (ready) node_set_ready_bits(n, in, out);
}

}  // namespace

uint32_t mesh_tick(Mesh* m) {
  uint32_t work = 0;
  bool asked = false;

  // One place in the run list (a lone node computing, the usual case between
  // messages): its passes 1 to 3 without the walks. A step whose hook placed
  // a node further on leaves the rest of the step pass to the walk.
  uint32_t first = mesh_run_first(m);
  Place* lone = first < m->place_count ? &m->places[first] : nullptr;
  if (lone && lone->node && lone->run_next == 0) {
    NodeState* n = lone->node;
    if (lone->asleep) return 0;  // nothing runnable: no pass has work
    publish(m, first, n);
    work = node_step(n, &n->hooks, n->opcode_counters);
    if (m->run_head == first + 1 && lone->node == n && lone->run_next == 0 && !lone->asleep) {
      if (!asks_later_passes(n)) return work;
      asked = true;
    } else {
      for (uint32_t p = mesh_run_after(m, first); p < m->place_count; p = mesh_run_after(m, p)) {
        Place* place = &m->places[p];
        if (place->node && !place->asleep) work += node_step(place->node, &place->node->hooks, place->node->opcode_counters);
      }
    }
  } else {
    // Passes 1 and 2 in one walk: neither sees the other's work, and the
    // order of places holds.
    each_runnable(m, [&](uint32_t p, NodeState* n) { publish(m, p, n); });
    each_runnable(m, [&](uint32_t, NodeState* n) { work += node_step(n, &n->hooks, n->opcode_counters); });
  }

  // Passes 4 to 9 act only on a node that read (WIRE-HAVE), asked a wire
  // operation, or waits on a port write or read; when no node does, they
  // would find nothing to do.
  if (!asked) each_runnable(m, [&](uint32_t, NodeState* n) { asked = asked || asks_later_passes(n); });
  if (!asked) return work;

  // A sleep asked after the acknowledgement wakes only on what is written later.
  each_runnable(m, [&](uint32_t p, NodeState* n) {
    if (!n->wire_have_read) return;
    const Place* pl = &m->places[p];
    each_linked_port(pl, [&](uint32_t k) {
      if (WireQueue* q = pl->ports[k].in_queue) q->written = 0;
    });
    n->wire_have_read = 0;
  });

  each_runnable(m, [&](uint32_t p, NodeState* n) {
    if (!n->wire_op_pending || n->wire_do == WIRE_SLEEP || n->wire_do == WIRE_SLEEP_FOR_ROOM) return;
    uint64_t answer = 0;
    if (mesh_wire_op(m, p, &answer)) {
      node_answer_wire_op(n, answer);
      work++;
    }
  });

  each_runnable(m, [&](uint32_t p, NodeState* n) {
    if (!n->wire_op_pending) return;
    uint64_t answer = 0;
    if (mesh_wire_op(m, p, &answer)) {
      node_answer_wire_op(n, answer);
      work++;
    }
  });

  each_runnable(m, [&](uint32_t p, NodeState* n) {
    if (n->port_write_pending) work += static_cast<uint32_t>(mesh_port_write(m, p));
  });

  each_runnable(m, [&](uint32_t p, NodeState* n) {
    if (n->port_read_pending && !n->delivered) work += static_cast<uint32_t>(mesh_port_read(m, p));
  });

  if (m->dead_port_code != 0) {
    each_runnable(m, [&](uint32_t p, NodeState* n) {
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
