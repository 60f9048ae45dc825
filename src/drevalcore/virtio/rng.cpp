// Entropy source selection. The backend flag is set once by rng_init and
// never changes; without a backend every request is refused.
#include "drevalcore/virtio/rng.h"

#include "drevalcore/console/console.h"
#include "drevalcore/virtio/virtio_rng.h"

namespace {
constinit uint32_t backend_virtio = 0;
}  // namespace

int32_t rng_init() {
  if (virtio_rng_probe() != VIRTIO_RNG_OK) {
    backend_virtio = 0;
    console_println(
        "rng: WARNING \xE2\x80\x94 no entropy backend available; rng_get_bytes() will refuse (no deterministic seed "
        "fallback)");
    return RNG_EUNAVAILABLE;
  }
  backend_virtio = 1;
  console_println("rng: backend = virtio-rng");
  return RNG_OK;
}

int32_t rng_available() { return backend_virtio ? 1 : 0; }

int32_t rng_get_bytes(void* buf, uint64_t len) {
  if (!buf || len == 0 || !backend_virtio) return RNG_EUNAVAILABLE;
  return virtio_rng_fill(buf, len);
}

#if defined(DREVALCORE_HOST)
void rng_reset_for_tests() {
  backend_virtio = 0;
  virtio_rng_reset_for_tests();
}
#endif
