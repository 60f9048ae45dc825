// Ed25519. This build has no signature arithmetic yet: nothing verifies.
#include "drevalcore/ed25519.h"

int32_t ed25519_verify(const uint8_t[32], const uint8_t*, uint64_t, const uint8_t[64]) { return 0; }
