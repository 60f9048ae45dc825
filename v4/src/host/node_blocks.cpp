// Node block buffers over the kernel block layer, and the capsule writer that
// puts a capsule's "Block N" texts into kernel blocks for a node to LOAD.
//
// The buffers' cells are read and written through node_load and node_store,
// the one path into a node's memory.
#include "host/node_blocks.h"

#include "capsule/capsule_loader.h"
#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/rt/rt.h"

namespace {

constexpr int64_t RAM_END = NODE_RAM_WORDS;
constexpr uint32_t CAPSULE_BLOCK_BASE = 2048;  // "Block N" is kernel block N - 2048
constexpr uint32_t ROW_CHARS = 64;
constexpr uint32_t ROWS = 16;

// All four buffers must lie inside node RAM: they take 4 * 256 = 1024 cells, so the highest area
// accepted is RAM_END - 1024.
bool area_usable(const NodeBlocks* b) {
  return b->area >= 0 && b->area + static_cast<int64_t>(NODE_BLOCK_BUFFERS * NODE_BLOCK_CELLS) - 1 < RAM_END;
}

// With area 5000, buffer 2 starts at cell 5512. Nothing is checked here; v4_block_request tests
// the area before it lets a request get this far.
uint64_t buffer_address(const NodeBlocks* b, uint32_t i) {
  return static_cast<uint64_t>(b->area) + static_cast<uint64_t>(i) * NODE_BLOCK_CELLS;
}

// The current mark goes too when it points at this buffer, so that a later UPDATE cannot mark an
// emptied buffer as changed.
void forget(NodeBlocks* b, uint32_t i) {
  b->held[i] = 0;
  b->changed[i] = 0;
  if (b->current == static_cast<int32_t>(i)) b->current = -1;
}

void answer(NodeState* node, int64_t addr, int64_t status) {
  node_ds_push(node, addr);
  node_ds_push(node, status);
}

// One failure does not stop the loop: the failed buffer is forgotten, its changes with it, the
// others are still written, and the node gets a single failed status. Buffers written successfully
// stay held.
void save_buffers(NodeBlocks* b, NodeState* node) {
  int64_t status = NODE_BLOCK_OK;
  for (uint32_t i = 0; i < NODE_BLOCK_BUFFERS; i++) {
    if (b->held[i] == 0 || !b->changed[i]) continue;
    if (v4_block_write_back(b, node, i) != NODE_BLOCK_OK) {
      forget(b, i);
      status = NODE_BLOCK_FAILED;
    }
  }
  node_ds_push(node, status);
}

}  // namespace

void v4_blocks_init(NodeBlocks* b, int64_t area) {
  b->area = area;
  b->generation = blk_generation();
  v4_blocks_empty(b);
}

void v4_blocks_empty(NodeBlocks* b) {
  for (uint32_t i = 0; i < NODE_BLOCK_BUFFERS; i++) {
    b->held[i] = 0;
    b->changed[i] = 0;
  }
  b->next_victim = 0;
  b->current = -1;
}

int32_t v4_block_request(NodeBlocks* b, NodeState* node, int64_t request) {
  if (request < -5 || request > -1) return 0;
  uint64_t generation = blk_generation();
  if (generation != b->generation) {
    v4_blocks_empty(b);
    b->generation = generation;
  }
  // Served before the area check, as it touches only the host record; it pushes nothing, not even
  // a status.
  if (request == -5) {
    v4_blocks_empty(b);
    return 1;
  }
  if (!area_usable(b)) {
    // BLOCK and BUFFER still take their argument and leave two results here, so the node's stack
    // keeps the shape it has on success.
    if (request == -1 || request == -2) {
      if (node->ds.depth > 0) node_ds_pop(node);
      node_ds_push(node, 0);
    }
    node_ds_push(node, NODE_BLOCK_FAILED);
    return 1;
  }
  switch (request) {
    case -1: v4_block_get(b, node, 1); break;
    case -2: v4_block_get(b, node, 0); break;
    case -3:
      // With no current buffer nothing is marked, yet the status is still 0.
      if (b->current >= 0 && b->held[b->current] != 0) b->changed[b->current] = 1;
      node_ds_push(node, NODE_BLOCK_OK);
      break;
    default: save_buffers(b, node); break;
  }
  return 1;
}

