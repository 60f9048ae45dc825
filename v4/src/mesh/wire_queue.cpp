// Wire queues: one direction of a wire, a ring of 1024 cells holding whole
// messages back to back.
//
// The cell at offset k from the head is ring[(head + k) mod 1024]; a message
// may cross the ring's end. The mark names one message by its offset; look,
// take, drop and move act on the marked message, and removing it leaves the
// mark on the message that followed. Only put appends, and put takes only
// whole messages, so every message in a queue has a valid length cell.
#include "mesh.h"

namespace {

constexpr uint32_t RING_MASK = WIRE_QUEUE_CELLS - 1;
static_assert((WIRE_QUEUE_CELLS & RING_MASK) == 0, "the ring size is a power of two");

uint64_t cell_at(const WireQueue* q, uint32_t offset) { return q->ring[(q->head + offset) & RING_MASK]; }

void append(WireQueue* q, uint64_t v) {
  q->ring[(q->head + q->used) & RING_MASK] = v;
  q->used++;
}

// Removes the n cells of the marked message.
void remove_marked(WireQueue* q, uint32_t n) {
  if (q->mark == 0) {
    q->head = (q->head + n) & RING_MASK;
  } else {
    for (uint32_t k = q->mark; k + n < q->used; k++) q->ring[(q->head + k) & RING_MASK] = cell_at(q, k + n);
  }
  q->used -= n;
  q->drained = 1;
  q->looked = 0;
}

}  // namespace

uint32_t mesh_message_cells(uint64_t length) {
  return length <= MESSAGE_TEXT_MAX ? MESSAGE_HEADER_CELLS + static_cast<uint32_t>((length + 3) / 4) : 0;
}

void mesh_queue_clear(WireQueue* q) {
  for (uint32_t i = 0; i < WIRE_QUEUE_CELLS; i++) q->ring[i] = 0;
  q->head = 0;
  q->used = 0;
  q->mark = 0;
  q->written = 0;
  q->drained = 0;
  q->looked = 0;
}

int32_t mesh_queue_lacks_room(const WireQueue* q, uint64_t n) { return WIRE_QUEUE_CELLS - q->used < n ? 1 : 0; }

uint32_t mesh_queue_marked_cells(const WireQueue* q) {
  if (q->mark >= q->used || q->used - q->mark < MESSAGE_HEADER_CELLS) return 0;
  uint32_t n = mesh_message_cells(cell_at(q, q->mark + MESSAGE_LENGTH));
  return n <= q->used - q->mark ? n : 0;
}

uint32_t mesh_queue_put(WireQueue* q, const uint64_t* header, const uint64_t* text) {
  uint32_t n = mesh_message_cells(header[MESSAGE_LENGTH]);
  if (n == 0) return MESH_NOT_A_MESSAGE;
  if (mesh_queue_lacks_room(q, n)) return MESH_NO_ROOM;
  for (uint32_t i = 0; i < MESSAGE_HEADER_CELLS; i++) append(q, header[i]);
  for (uint32_t i = 0; i < n - MESSAGE_HEADER_CELLS; i++) append(q, text[i]);
  q->written = 1;
  return MESH_DONE;
}

void mesh_queue_first(WireQueue* q) {
  q->looked = 0;
  q->mark = 0;
}

uint32_t mesh_queue_next(WireQueue* q) {
  q->looked = 0;
  if (q->mark >= q->used) return MESH_NO_MESSAGE;
  uint32_t n = mesh_queue_marked_cells(q);
  if (n == 0) return MESH_NO_MESSAGE;
  q->mark += n;
  return q->mark < q->used ? MESH_DONE : MESH_NO_MESSAGE;
}

uint32_t mesh_queue_look(WireQueue* q, uint64_t* header) {
  if (q->mark >= q->used) return MESH_NO_MESSAGE;
  for (uint32_t i = 0; i < MESSAGE_HEADER_CELLS; i++) header[i] = cell_at(q, q->mark + i);
  q->looked = 1;
  return MESH_DONE;
}

uint32_t mesh_queue_take(WireQueue* q, uint64_t* header, uint64_t* text, uint32_t capacity) {
  if (q->mark >= q->used) return MESH_NO_MESSAGE;
  uint32_t n = mesh_queue_marked_cells(q);
  if (n == 0 || capacity < n - MESSAGE_HEADER_CELLS) return MESH_NOT_A_MESSAGE;
  for (uint32_t i = 0; i < MESSAGE_HEADER_CELLS; i++) header[i] = cell_at(q, q->mark + i);
  for (uint32_t i = MESSAGE_HEADER_CELLS; i < n; i++) text[i - MESSAGE_HEADER_CELLS] = cell_at(q, q->mark + i);
  remove_marked(q, n);
  return MESH_DONE;
}

uint32_t mesh_queue_drop(WireQueue* q) {
  if (q->mark >= q->used) return MESH_NO_MESSAGE;
  uint32_t n = mesh_queue_marked_cells(q);
  if (n == 0) return MESH_NOT_A_MESSAGE;
  remove_marked(q, n);
  return MESH_DONE;
}

uint32_t mesh_queue_move(WireQueue* from, WireQueue* to) {
  if (from->mark >= from->used) return MESH_NO_MESSAGE;
  uint32_t n = mesh_queue_marked_cells(from);
  if (n == 0) return MESH_NOT_A_MESSAGE;
  if (from == to || mesh_queue_lacks_room(to, n)) return MESH_NO_ROOM;
  for (uint32_t i = 0; i < n; i++) {
    uint64_t v = cell_at(from, from->mark + i);
    // One more node has passed it on. The TTL stops at 0: the host's
    // messages carry 0, and a count that wrapped would live for ever.
    if (i == MESSAGE_TTL && v != 0) v--;
    append(to, v);
  }
  to->written = 1;
  remove_marked(from, n);
  return MESH_DONE;
}
