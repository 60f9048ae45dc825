// The console line path: a line for Hera goes onto her port-1 in-queue as a
// type-1 message from the host (id 1), and the mesh runs until she answers
// with a type-3 message; what she prints meanwhile (type 2) goes to the
// host's write callback. The pump is the same tick and drain, one at a time,
// for the console's idle time.
//
// A line after which Hera went back to waiting without answering (-4) leaves
// its answer due: the pending sender and count make the drain swallow that
// late answer, so that the next line's answer is the one returned.
#include "drevalcore/rt/rt.h"
#include "host/physics.h"
#include "host/v4_host.h"

namespace {

constexpr uint32_t TEXT_CELLS = MESSAGE_TEXT_MAX / 4;
constexpr uint32_t WRITE_PIECE = 64;

// Output of a line captured instead of printed.
struct Capture {
  uint8_t bytes[V4_LINE_MAX];
  uint32_t length;    // every byte written counts, kept or not
  uint32_t capacity;  // kept: the first min(length, capacity)
};

constinit Capture capture = {};
constinit MessageBuffer outgoing = {};
constinit uint64_t incoming_header[MESSAGE_HEADER_CELLS] = {};
constinit uint64_t incoming_text[TEXT_CELLS] = {};

void write_printed(V4Host* h, const uint64_t* text, uint64_t length) {
  char piece[WRITE_PIECE];
  uint32_t n = 0;
  for (uint64_t i = 0; i < length; i++) {
    piece[n++] = static_cast<char>(text[i / 4] >> (8 * (i % 4)));
    if (n == WRITE_PIECE) {
      if (h->write) h->write(piece, n);
      n = 0;
    }
  }
  if (n && h->write) h->write(piece, n);
}

int32_t wants_more(V4Host* h, int64_t id) {
  uint64_t sender = static_cast<uint64_t>(id);
  if (h->pending_count != 0 && h->pending_sender == sender) {
    h->pending_count++;
  } else {
    h->pending_sender = id == 0 ? static_cast<uint64_t>(V4_HERA_ID) : sender;
    h->pending_count = 1;
  }
  return V4_LINE_MORE;
}

// Takes every message Hera has put on her host out-queue; kept out of line
// so that the drain's usual answer, nothing, costs no frame.
[[gnu::noinline]] int32_t drain_queue(V4Host* h, uint64_t* last_sender, uint64_t* last_result, uint32_t* fresh) {
  int32_t took = 0;
  for (;;) {
    incoming_text[0] = 0;  // a completion without its cell reads as 0
    if (mesh_host_receive(&h->mesh, h->hera_place, V4_HERA_CONSOLE_PORT, incoming_header, incoming_text,
                          TEXT_CELLS) != MESH_DONE)
      break;
    took = 1;
    uint64_t type = incoming_header[MESSAGE_TYPE];
    if (type == MESSAGE_PRINTED) {
      write_printed(h, incoming_text, incoming_header[MESSAGE_LENGTH]);
    } else if (type == MESSAGE_ENDED) {
      uint64_t from = incoming_header[MESSAGE_FROM];
      if (h->pending_count != 0 && from == h->pending_sender) h->pending_count--;
      else (*fresh)++;
      *last_sender = from;
      *last_result = incoming_text[0];
      h->completions++;
      h->last_completion_sender = from;
      h->last_completion_result = incoming_text[0];
    }
  }
  return took;
}

// The drain (see v4_drain_output), inline in the console's tick loop: most
// ticks Hera has said nothing.
[[gnu::always_inline]] inline int32_t drain(V4Host* h, uint64_t* last_sender, uint64_t* last_result,
                                            uint32_t* fresh) {
  // An empty queue the drain left as it leaves it (mark at the start,
  // nothing looked at) has nothing to take.
  const WireQueue* q = mesh_out_queue(&h->mesh, h->hera_place, V4_HERA_CONSOLE_PORT);
  if (q && q->used == 0 && q->mark == 0 && !q->looked) return 0;
  return drain_queue(h, last_sender, last_result, fresh);
}

}  // namespace

uint32_t v4_tick(V4Host* h) {
  uint32_t work = mesh_tick(&h->mesh);
  if (v4_physics_due(h)) v4_physics_tick(h);
  return work;
}

uint32_t v4_pump(V4Host* h) {
  v4_set_current_host(h);
  uint32_t work = v4_tick(h);
  uint64_t sender = 0, result = 0;
  uint32_t fresh = 0;
  return work + static_cast<uint32_t>(v4_drain_output(h, &sender, &result, &fresh));
}

int32_t v4_has_work(V4Host* h) {
  // The run list holds every place that holds a node.
  const Mesh* m = &h->mesh;
  for (uint32_t p = mesh_run_first(m); p < m->place_count; p = mesh_run_after(m, p)) {
    const Place* place = &m->places[p];
    const NodeState* n = place->node;
    if (!n || place->asleep || n->stopped || n->port_write_pending || n->wire_op_pending) continue;
    if (n->port_read_pending && !n->delivered) continue;
    return 1;
  }
  return 0;
}

int32_t v4_drain_output(V4Host* h, uint64_t* last_sender, uint64_t* last_result, uint32_t* fresh) {
  return drain(h, last_sender, last_result, fresh);
}

