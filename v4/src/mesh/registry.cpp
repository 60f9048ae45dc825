// The node registry, the fabric requests -6..-18 and the GONE notices.
//
// A request first checks the caller's stack: too few inputs, or no room for
// the outputs, refuses it before anything is popped. Then it pops its inputs
// (top first), checks the caller's rights and acts; a refusal after the pops
// leaves them popped.
#include "registry.h"
#include "message.h"

namespace {

// Stands for a number that names nothing; fabric_number folds negative values and those from
// 0xFFFFFFFF up into it.
constexpr uint32_t NO_NUMBER = ~0u;

struct RequestShape {
  uint8_t inputs;
  uint8_t outputs;
};

// Indexed by -6 - request.
constexpr RequestShape SHAPES[] = {
    {0, 1},  // -6  NODE-ME       ( -- place )
    {1, 1},  // -7  NODE-BORN     ( id -- place )
    {4, 1},  // -8  NODE-WIRE     ( place1 port1 place2 port2 -- flag )
    {2, 0},  // -9  NODE-UNWIRE   ( place port -- )
    {1, 0},  // -10 NODE-SLEEP    ( id -- )
    {1, 0},  // -11 NODE-WAKE     ( id -- )
    {1, 0},  // -12 NODE-KILL     ( id -- )
    {2, 0},  // -13 NODE-PARITY   ( place id -- )
    {2, 1},  // -14 CAPSULE-OPEN  ( baddr u -- flag )
    {0, 2},  // -15 CAPSULE-CELL  ( -- cell -1 ) or ( -- 0 0 )
    {1, 1},  // -16 CAPSULE-LINE  ( baddr -- len )
    {2, 1},  // -17 NODE-CHILD    ( id n -- child )
    {1, 1},  // -18 NODE-PLACE    ( id -- place )
};

// A place or port number from a node: negative or too large names none.
uint32_t fabric_number(int64_t v) { return (v < 0 || v >= static_cast<int64_t>(NO_NUMBER)) ? NO_NUMBER : static_cast<uint32_t>(v); }

// The error goes in through node_store, not by writing RAM, so that the register's effect takes
// place. A node without an error register (NODE_NONE) gets no store and the refusal is silent.
void refuse(NodeState* node) {
  if (node->error_addr != NODE_NONE) node_store(node, node->error_addr, REQ_REFUSED_ERROR);
}

// Comparing n with the space left after baddr avoids a sum that could overflow. With baddr
// 0x1FFFE, n = 2 passes and n = 3 fails; n = 0 fails too, so callers treat empty ranges
// themselves.
bool byte_range_ok(int64_t baddr, int64_t n) {
  return n >= 1 && baddr >= 0 && baddr < NODE_BYTE_ADDR_END && n <= NODE_BYTE_ADDR_END - baddr;
}

// Byte 0 is the lowest byte of a cell: baddr 6 is cell 1, shifted right by 16. The caller must
// have checked the range, since a negative baddr would give a negative shift.
uint8_t read_byte(NodeState* node, int64_t baddr) {
  return static_cast<uint8_t>(static_cast<uint64_t>(node_load(node, static_cast<uint64_t>(baddr / 4))) >>
                              (8 * (baddr % 4)));
}

// Replaces one byte by loading the cell, masking and storing it back. Only bits 0..31 are
// reachable as bytes, so the upper half of the 64-bit cell is kept.
void write_byte(NodeState* node, int64_t baddr, uint8_t b) {
  uint64_t addr = static_cast<uint64_t>(baddr / 4);
  uint32_t shift = static_cast<uint32_t>(8 * (baddr % 4));
  uint64_t cell = static_cast<uint64_t>(node_load(node, addr));
  cell = (cell & ~(0xFFull << shift)) | (static_cast<uint64_t>(b) << shift);
  node_store(node, addr, static_cast<int64_t>(cell));
}

// The kill of one entry's node, by the owner caller_id.
void kill(Registry* r, RegistryEntry* victim, int64_t caller_id) {
  // Place and id are copied first because victim points into the table and is cleared before they
  // are last used.
  uint32_t place = victim->place;
  int64_t id = victim->id;
  NodeState* node = mesh_remove_node(r->mesh, place);
  *victim = RegistryEntry{};
  // The owner adopts the orphans.
  for (uint32_t i = 0; i < r->count; i++)
    if (r->entries[i].id != 0 && r->entries[i].parent == static_cast<uint64_t>(id))
      r->entries[i].parent = static_cast<uint64_t>(caller_id);
  if (node && r->death) r->death(r->user, place, node);
  // Comes after the clearing and the adoption: the victim is no longer told, and its orphans are
  // looked up under their new parent, so they get the notice only if wired to the owner.
  mesh_tell_gone(r, id);
}

}  // namespace

