// XXH64 over little-endian lanes, bytes taken unsigned. The one-shot hash is
// the streaming hash fed once; both share the stripe, merge and tail steps.
#include "drevalcore/crypto/xxh64.h"

namespace {

constexpr uint64_t PRIME64_1 = 0x9E3779B185EBCA87ull;
constexpr uint64_t PRIME64_2 = 0xC2B2AE3D27D4EB4Full;
constexpr uint64_t PRIME64_3 = 0x165667B19E3779F9ull;
constexpr uint64_t PRIME64_4 = 0x85EBCA77C2B2AE63ull;
constexpr uint64_t PRIME64_5 = 0x27D4EB2F165667C5ull;

uint64_t read_u64_le(const uint8_t* p) {
  uint64_t v = 0;
  for (int32_t i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

uint32_t read_u32_le(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t rotl64(uint64_t x, uint32_t r) { return (x << r) | (x >> (64 - r)); }

uint64_t lane_round(uint64_t acc, uint64_t lane) {
  acc += lane * PRIME64_2;
  acc = rotl64(acc, 31);
  return acc * PRIME64_1;
}

uint64_t merge_round(uint64_t h, uint64_t acc) {
  h ^= lane_round(0, acc);
  return h * PRIME64_1 + PRIME64_4;
}

uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= PRIME64_2;
  h ^= h >> 29;
  h *= PRIME64_3;
  h ^= h >> 32;
  return h;
}

void consume_stripe(uint64_t acc[4], const uint8_t* p) {
  for (uint32_t i = 0; i < 4; i++) acc[i] = lane_round(acc[i], read_u64_le(p + 8 * i));
}

// Steps after the stripes: length, 8-byte lanes, one 4-byte word, single bytes.
uint64_t finish(uint64_t h, uint64_t total_length, const uint8_t* tail, uint32_t n) {
  h += total_length;
  uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h ^= lane_round(0, read_u64_le(tail + i));
    h = rotl64(h, 27) * PRIME64_1 + PRIME64_4;
  }
  if (i + 4 <= n) {
    h ^= static_cast<uint64_t>(read_u32_le(tail + i)) * PRIME64_1;
    h = rotl64(h, 23) * PRIME64_2 + PRIME64_3;
    i += 4;
  }
  for (; i < n; i++) {
    h ^= static_cast<uint64_t>(tail[i]) * PRIME64_5;
    h = rotl64(h, 11) * PRIME64_1;
  }
  return avalanche(h);
}

}  // namespace

void xxh64_reset(Xxh64State* state, uint64_t seed) {
  state->total_length = 0;
  state->acc[0] = seed + PRIME64_1 + PRIME64_2;
  state->acc[1] = seed + PRIME64_2;
  state->acc[2] = seed;
  state->acc[3] = seed - PRIME64_1;
  for (uint32_t i = 0; i < sizeof state->buffer; i++) state->buffer[i] = 0;
  state->buffered = 0;
  state->seed = seed;
}

void xxh64_update(Xxh64State* state, const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  if (p == nullptr || length == 0) return;
  state->total_length += length;
  if (state->buffered + length < 32) {
    for (uint64_t i = 0; i < length; i++) state->buffer[state->buffered + i] = p[i];
    state->buffered += static_cast<uint32_t>(length);
    return;
  }
  if (state->buffered > 0) {
    uint32_t fill = 32 - state->buffered;
    for (uint32_t i = 0; i < fill; i++) state->buffer[state->buffered + i] = p[i];
    consume_stripe(state->acc, state->buffer);
    p += fill;
    length -= fill;
    state->buffered = 0;
  }
  for (; length >= 32; p += 32, length -= 32) consume_stripe(state->acc, p);
  for (uint64_t i = 0; i < length; i++) state->buffer[i] = p[i];
  state->buffered = static_cast<uint32_t>(length);
}

uint64_t xxh64_digest(const Xxh64State* state) {
  uint64_t h;
  if (state->total_length >= 32) {
    const uint64_t* a = state->acc;
    h = rotl64(a[0], 1) + rotl64(a[1], 7) + rotl64(a[2], 12) + rotl64(a[3], 18);
    for (uint32_t i = 0; i < 4; i++) h = merge_round(h, a[i]);
  } else {
    h = state->seed + PRIME64_5;
  }
  return finish(h, state->total_length, state->buffer, state->buffered);
}

uint64_t xxh64(const void* data, uint64_t length, uint64_t seed) {
  Xxh64State state;
  xxh64_reset(&state, seed);
  xxh64_update(&state, data, length);
  return xxh64_digest(&state);
}
