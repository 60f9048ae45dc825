// Node block buffers: a node's BLOCK, BUFFER, UPDATE, SAVE-BUFFERS and
// EMPTY-BUFFERS, served by the host over the kernel's block layer.
//
// A node block number is a kernel LBN. The node sees a block through one of
// four buffers of 256 cells in its own RAM (buffer i at area + 256 i); cell j
// holds bytes 4j..4j+3 of the block, the first in the low byte, the upper 32
// bits 0. The host record only says which block each buffer holds.
//
// Callers: v4_blocks_init once per node (at attach), then v4_block_request
// for each request -1..-5 the node stores into its port 0. The node pushes
// its arguments first; the request pops them and pushes its results:
//   -1 BLOCK#         n -- addr status   read when not held
//   -2 BUFFER#        n -- addr status   a newly given buffer is zero-filled
//   -3 UPDATE#          -- status        marks the current buffer changed
//   -4 SAVE-BUFFERS#    -- status        writes back every changed buffer
//   -5 EMPTY-BUFFERS#   --               forgets all four, nothing written
// Status: 0 done, 2 failed (I/O, no buffer, area unusable), 3 no such block.
//
// Rules that hold:
// - A change of the block layer's generation (a new set-up, an attach, a
//   detach, a relocation) forgets every buffer before a request is served.
// - A failed write-back leaves the kernel block as it was before it.
// - Node values are checked before use; none becomes a host pointer.
#pragma once

#include "mesh/node.h"

constexpr uint32_t NODE_BLOCK_BUFFERS = 4;
constexpr uint32_t NODE_BLOCK_CELLS = 256;
constexpr uint32_t NODE_BLOCK_BYTES = 1024;

enum NodeBlockStatus : int64_t {
  NODE_BLOCK_OK = 0,
  NODE_BLOCK_FAILED = 2,
  NODE_BLOCK_NO_SUCH = 3,
};

struct NodeBlocks {
  int64_t area;                        // cell address of buffer 0 in node RAM
  uint32_t held[NODE_BLOCK_BUFFERS];   // kernel block held by each buffer, 0 empty
  uint8_t changed[NODE_BLOCK_BUFFERS];  // marked updated by the node
  uint32_t next_victim;                 // where the search for a reusable buffer starts
  int32_t current;                      // the buffer last handed out, -1 none
  uint64_t generation;                  // blk_generation when last known good
};

void v4_blocks_init(NodeBlocks* blocks, int64_t area);
// Forgets all four buffers; nothing is written back.
void v4_blocks_empty(NodeBlocks* blocks);
// 1 when served, 0 for a request outside -5..-1.
int32_t v4_block_request(NodeBlocks* blocks, NodeState* node, int64_t request);
// BLOCK# (read 1) and BUFFER# (read 0) on the node's stack.
void v4_block_get(NodeBlocks* blocks, NodeState* node, int32_t read);
// 0, or 2 when the block could not be had or written (then restored).
int64_t v4_block_write_back(NodeBlocks* blocks, NodeState* node, uint32_t buffer);
// A buffer to reuse, emptied; *error 2 when a changed victim failed to write.
uint32_t v4_block_pick_buffer(NodeBlocks* blocks, NodeState* node, int64_t* error);

// Writes a capsule's text into kernel blocks: each "Block N" header line opens
// kernel block N - 2048 (filled with blanks), each following line takes the
// next of its 16 rows of 64 characters. The number of blocks written (the
// lowest kernel block in *lowest), or -1 at the first problem (N below 2048,
// a block not writable, a line above 64 characters, a 17th line).
int32_t v4_capsule_write_blocks(const uint8_t* text, const uint8_t* end, uint32_t* lowest);
