// Mesh places, ports, wiring and the queue pool.
//
// The run list holds the places that hold a node in ascending place order;
// the tick walks it. The pool's free list and the run list use links of one
// more than an index, so 0 ends a list.
//
// Cutting a port gives its queues back to the pool, with any messages still in
// them; a wired peer that pointed back at the port becomes unconnected, and
// both places are marked changed.
#include "mesh.h"

namespace {

// Only forgets the pointers. A port that still holds pool queues must go through mesh_port_cut
// first, or those queues never return to the free list.
void clear_port(PlacePort* port) {
  port->kind = PORT_UNCONNECTED;
  port->peer_place = 0;
  port->peer_port = 0;
  port->device = nullptr;
  port->in_queue = nullptr;
  port->out_queue = nullptr;
}

// Zeroes run_next without unlinking the place, so a place still in the run list must be taken out
// first; otherwise every place after it drops out of the walk.
void clear_place(Place* place) {
  place->node = nullptr;
  place->asleep = 0;
  place->changed = 0;
  for (uint32_t k = 0; k < NODE_PORTS; k++) clear_port(&place->ports[k]);
  place->run_next = 0;
  place->linked = 0;
}

WireQueue* pool_take(Mesh* m) {
  if (!m->pool || m->free_head == 0 || m->free_head > m->pool_size) return nullptr;
  WireQueue* q = &m->pool[m->free_head - 1];
  // A free queue's head holds the link to the next free one, so it is read before the queue is
  // cleared for use.
  m->free_head = q->head;
  m->free_count--;
  mesh_queue_clear(q);
  return q;
}

// Null and pointers outside the pool are ignored, so callers pass a port's queues unchecked. A
// queue must not be given twice: the list would loop and free_count would run high.
void pool_give(Mesh* m, WireQueue* q) {
  if (!m->pool || !q || q < m->pool || q >= m->pool + m->pool_size) return;
  mesh_queue_clear(q);
  q->head = m->free_head;
  m->free_head = static_cast<uint32_t>(q - m->pool) + 1;
  m->free_count++;
}

void run_insert(Mesh* m, uint32_t place) {
  // link points at the field to rewrite, so the head needs no special case. With places 0 and 3
  // listed, inserting 2 stops at places[0].run_next (4), copies 4 into places[2].run_next and
  // stores 3 in its stead.
  uint32_t* link = &m->run_head;
  while (*link != 0 && *link - 1 < place) link = &m->places[*link - 1].run_next;
  m->places[place].run_next = *link;
  *link = place + 1;
}

void run_remove(Mesh* m, uint32_t place) {
  uint32_t* link = &m->run_head;
  while (*link != 0) {
    if (*link - 1 == place) {
      *link = m->places[place].run_next;
      m->places[place].run_next = 0;
      return;
    }
    link = &m->places[*link - 1].run_next;
  }
}

}  // namespace

void mesh_init(Mesh* m, Place* places, uint32_t count) {
  m->places = places;
  m->place_count = places ? count : 0;
  m->pool = nullptr;
  m->pool_size = 0;
  m->free_count = 0;
  m->free_head = 0;
  m->dead_port_code = 0;
  m->run_head = 0;
  for (uint32_t i = 0; i < m->place_count; i++) clear_place(&places[i]);
}

// Chains the whole pool: three queues give free_head 1 and heads 2, 3, 0. Ports that already hold
// queues are not updated, so this belongs before any wiring.
void mesh_init_queues(Mesh* m, WireQueue* queues, uint32_t count) {
  if (!queues) count = 0;
  m->pool = queues;
  m->pool_size = count;
  m->free_count = count;
  m->free_head = count ? 1 : 0;
  for (uint32_t i = 0; i < count; i++) {
    mesh_queue_clear(&queues[i]);
    queues[i].head = (i + 1 < count) ? i + 2 : 0;
  }
}

void mesh_set_dead_port_error(Mesh* m, uint64_t code) { m->dead_port_code = code; }

// Peers and run links are indexes, not pointers, so they stay valid in the copied array. A Place
// pointer taken before the call still refers to the old array.
void mesh_grow(Mesh* m, Place* places, uint32_t count) {
  if (!places || count <= m->place_count) return;
  for (uint32_t i = 0; i < m->place_count; i++) places[i] = m->places[i];
  for (uint32_t i = m->place_count; i < count; i++) clear_place(&places[i]);
  m->places = places;
  m->place_count = count;
}

