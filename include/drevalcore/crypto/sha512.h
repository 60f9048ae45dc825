// SHA-512 (the standard's hash of 512-bit digests), used by Ed25519 for the
// seed expansion, the signing nonce and the challenge hash.
//
// One-shot: sha512(data, length, digest). Streaming: sha512_init, any number
// of sha512_update calls (any split of the input gives the same digest), then
// sha512_final. The state lives in the caller's storage and owns nothing; the
// bit count is 64 bits wide (the high half of the length field is zero).
#pragma once

#include "drevalcore/rt/types.h"

struct Sha512State {
  uint64_t h[8];         // working hash values
  uint64_t bit_count;    // eight times the bytes fed
  uint8_t buffer[128];   // input not yet compressed
  uint64_t fill;         // 0..127 between calls
};

void sha512_init(Sha512State* state);
void sha512_update(Sha512State* state, const void* data, uint64_t length);
// Pads, compresses the last block(s) and writes the eight hash values
// big-endian. The state is spent afterwards.
void sha512_final(Sha512State* state, uint8_t digest[64]);
void sha512(const void* data, uint64_t length, uint8_t digest[64]);

// One application of the compression function to a 128-byte block.
void sha512_compress(Sha512State* state, const uint8_t block[128]);
inline uint64_t sha512_rotr(uint64_t x, uint32_t n) { return (x >> n) | (x << ((64 - n) & 63)); }