void v4_block_get(NodeBlocks* b, NodeState* node, int32_t read) {
  if (node->ds.depth == 0) {
    node_ds_reset(node);
    answer(node, 0, NODE_BLOCK_FAILED);
    return;
  }
  int64_t n = node_ds_pop(node);
  // Block 0 is refused because 0 in held means an empty buffer. The range test comes before the
  // casts, which would otherwise turn a negative number into a large one or cut off high bits.
  if (n <= 0 || n > 0xFFFFFFFFll || !blk_lbn_valid(static_cast<uint64_t>(n))) {
    answer(node, 0, NODE_BLOCK_NO_SUCH);
    return;
  }
  uint32_t lbn = static_cast<uint32_t>(n);
  // A held block is handed out as it stands, for BUFFER as well: nothing is read again or zeroed,
  // and the node's unsaved changes survive.
  for (uint32_t i = 0; i < NODE_BLOCK_BUFFERS; i++) {
    if (b->held[i] != lbn) continue;
    b->current = static_cast<int32_t>(i);
    answer(node, static_cast<int64_t>(buffer_address(b, i)), NODE_BLOCK_OK);
    return;
  }
  int64_t status = NODE_BLOCK_OK;
  // Must come before the read below: picking may write a changed buffer back, and that takes
  // kernel buffers of its own, which can end the life of an earlier address.
  uint32_t i = v4_block_pick_buffer(b, node, &status);
  const uint8_t* bytes = nullptr;
  if (status == NODE_BLOCK_OK && read) {
    bytes = blk_get_buffer(lbn, 0);
    if (!bytes) status = NODE_BLOCK_FAILED;
  }
  // The picked buffer was already forgotten, so after a failure it stays empty and its former
  // block must be requested again.
  if (status != NODE_BLOCK_OK) {
    answer(node, 0, status);
    return;
  }
  uint64_t base = buffer_address(b, i);
  for (uint32_t j = 0; j < NODE_BLOCK_CELLS; j++) {
    uint64_t cell = 0;
    if (bytes)
      cell = static_cast<uint64_t>(bytes[4 * j]) | static_cast<uint64_t>(bytes[4 * j + 1]) << 8 |
             static_cast<uint64_t>(bytes[4 * j + 2]) << 16 | static_cast<uint64_t>(bytes[4 * j + 3]) << 24;
    node_store(node, base + j, static_cast<int64_t>(cell));
  }
  b->held[i] = lbn;
  b->changed[i] = 0;
  b->current = static_cast<int32_t>(i);
  answer(node, static_cast<int64_t>(base), NODE_BLOCK_OK);
}

// The changed mark is cleared first and stays clear on failure; both callers then forget the
// buffer.
int64_t v4_block_write_back(NodeBlocks* b, NodeState* node, uint32_t i) {
  b->changed[i] = 0;
  uint32_t lbn = b->held[i];
  uint8_t* bytes = blk_get_buffer(lbn, 1);
  if (!bytes) return NODE_BLOCK_FAILED;
  // Kept off the stack: the kernel runs on a small one.
  static uint8_t saved[NODE_BLOCK_BYTES];
  rt::memcpy(saved, bytes, NODE_BLOCK_BYTES);
  uint64_t base = buffer_address(b, i);
  for (uint32_t j = 0; j < NODE_BLOCK_CELLS; j++) {
    // Only the low 32 bits of a cell reach the block: 0x100000041 is stored as bytes 41 00 00 00.
    uint64_t cell = static_cast<uint64_t>(node_load(node, base + j));
    for (uint32_t k = 0; k < 4; k++) bytes[4 * j + k] = static_cast<uint8_t>(cell >> (8 * k));
  }
  if (blk_update(lbn) == 0 && blk_flush(lbn) == 0) return NODE_BLOCK_OK;
  // Taken again, because the update and flush may have ended the life of the earlier address.
  bytes = blk_get_buffer(lbn, 1);
  if (!bytes) return NODE_BLOCK_FAILED;
  rt::memcpy(bytes, saved, NODE_BLOCK_BYTES);
  blk_update(lbn);
  return NODE_BLOCK_FAILED;
}