int32_t mesh_place_node(Mesh* m, NodeState* node, int64_t io_base) {
  if (!node) return -1;
  for (uint32_t i = 0; i < m->place_count; i++) {
    Place* p = &m->places[i];
    if (p->node) continue;
    clear_place(p);
    p->node = node;
    // Comes after clear_place, which would wipe the run link set here.
    run_insert(m, i);
    node_power_on(node, io_base);
    // Hooks are reset on placing, so a caller that wants its own must install them after this
    // call.
    node->hooks = NodeHooks{};
    for (uint32_t k = 0; k < NODE_OPCODES; k++) node->opcode_counters[k] = 0;
    return static_cast<int32_t>(i);
  }
  return -1;
}

NodeState* mesh_node_at(const Mesh* m, uint32_t place) {
  return place < m->place_count ? m->places[place].node : nullptr;
}

NodeState* mesh_remove_node(Mesh* m, uint32_t place) {
  if (place >= m->place_count || !m->places[place].node) return nullptr;
  // Cutting comes first because clear_place would lose the queue pointers, and peers would stay
  // wired to an empty place.
  for (uint32_t k = 0; k < NODE_PORTS; k++) mesh_port_cut(m, place, k);
  NodeState* node = m->places[place].node;
  // Needs the place's run_next to join its neighbours, so it runs before clear_place zeroes it.
  run_remove(m, place);
  clear_place(&m->places[place]);
  return node;
}

int32_t mesh_port_valid(const Mesh* m, uint32_t place, uint32_t port) {
  return (place < m->place_count && port < NODE_PORTS && m->places[place].node) ? 1 : 0;
}

int32_t mesh_queues_available(const Mesh* m, uint32_t a, uint32_t p, uint32_t c, uint32_t q) {
  if (!m->pool) return 1;
  // Cutting gives the ports' own queues back first, so they count.
  WireQueue* held[4] = {};
  uint32_t n = 0;
  // Counts a queue once: the two ends of one wire name the same two queues, and only two come
  // back.
  auto note = [&](WireQueue* w) {
    if (!w) return;
    for (uint32_t i = 0; i < n; i++)
      if (held[i] == w) return;
    held[n++] = w;
  };
  if (a < m->place_count && p < NODE_PORTS) {
    note(m->places[a].ports[p].in_queue);
    note(m->places[a].ports[p].out_queue);
  }
  if (c < m->place_count && q < NODE_PORTS) {
    note(m->places[c].ports[q].in_queue);
    note(m->places[c].ports[q].out_queue);
  }
  // With no queue free, rewiring a port that holds two still passes; with one free and two
  // unconnected ports it is refused.
  return m->free_count + n >= 2 ? 1 : 0;
}

void mesh_port_cut(Mesh* m, uint32_t place, uint32_t port) {
  if (place >= m->place_count || port >= NODE_PORTS) return;
  PlacePort* pp = &m->places[place].ports[port];
  if (pp->kind == PORT_WIRED && pp->peer_place < m->place_count && pp->peer_port < NODE_PORTS) {
    PlacePort* peer = &m->places[pp->peer_place].ports[pp->peer_port];
    // The peer is touched only if it points back here. Its queue pointers are just dropped, since
    // they are this port's own two, crossed over, and are given back once below.
    if (peer->kind == PORT_WIRED && peer->peer_place == place && peer->peer_port == port) {
      peer->kind = PORT_UNCONNECTED;
      peer->device = nullptr;
      peer->in_queue = nullptr;
      peer->out_queue = nullptr;
      m->places[pp->peer_place].changed = 1;
      m->places[pp->peer_place].linked &= ~(1u << pp->peer_port);
    }
  }
  // Cutting an unconnected port leaves the mark alone, so a first wiring does not set it.
  if (pp->kind != PORT_UNCONNECTED) m->places[place].changed = 1;
  if (m->pool) {
    pool_give(m, pp->in_queue);
    if (pp->out_queue != pp->in_queue) pool_give(m, pp->out_queue);
  }
  pp->kind = PORT_UNCONNECTED;
  pp->device = nullptr;
  pp->in_queue = nullptr;
  pp->out_queue = nullptr;
  m->places[place].linked &= ~(1u << port);
}