void v4_break_node(NodeState* n) {
  if (node_wake_with_error(n, V4_BREAK_ERROR)) return;  // it waited on a port: the wait fails
  if (n->error_addr == NODE_NONE || n->fault_vector == NODE_NONE || n->stopped) return;
  node_store(n, n->error_addr, static_cast<int64_t>(V4_BREAK_ERROR));
  node_fault(n, FAULT_ERROR_RAISED, 0);
}

int32_t v4_console_line(V4Host* h, int64_t id, const char* text, uint32_t length) {
  v4_set_current_host(h);
  NodeState* hera = mesh_node_at(&h->mesh, h->hera_place);
  if (length > V4_LINE_MAX) return V4_LINE_TOO_LONG;
  if (!hera) return V4_LINE_STOPPED;
  if (mesh_message_build(&outgoing, static_cast<uint64_t>(id), MESSAGE_HOST_ID, MESSAGE_TEXT,
                         reinterpret_cast<const uint8_t*>(text), length) == 0)
    return V4_LINE_TOO_LONG;
  if (mesh_host_send(&h->mesh, h->hera_place, V4_HERA_CONSOLE_PORT, outgoing.cells,
                     outgoing.cells + MESSAGE_HEADER_CELLS) != MESH_DONE)
    return V4_LINE_REFUSED;
  uint64_t sender = ~0ull, result = ~0ull;
  uint32_t fresh = 0, idle = 0;
  bool broken = false;
  for (uint64_t ticks = 0; ticks < V4_TICK_LIMIT; ticks++) {
    // The break key: Hera's error path ends the line (once; a Hera that
    // cannot take it still meets the tick limit).
    if (!broken && ticks % V4_BREAK_TICKS == V4_BREAK_TICKS - 1 && h->break_key && h->break_key(h->user)) {
      broken = true;
      v4_break_node(hera);
    }
    uint32_t t = v4_tick(h);
    int32_t d = drain(h, &sender, &result, &fresh);
    if (hera->stopped) return V4_LINE_STOPPED;
    if (fresh && (id == 0 || sender == static_cast<uint64_t>(id))) {
      // Only the three endings are answers; any other cell from a node is
      // an error, never one of the host's own codes.
      int64_t r = static_cast<int64_t>(result);
      return (r == V4_LINE_QUIT || r == V4_LINE_DONE || r == V4_LINE_ERROR) ? static_cast<int32_t>(r) : V4_LINE_ERROR;
    }
    if (node_waiting_for_key(hera, h->map)) {
      if (!h->key) return V4_LINE_NEEDS_KEY;
      int32_t key = h->key();
      if (key >= 0 && key <= 255) {
        uint8_t byte = static_cast<uint8_t>(key);
        node_feed_input(hera, &byte, 1);
      }
      continue;
    }
    // Whether any node could still move is asked only of a tick that did
    // nothing: the question changes nothing.
    bool moved = t != 0 || d != 0 || v4_has_work(h) != 0;
    if (hera->wire_op_pending && hera->wire_do == WIRE_SLEEP) {
      if (!moved || ++idle > V4_SLEEP_IDLE_LIMIT) return wants_more(h, id);
    } else {
      idle = 0;
    }
    if (!moved) return V4_LINE_STOPPED;
  }
  return V4_LINE_STOPPED;
}

void v4_capture_write(const char* text, uint32_t length) {
  for (uint32_t i = 0; i < length; i++) {
    if (capture.length < capture.capacity) capture.bytes[capture.length] = static_cast<uint8_t>(text[i]);
    capture.length++;
  }
}

int32_t v4_console_line_captured(V4Host* h, int64_t id, const char* text, uint32_t length, uint8_t* out,
                                 uint32_t capacity, uint32_t* written) {
  V4WriteFn saved = h->write;
  capture.length = 0;
  capture.capacity = capacity < V4_LINE_MAX ? capacity : V4_LINE_MAX;
  h->write = v4_capture_write;
  int32_t r = v4_console_line(h, id, text, length);
  h->write = saved;
  uint32_t kept = capture.length < capture.capacity ? capture.length : capture.capacity;
  if (out && kept) rt::memcpy(out, capture.bytes, kept);
  if (written) *written = capture.length;
  return r;
}

int32_t v4_post_run_line(void* user, const char* text, uint32_t length, uint8_t* out, uint32_t capacity,
                         uint32_t* out_length) {
  // The console's keys are the user's: a POST line gets none, so a key read
  // ends the line (and with it the POST) instead of eating typed keys.
  V4Host* h = static_cast<V4Host*>(user);
  V4KeyFn key = h->key;
  h->key = nullptr;
  int32_t r = v4_console_line_captured(h, V4_HERA_ID, text, length, out, capacity, out_length);
  h->key = key;
  return (r == V4_LINE_QUIT || r == V4_LINE_DONE || r == V4_LINE_ERROR) ? r : -1;
}

void v4_post_write(void* user, const char* text, uint32_t length) {
  V4Host* h = static_cast<V4Host*>(user);
  if (h->write) h->write(text, length);
}

void v4_host_print(const char* text) {
  V4Host* h = v4_current_host();
  if (h) v4_print(h->write, text);
}