void mesh_registry_init(Registry* r, Mesh* mesh, RegistryEntry* entries, uint32_t count, uint32_t owner_place) {
  *r = Registry{};
  r->mesh = mesh;
  r->entries = entries;
  // Without a table the count is 0, so every search finds nothing and every add fails.
  r->count = entries ? count : 0;
  r->owner_place = owner_place;
  for (uint32_t i = 0; i < r->count; i++) entries[i] = RegistryEntry{};
}

// Takes the first free entry. The id must be positive because 0 marks an entry as free, and it
// must be new because lookups stop at the first match.
int32_t mesh_registry_add(Registry* r, int64_t id, uint32_t place, uint64_t parent) {
  if (id <= 0 || mesh_registry_find(r, id)) return 0;
  for (uint32_t i = 0; i < r->count; i++) {
    if (r->entries[i].id != 0) continue;
    r->entries[i] = RegistryEntry{id, parent, place};
    return 1;
  }
  return 0;
}

RegistryEntry* mesh_registry_find(const Registry* r, int64_t id) {
  // Without this test a search for id 0 would return a free entry.
  if (id <= 0) return nullptr;
  for (uint32_t i = 0; i < r->count; i++)
    if (r->entries[i].id == id) return &r->entries[i];
  return nullptr;
}

// The id test matters for place 0: a cleared entry also has place 0 and would otherwise be found
// there.
RegistryEntry* mesh_registry_at_place(const Registry* r, uint32_t place) {
  for (uint32_t i = 0; i < r->count; i++)
    if (r->entries[i].id != 0 && r->entries[i].place == place) return &r->entries[i];
  return nullptr;
}

// Rights reach one generation down: a grandchild is refused, as is a place without an entry. A
// caller that has no entry itself may act on nothing.
int32_t mesh_may_act_on(const Registry* r, const RegistryEntry* caller, uint32_t target_place) {
  if (!caller) return 0;
  const RegistryEntry* target = mesh_registry_at_place(r, target_place);
  if (!target) return 0;
  return (target == caller || target->parent == static_cast<uint64_t>(caller->id)) ? 1 : 0;
}

// Tells every registered node that has a wire to its registered parent. The notice is put straight
// into the node's own in-queue for that wire, so it arrives as if the parent had sent it.
void mesh_tell_gone(Registry* r, int64_t killed_id) {
  Mesh* m = r->mesh;
  for (uint32_t i = 0; i < r->count; i++) {
    const RegistryEntry* e = &r->entries[i];
    if (e->id == 0 || e->parent == 0 || e->place >= m->place_count) continue;
    const RegistryEntry* parent = mesh_registry_find(r, static_cast<int64_t>(e->parent));
    if (!parent) continue;
    for (uint32_t k = 0; k < NODE_PORTS; k++) {
      const PlacePort* port = &m->places[e->place].ports[k];
      if (port->kind != PORT_WIRED || port->peer_place != parent->place || !port->in_queue) continue;
      // The length 4 is in bytes and makes one text cell, (4 + 3) / 4 = 1, which matches the
      // single value passed as the text.
      uint64_t header[MESSAGE_HEADER_CELLS] = {static_cast<uint64_t>(e->id), e->parent, MESSAGE_GONE,
                                               MESSAGE_NODE_TTL, 0, 0, 4};
      uint64_t text = static_cast<uint64_t>(killed_id);
      mesh_queue_put(port->in_queue, header, &text);  // a full queue loses the notice
      // One notice per node, even when several of its ports are wired to the parent.
      break;
    }
  }
}

