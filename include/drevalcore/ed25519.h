// Ed25519 signatures.
#pragma once

#include "drevalcore/types.h"

// 1 when the signature of the message verifies under the public key, else 0.
int32_t ed25519_verify(const uint8_t public_key[32], const uint8_t* message, uint64_t length,
                       const uint8_t signature[64]);
