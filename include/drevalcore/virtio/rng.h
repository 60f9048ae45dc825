// Entropy source: the system's one supply of unpredictable bytes (identities,
// volume and disk GUIDs, signature seeds).
//
// rng_init selects the backend once at start-up; rng_get_bytes then fills
// buffers from it. The only backend is a virtio-rng device: there is no
// software fallback, so without it every request is refused (-1) and callers
// must handle that. rng_available tells beforehand.
#pragma once

#include "drevalcore/rt/types.h"

enum RngResult : int32_t {
  RNG_OK = 0,
  RNG_EUNAVAILABLE = -1,  // no backend, null buffer or length 0
  RNG_EDEVICE = -2,       // the device failed or kept answering empty
};

// 0 backend selected, -1 none (a warning line is printed).
int32_t rng_init();
// 1 when an entropy backend was selected, else 0.
int32_t rng_available();
// Fills the buffer; 0 filled, -1 no backend, null buffer or length 0, -2
// device failure (bytes already received stay in buf).
int32_t rng_get_bytes(void* buf, uint64_t len);

#if defined(DREVALCORE_HOST)
// Host tests only: forget the backend choice and the device.
void rng_reset_for_tests();
#endif