int32_t mesh_fabric_request(Registry* r, uint32_t place, int64_t request) {
  Mesh* m = r->mesh;
  NodeState* node = mesh_node_at(m, place);
  // This range check also guards the SHAPES index below: -6 gives 0 and -18 gives 12, the last
  // row.
  if (!node || request > REQ_NODE_ME || request < REQ_NODE_PLACE) return 0;
  const RequestShape shape = SHAPES[REQ_NODE_ME - request];
  uint32_t depth = node->ds.depth;
  // The first test keeps the unsigned subtraction from wrapping. Outputs may reuse the cells of
  // the inputs, so on a full stack NODE-BORN (1 in, 1 out) passes while NODE-ME (0 in, 1 out) is
  // refused.
  if (depth < shape.inputs || depth - shape.inputs + shape.outputs > NODE_DATA_DEPTH_MAX) {
    refuse(node);
    return 1;
  }
  // A placed node may lack an entry. Its caller is then null and its id 0, so each case that needs
  // an identity tests caller itself.
  RegistryEntry* caller = mesh_registry_at_place(r, place);
  int64_t caller_id = caller ? caller->id : 0;
  bool owner = place == r->owner_place;

  switch (request) {
    case REQ_NODE_ME: node_ds_push(node, place); break;

    case REQ_NODE_BORN: {
      int64_t id = node_ds_pop(node);
      // The id is checked before the birth, so that no node is made for an id the registry would
      // turn down.
      if (!caller || id < 1 || mesh_registry_find(r, id)) {
        refuse(node);
        break;
      }
      int32_t born = r->birth ? r->birth(r->user) : -1;
      int64_t result = -1;
      if (born >= 0) {
        uint32_t at = static_cast<uint32_t>(born);
        if (mesh_registry_add(r, id, at, static_cast<uint64_t>(caller_id))) {
          result = born;
        } else {
          // The registry is full: the birth is undone.
          NodeState* child = mesh_remove_node(m, at);
          if (child && r->death) r->death(r->user, at, child);
        }
      }
      // A birth that fails is no refusal: the node reads -1 as the place and no error is raised.
      node_ds_push(node, result);
      break;
    }

    case REQ_NODE_WIRE: {
      uint32_t q2 = fabric_number(node_ds_pop(node));
      uint32_t p2 = fabric_number(node_ds_pop(node));
      uint32_t q1 = fabric_number(node_ds_pop(node));
      uint32_t p1 = fabric_number(node_ds_pop(node));
      // Both ends need the right, so a parent can join two of its children, but a child cannot
      // wire itself to a sibling.
      if (!mesh_may_act_on(r, caller, p1) || !mesh_may_act_on(r, caller, p2)) {
        refuse(node);
        break;
      }
      node_ds_push(node, mesh_wire(m, p1, q1, p2, q2) ? -1 : 0);
      break;
    }

    case REQ_NODE_UNWIRE: {
      uint32_t port = fabric_number(node_ds_pop(node));
      uint32_t at = fabric_number(node_ds_pop(node));
      if (!mesh_may_act_on(r, caller, at)) {
        refuse(node);
        break;
      }
      mesh_unwire(m, at, port);
      break;
    }

    case REQ_NODE_SLEEP:
    case REQ_NODE_WAKE:
    case REQ_NODE_KILL: {
      int64_t id = node_ds_pop(node);
      if (!owner) {
        refuse(node);
        break;
      }
      RegistryEntry* target = mesh_registry_find(r, id);
      // An unknown id, or the owner naming itself, is ignored without an error. The owner
      // therefore cannot remove the node whose request is being served.
      if (!target || target->place == place) break;  // nothing happens
      if (request == REQ_NODE_SLEEP)
        mesh_sleep(m, target->place);
      else if (request == REQ_NODE_WAKE)
        mesh_wake(m, target->place);
      else
        kill(r, target, caller_id);
      break;
    }

    case REQ_NODE_PARITY: {
      int64_t id = node_ds_pop(node);
      uint32_t at = fabric_number(node_ds_pop(node));
      // The place and the id must name the same child entry, so a report with a mismatched pair is
      // refused before the callback sees it.
      const RegistryEntry* child = mesh_registry_at_place(r, at);
      if (!caller || !child || child == caller || child->parent != static_cast<uint64_t>(caller_id) ||
          child->id != id) {
        refuse(node);
        break;
      }
      NodeState* child_node = mesh_node_at(m, at);
      if (child_node && r->parity) r->parity(r->user, at, id, child_node);
      break;
    }

    case REQ_CAPSULE_OPEN: {
      int64_t u = node_ds_pop(node);
      int64_t baddr = node_ds_pop(node);
      if (!caller) {
        refuse(node);
        break;
      }
      if (u < 0) u = 0;
      int64_t flag = 0;
      // A bad length or address answers flag 0 instead of a refusal. The length limit also keeps
      // the copy inside name, and the callback gets that host copy, not a node address.
      if (u >= 1 && u <= CAPSULE_NAME_MAX && byte_range_ok(baddr, u) && r->capsule_open) {
        uint8_t name[CAPSULE_NAME_MAX];
        for (int64_t i = 0; i < u; i++) name[i] = read_byte(node, baddr + i);
        flag = r->capsule_open(r->user, place, name, static_cast<uint32_t>(u)) ? -1 : 0;
      }
      node_ds_push(node, flag);
      break;
    }

    case REQ_CAPSULE_CELL: {
      if (!caller) {
        refuse(node);
        break;
      }
      uint64_t cell = 0;
      // Two cells are pushed either way with the flag on top, so the node can pop the same number
      // whether or not a cell came.
      if (r->capsule_cell && r->capsule_cell(r->user, place, &cell)) {
        node_ds_push(node, static_cast<int64_t>(cell));
        node_ds_push(node, -1);
      } else {
        node_ds_push(node, 0);
        node_ds_push(node, 0);
      }
      break;
    }

    case REQ_CAPSULE_LINE: {
      int64_t baddr = node_ds_pop(node);
      if (!caller) {
        refuse(node);
        break;
      }
      // Zeroed so that bytes the callback leaves unwritten reach the node as 0, not as old host
      // stack contents.
      uint8_t line[CAPSULE_LINE_MAX] = {};
      int64_t len = r->capsule_line ? r->capsule_line(r->user, place, line) : -1;
      // The clamp must come before the copy, which reads line up to len.
      if (len > CAPSULE_LINE_MAX) len = CAPSULE_LINE_MAX;
      // A line that does not fit the node's byte range is not written at all and answers -1, the
      // same as the end. An empty line skips the check and answers 0.
      if (len > 0 && !byte_range_ok(baddr, len)) len = -1;
      for (int64_t i = 0; i < len; i++) write_byte(node, baddr + i, line[i]);
      node_ds_push(node, len);
      break;
    }

    case REQ_NODE_CHILD: {
      int64_t n = node_ds_pop(node);
      int64_t id = node_ds_pop(node);
      int64_t child = 0;
      // Counts matches in table order. With n = 1 the first match lowers n to 0, the second is
      // taken and leaves n at -1, which ends the loop. A negative n, or too few children, answers
      // 0.
      for (uint32_t i = 0; i < r->count && n >= 0; i++) {
        const RegistryEntry* e = &r->entries[i];
        if (e->id == 0 || e->parent != static_cast<uint64_t>(id)) continue;
        if (n-- == 0) child = e->id;
      }
      node_ds_push(node, child);
      break;
    }

    case REQ_NODE_PLACE: {
      // Ids of 0 or less find no entry, so they answer -1 like unknown ones.
      const RegistryEntry* e = mesh_registry_find(r, node_ds_pop(node));
      node_ds_push(node, e ? static_cast<int64_t>(e->place) : -1);
      break;
    }
  }
  return 1;
}
