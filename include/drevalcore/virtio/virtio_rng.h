// Virtio-rng (virtio entropy) driver: one 1-entry queue and one 64-byte
// receive buffer, each request polled for a bounded number of rounds.
//
// rng_init calls virtio_rng_probe; rng_get_bytes calls virtio_rng_fill. One
// request at a time, foreground only.
#pragma once

#include "drevalcore/pci/pci.h"
#include "drevalcore/rt/types.h"

constexpr uint16_t VIRTIO_RNG_DEVICE_ID = 0x1044;
constexpr uint16_t VIRTIO_RNG_TRANSITIONAL_ID = 0x1005;
constexpr uint32_t VIRTIO_RNG_BUFFER_BYTES = 64;
constexpr uint32_t VIRTIO_RNG_POLL_LIMIT = 0x2000000;  // 2^25 reads of the used idx
constexpr uint32_t VIRTIO_RNG_EMPTY_LIMIT = 64;        // empty replies allowed per fill

enum VirtioRngResult : int32_t {
  VIRTIO_RNG_OK = 0,
  VIRTIO_RNG_ENODEV = -1,
  VIRTIO_RNG_EFAIL = -2,  // bring-up failure, null buffer, failed request, too many empty replies
};

int32_t virtio_rng_probe();
int32_t virtio_rng_init(const PciFunction* f);
int32_t virtio_rng_fill(void* buf, uint64_t len);
// One request: 0 with 0..64 bytes in the receive buffer (count stored through
// len_out, may be null), -2 when the device did not answer in time.
int32_t virtio_rng_request(uint32_t* len_out);
uint32_t virtio_rng_present();
uint64_t virtio_rng_find_cap(const PciFunction* f, uint8_t cfg_type, uint32_t* notify_mult);
// The receive buffer (null before bring-up).
const uint8_t* virtio_rng_buffer();

#if defined(DREVALCORE_HOST)
// Host tests only: forget the device.
void virtio_rng_reset_for_tests();
#endif
