// The single-node fabric the system node runs on during the ROM boot: its
// port 1 is the host port, with one host in-queue and one host out-queue; no
// other port has queues. The wire operations answer as on the mesh, except
// that move reaches only the host out-queue (A = 1) and the sleeps wake on
// the host queues alone.
#include "rom/boot_host.h"

namespace {

constexpr uint32_t HOST_PORT = 1;

constinit WireQueue solo_in = {};
constinit WireQueue solo_out = {};
constinit NodeBlocks solo_blocks = {};

WireQueue* in_of(const NodeState* n) { return n->wire == HOST_PORT ? &solo_in : nullptr; }
WireQueue* out_of(const NodeState* n) { return n->wire == HOST_PORT ? &solo_out : nullptr; }

}  // namespace

WireQueue* v4_solo_in_queue() { return &solo_in; }
WireQueue* v4_solo_out_queue() { return &solo_out; }
NodeBlocks* v4_solo_blocks() { return &solo_blocks; }

uint32_t v4_solo_step(BootHost* h) {
  NodeState* n = h->node;
  node_set_wire_have(n, solo_in.used > 0 ? 1u << HOST_PORT : 0);
  uint32_t done = node_step(n, h->hooks, h->counters);
  if (n->wire_have_read) {
    solo_in.written = 0;
    n->wire_have_read = 0;
  }
  return done;
}

uint32_t v4_solo_tick(BootHost* h) {
  v4_solo_step(h);
  if (node_wire_op_is_pending(h->node)) return v4_solo_wire_op(h);
  return 1;
}

uint32_t v4_solo_wire_op(BootHost* h) {
  NodeState* n = h->node;
  WireQueue* in = in_of(n);
  WireQueue* out = out_of(n);
  int64_t a = n->wire_a;
  uint64_t answer = MESH_NOT_A_MESSAGE;
  switch (n->wire_do) {
    case WIRE_LOOK: answer = mesh_wire_look(in, n); break;
    case WIRE_TAKE: answer = mesh_wire_take(in, n); break;
    case WIRE_MOVE:
      if (!in || a != HOST_PORT) answer = MESH_NO_ONE;
      else if (in->mark >= in->used || !in->looked) answer = MESH_NO_MESSAGE;
      else answer = mesh_queue_move(in, &solo_out);
      break;
    case WIRE_DROP:
      if (!in) answer = MESH_NO_ONE;
      else if (!in->looked || in->mark >= in->used) answer = MESH_NO_MESSAGE;
      else answer = mesh_queue_drop(in);
      break;
    case WIRE_PUT: answer = mesh_wire_put(out, n); break;
    case WIRE_FIRST:
      if (in) mesh_queue_first(in);
      answer = in ? MESH_DONE : MESH_NO_ONE;
      break;
    case WIRE_NEXT: answer = in ? mesh_queue_next(in) : MESH_NO_ONE; break;
    case WIRE_SLEEP:
      if (!solo_in.written) return 0;
      answer = MESH_DONE;
      break;
    case WIRE_SLEEP_FOR_ROOM:
      if (!out) answer = MESH_NO_ONE;
      else if (a < 0 || a > static_cast<int64_t>(WIRE_QUEUE_CELLS)) answer = MESH_NO_ROOM;
      else if (!mesh_queue_lacks_room(out, static_cast<uint64_t>(a))) answer = MESH_DONE;
      else if (solo_in.written || solo_out.drained) {
        solo_out.drained = 0;
        answer = MESH_NO_ROOM;
      } else {
        return 0;
      }
      break;
    case WIRE_ROOM:
      if (!out) answer = MESH_NO_ONE;
      else if (a < 0) answer = MESH_NOT_A_MESSAGE;
      else if (a > static_cast<int64_t>(WIRE_QUEUE_CELLS) || mesh_queue_lacks_room(out, static_cast<uint64_t>(a)))
        answer = MESH_NO_ROOM;
      else answer = MESH_DONE;
      break;
    default: break;
  }
  node_answer_wire_op(n, answer);
  return 1;
}
