// Messages between nodes: 7 header cells (to, from, type, TTL, ACL tag,
// sequence, length) and the text, four characters to a cell, the first
// character in the lowest byte. A message takes 7 + (length + 3) / 4 cells,
// at most 263; a length outside 0..1024 is no message.
//
// The host builds its messages with mesh_message_build (TTL, ACL tag and
// sequence 0) and sends them as node 1.
#pragma once

#include "mesh.h"

enum MessageType : uint32_t {
  MESSAGE_TEXT = 1,     // text to be interpreted
  MESSAGE_PRINTED = 2,  // what a node printed
  MESSAGE_ENDED = 3,    // one cell: 0 QUIT, 1 completed, 2 an error
  MESSAGE_NACK = 4,     // one cell: the node a refused message was about
  MESSAGE_GONE = 5,     // one cell: the id of a killed node
};

constexpr uint64_t MESSAGE_HOST_ID = 1;
constexpr uint64_t MESSAGE_NODE_TTL = 16;  // what a node's messages start with

struct MessageBuffer {
  uint64_t cells[MESSAGE_CELLS_MAX];
  uint32_t count;
};

// The cells written, or 0 (buffer untouched) when the length is above 1024.
uint32_t mesh_message_build(MessageBuffer* buffer, uint64_t to, uint64_t from, uint64_t type, const uint8_t* text,
                            uint32_t length);
// The message's length cell, 0 when it is outside 0..1024.
uint32_t mesh_message_length(const uint64_t* message);
// Character k of the text (0 beyond the length).
uint8_t mesh_message_char(const uint64_t* message, uint32_t k);
// Appends one cell (at most 263 are kept); 1 once the message is whole: 7
// header cells and every cell its length asks for.
int32_t mesh_message_append(MessageBuffer* buffer, uint64_t cell);
