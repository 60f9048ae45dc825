// Building and reading messages in host buffers.
#include "message.h"

uint32_t mesh_message_build(MessageBuffer* b, uint64_t to, uint64_t from, uint64_t type, const uint8_t* text,
                            uint32_t length) {
  uint32_t n = mesh_message_cells(length);
  if (n == 0) return 0;
  b->cells[MESSAGE_TO] = to;
  b->cells[MESSAGE_FROM] = from;
  b->cells[MESSAGE_TYPE] = type;
  b->cells[MESSAGE_TTL] = 0;
  b->cells[MESSAGE_ACL] = 0;
  b->cells[MESSAGE_SEQUENCE] = 0;
  b->cells[MESSAGE_LENGTH] = length;
  // The text cells must start at zero because the loop below ORs characters in. It also leaves the
  // unused high bytes of a partly filled last cell zero.
  for (uint32_t i = MESSAGE_HEADER_CELLS; i < n; i++) b->cells[i] = 0;
  // Character 5, for example, goes to cell 7 + 1, shifted left by 8 bits, which is where
  // mesh_message_char looks for it.
  for (uint32_t i = 0; i < length; i++)
    b->cells[MESSAGE_HEADER_CELLS + i / 4] |= static_cast<uint64_t>(text[i]) << (8 * (i % 4));
  b->count = n;
  return n;
}

uint32_t mesh_message_length(const uint64_t* message) {
  uint64_t length = message[MESSAGE_LENGTH];
  return length <= MESSAGE_TEXT_MAX ? static_cast<uint32_t>(length) : 0;
}

uint8_t mesh_message_char(const uint64_t* message, uint32_t k) {
  if (k >= mesh_message_length(message)) return 0;
  return static_cast<uint8_t>(message[MESSAGE_HEADER_CELLS + k / 4] >> (8 * (k % 4)));
}

int32_t mesh_message_append(MessageBuffer* b, uint64_t cell) {
  if (b->count < MESSAGE_CELLS_MAX) b->cells[b->count++] = cell;
  // The length cell is the last of the header, so it is read only once the header is complete. A
  // length that is no message gives n = 0 and never counts as whole.
  if (b->count < MESSAGE_HEADER_CELLS) return 0;
  uint32_t n = mesh_message_cells(b->cells[MESSAGE_LENGTH]);
  return (n != 0 && b->count >= n) ? 1 : 0;
}
