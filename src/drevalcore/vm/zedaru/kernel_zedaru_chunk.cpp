// Kernel-Zedaru chunks: texts longer than one slot split into messages that
// each carry a 12-byte KhChunkHeader (message id, index, last flag) and up to
// 1012 data bytes. kh_chunk_reassemble joins them in any order and checks
// every rule before it stores a byte.
#include "drevalcore/rt/rt.h"
#include "kernel_zedaru.h"

namespace {

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

KhChunkHeader header_of(const KhMessage* m) {
  return KhChunkHeader{read_u32(m->payload), read_u32(m->payload + 4), read_u32(m->payload + 8)};
}

}  // namespace

uint64_t kh_chunk_count(uint64_t n) { return n / KH_CHUNK_DATA + (n % KH_CHUNK_DATA ? 1 : 0); }

int32_t kh_chunk_reassemble(KhMessage* const* messages, uint32_t n, uint8_t* out, uint64_t capacity,
                            uint64_t* out_length) {
  if (!messages || !out || !out_length || n < 1 || n > KH_SLOT_COUNT) return -1;
  bool seen[KH_SLOT_COUNT] = {};
  uint32_t id = 0;
  uint64_t last_data = 0;
  for (uint32_t i = 0; i < n; i++) {
    const KhMessage* m = messages[i];
    if (!m || !m->payload_ptr || m->length < KH_CHUNK_HEADER_SIZE || m->length > KH_PAYLOAD_MAX) return -1;
    KhChunkHeader h = header_of(m);
    if (i == 0) id = h.message_id;
    if (h.message_id != id || h.index >= n || seen[h.index]) return -1;
    seen[h.index] = true;
    uint64_t data = m->length - KH_CHUNK_HEADER_SIZE;
    if (h.index == n - 1) {
      if (!h.last || data < 1) return -1;
      last_data = data;
    } else if (h.last || data != KH_CHUNK_DATA) {
      return -1;
    }
  }
  uint64_t total = static_cast<uint64_t>(n - 1) * KH_CHUNK_DATA + last_data;
  if (capacity < total) return -1;
  for (uint32_t i = 0; i < n; i++) {
    const KhMessage* m = messages[i];
    KhChunkHeader h = header_of(m);
    rt::memcpy(out + static_cast<uint64_t>(h.index) * KH_CHUNK_DATA, m->payload + KH_CHUNK_HEADER_SIZE,
               m->length - KH_CHUNK_HEADER_SIZE);
  }
  *out_length = total;
  return 0;
}
