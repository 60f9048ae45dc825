// XXH64, the 64-bit hash of the xxHash family: the identity and integrity
// hash of every capsule and the hash behind a VM's dictionary fingerprint.
//
// One-shot: xxh64(data, length, seed). Streaming: xxh64_reset, any number of
// xxh64_update calls (any split of the input gives the same value), then
// xxh64_digest, which leaves the state unchanged. The state lives in the
// caller's storage and owns nothing. Every caller in the system uses seed 0.
#pragma once

#include "drevalcore/rt/types.h"

struct Xxh64State {
  uint64_t total_length;  // bytes fed so far
  uint64_t acc[4];        // lanes 1 to 4
  uint8_t buffer[32];     // input not yet consumed as a whole stripe
  uint32_t buffered;      // 0..31 between calls
  uint64_t seed;
};

uint64_t xxh64(const void* data, uint64_t length, uint64_t seed);
void xxh64_reset(Xxh64State* state, uint64_t seed);
void xxh64_update(Xxh64State* state, const void* data, uint64_t length);
uint64_t xxh64_digest(const Xxh64State* state);