// All refusals come before the first cut, so a refused call leaves existing wires intact. Two
// different ports of one place may be wired together.
int32_t mesh_wire(Mesh* m, uint32_t a, uint32_t p, uint32_t c, uint32_t q) {
  if (!mesh_port_valid(m, a, p) || !mesh_port_valid(m, c, q)) return 0;
  if (a == c && p == q) return 0;
  if (!mesh_queues_available(m, a, p, c, q)) return 0;
  mesh_port_cut(m, a, p);
  mesh_port_cut(m, c, q);
  PlacePort* x = &m->places[a].ports[p];
  PlacePort* y = &m->places[c].ports[q];
  x->kind = PORT_WIRED;
  x->peer_place = c;
  x->peer_port = q;
  y->kind = PORT_WIRED;
  y->peer_place = a;
  y->peer_port = p;
  m->places[a].linked |= 1u << p;
  m->places[c].linked |= 1u << q;
  if (m->pool) {
    WireQueue* first = pool_take(m);
    WireQueue* second = pool_take(m);
    // Crossed over: what one end sends is what the other receives. Both takes succeed because
    // availability was checked before the cuts.
    x->out_queue = y->in_queue = first;
    y->out_queue = x->in_queue = second;
  }
  return 1;
}

// Answers 1 even if the port was already unconnected.
int32_t mesh_unwire(Mesh* m, uint32_t place, uint32_t port) {
  if (!mesh_port_valid(m, place, port)) return 0;
  mesh_port_cut(m, place, port);
  return 1;
}

// Takes no queues, so this device exchanges single words through its handlers. The mesh keeps the
// pointer, so the device must outlive the attachment.
int32_t mesh_attach_device(Mesh* m, uint32_t place, uint32_t port, PortDevice* device) {
  if (!mesh_port_valid(m, place, port) || !device) return 0;
  mesh_port_cut(m, place, port);
  PlacePort* pp = &m->places[place].ports[port];
  pp->kind = PORT_DEVICE;
  pp->device = device;
  m->places[place].linked |= 1u << port;
  return 1;
}

int32_t mesh_attach_host_port(Mesh* m, uint32_t place, uint32_t port, PortDevice* device) {
  if (!mesh_port_valid(m, place, port) || !device) return 0;
  // place_count as the second place names no port, so only this port's own queues count as
  // returnable.
  if (!mesh_queues_available(m, place, port, m->place_count, 0)) return 0;
  mesh_port_cut(m, place, port);
  PlacePort* pp = &m->places[place].ports[port];
  pp->kind = PORT_DEVICE;
  pp->device = device;
  m->places[place].linked |= 1u << port;
  if (m->pool) {
    // Named from the node's side: the host puts into in_queue and takes from out_queue. Without a
    // pool both stay null and host calls answer MESH_NO_ONE.
    pp->in_queue = pool_take(m);
    pp->out_queue = pool_take(m);
  }
  return 1;
}

uint32_t mesh_host_send(Mesh* m, uint32_t place, uint32_t port, const uint64_t* header, const uint64_t* text) {
  if (!mesh_port_valid(m, place, port)) return MESH_NO_ONE;
  PlacePort* pp = &m->places[place].ports[port];
  if (pp->kind != PORT_DEVICE || !pp->in_queue) return MESH_NO_ONE;
  return mesh_queue_put(pp->in_queue, header, text);
}

uint32_t mesh_host_receive(Mesh* m, uint32_t place, uint32_t port, uint64_t* header, uint64_t* text,
                           uint32_t capacity) {
  if (!mesh_port_valid(m, place, port)) return MESH_NO_ONE;
  PlacePort* pp = &m->places[place].ports[port];
  if (pp->kind != PORT_DEVICE || !pp->out_queue) return MESH_NO_ONE;
  // The host reads in arrival order, so the mark goes back to the first message before each take.
  mesh_queue_first(pp->out_queue);
  return mesh_queue_take(pp->out_queue, header, text, capacity);
}

// The place stays in the run list and the tick skips it. Port words for it wait at the sender,
// because a sleeping peer is not runnable.
void mesh_sleep(Mesh* m, uint32_t place) {
  if (place < m->place_count && m->places[place].node) m->places[place].asleep = 1;
}

void mesh_wake(Mesh* m, uint32_t place) {
  if (place < m->place_count && m->places[place].node) m->places[place].asleep = 0;
}

// Scans the array because removal zeroed the place's run_next, leaving no link to follow.
uint32_t mesh_run_after_lost(const Mesh* m, uint32_t place) {
  // The place lost its node during the pass: go on with the next one up.
  for (uint32_t i = place + 1; i < m->place_count; i++)
    if (m->places[i].node) return i;
  return m->place_count;
}

// Works from the port kinds alone, independent of the kept mask: a device on port 0 and a wire on
// port 2 give 5.
uint32_t mesh_linked_ports(const Place* place) {
  uint32_t bits = 0;
  for (uint32_t k = 0; k < NODE_PORTS; k++)
    if (place->ports[k].kind != PORT_UNCONNECTED) bits |= 1u << k;
  return bits;
}
