// CRC-64: table built on first use, one lookup per byte.
#include "drevalcore/math/crc64.h"

namespace {

constinit uint64_t crc64_table[256] = {};
constinit uint8_t crc64_table_built = 0;

}  // namespace

void crc64_init_table() {
  if (crc64_table_built) return;
  for (uint32_t i = 0; i < 256; i++) {
    uint64_t a = i;
    for (int bit = 0; bit < 8; bit++) a = (a & 1) ? (a >> 1) ^ CRC64_POLY : a >> 1;
    crc64_table[i] = a;
  }
  crc64_table_built = 1;
}

uint64_t crc64(const void* bytes, uint64_t length) {
  if (length == 0) return 0;
  crc64_init_table();
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint64_t crc = ~0ull;
  for (uint64_t i = 0; i < length; i++) crc = crc64_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
  return crc ^ ~0ull;
}