uint32_t v4_block_pick_buffer(NodeBlocks* b, NodeState* node, int64_t* error) {
  *error = NODE_BLOCK_OK;
  // NODE_BLOCK_BUFFERS stands for "none chosen yet". An empty buffer is preferred, then an
  // unchanged one, and only when all are changed is one written back.
  uint32_t chosen = NODE_BLOCK_BUFFERS;
  for (uint32_t i = 0; i < NODE_BLOCK_BUFFERS && chosen == NODE_BLOCK_BUFFERS; i++)
    if (b->held[i] == 0) chosen = i;
  for (uint32_t k = 0; k < NODE_BLOCK_BUFFERS && chosen == NODE_BLOCK_BUFFERS; k++) {
    // With next_victim 3, all buffers held and 3 and 0 changed, the search passes 3 and 0, takes 1
    // and leaves next_victim at 2.
    uint32_t i = (b->next_victim + k) % NODE_BLOCK_BUFFERS;
    if (!b->changed[i]) chosen = i;
  }
  if (chosen == NODE_BLOCK_BUFFERS) {
    chosen = b->next_victim % NODE_BLOCK_BUFFERS;
    *error = v4_block_write_back(b, node, chosen);
  }
  b->next_victim = (chosen + 1) % NODE_BLOCK_BUFFERS;
  // Done even when the write-back failed: the victim's changes are then lost, and the caller
  // learns of it through *error.
  forget(b, chosen);
  return chosen;
}

// A return of -1 does not undo blocks already written, and *lowest is left unset when the text has
// no header.
int32_t v4_capsule_write_blocks(const uint8_t* text, const uint8_t* end, uint32_t* lowest) {
  if (!text || !end || end < text) return -1;
  int32_t count = 0;
  int64_t open = -1;  // the kernel block being written
  uint32_t row = 0;
  const uint8_t* at = text;
  while (at < end) {
    int32_t number = 0;
    const uint8_t* next = nullptr;
    if (capsule_parse_block_header(at, end, &number, &next)) {
      // A block is marked updated only once its last row is in: here when the next header follows,
      // after the loop for the last block.
      if (open >= 0 && blk_update(static_cast<uint64_t>(open)) != 0) return -1;
      // Tested before the unsigned subtraction, which would wrap below 2048; "Block 2049" gives
      // kernel block 1.
      if (number < static_cast<int32_t>(CAPSULE_BLOCK_BASE)) return -1;
      uint32_t lbn = static_cast<uint32_t>(number) - CAPSULE_BLOCK_BASE;
      uint8_t* block = blk_get_buffer(lbn, 1);
      if (!block) return -1;
      // Rows are copied without padding, so these blanks fill short lines and missing rows.
      rt::memset(block, ' ', NODE_BLOCK_BYTES);
      if (count == 0 || lbn < *lowest) *lowest = lbn;
      count++;
      open = lbn;
      row = 0;
      at = next;
      continue;
    }
    const uint8_t* nl = at;
    while (nl < end && *nl != '\n') nl++;
    // A carriage return is dropped only before a newline: "ab\r\n" gives 2 characters, but "ab\r"
    // at the very end of the text gives 3.
    const uint8_t* stop = (nl > at && nl[-1] == '\r' && nl < end) ? nl - 1 : nl;
    // Lines before the first header are skipped, whatever their length. Inside a block an empty
    // line still uses up a row.
    if (open >= 0) {
      uint64_t n = static_cast<uint64_t>(stop - at);
      if (n > ROW_CHARS || row >= ROWS) return -1;
      // Taken again per line: a disk page's address lasts only until the next call.
      uint8_t* block = blk_get_buffer(static_cast<uint64_t>(open), 1);
      if (!block) return -1;
      rt::memcpy(block + ROW_CHARS * row, at, n);
      row++;
    }
    at = nl < end ? nl + 1 : end;
  }
  if (open >= 0 && blk_update(static_cast<uint64_t>(open)) != 0) return -1;
  return count;
}
