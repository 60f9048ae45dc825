// Virtio-rng driver: bring-up over the shared transport, one receive request
// at a time through the single descriptor, and the fill loop.
//
// A request polls the used idx a fixed number of times with no yield and no
// clock; a fill allows a bounded number of empty replies, so no call can wait
// for ever on a silent or stingy device.
#include "drevalcore/virtio/virtio_rng.h"

#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/virtio/virtio.h"

namespace {

struct VirtioRngState {
  VirtioQueueState q;
  uint8_t* buffer;  // VIRTIO_RNG_BUFFER_BYTES, device-written
};
constinit VirtioRngState rng = {};
constinit uint32_t present = 0;

uint64_t addr_of(const volatile void* p) { return reinterpret_cast<uint64_t>(const_cast<void*>(p)); }

int32_t bringup_failed(const char* line) {
  console_println(line);
  return VIRTIO_RNG_EFAIL;
}

}  // namespace

uint64_t virtio_rng_find_cap(const PciFunction* f, uint8_t cfg_type, uint32_t* notify_mult) {
  return virtio_find_cap(f, cfg_type, notify_mult);
}

int32_t virtio_rng_init(const PciFunction* f) {
  rng = VirtioRngState{};
  pci_enable_device(f);
  VirtioQueueState* q = &rng.q;
  if (virtio_locate(q, f, false) != VIRTIO_OK) return bringup_failed("virtio-rng: cap walk failed");
  if (virtio_negotiate(q) != VIRTIO_OK) return bringup_failed("virtio-rng: FEATURES_OK rejected");
  if (virtio_select_queue0(q) == 0) return bringup_failed("virtio-rng: bad queue size");
  if (virtio_queue_alloc(q, 1) != VIRTIO_OK) return bringup_failed("virtio-rng: queue alloc failed");
  rng.buffer = static_cast<uint8_t*>(kmalloc_aligned(VIRTIO_RNG_BUFFER_BYTES, 16));
  if (!rng.buffer) return bringup_failed("virtio-rng: buf alloc failed");
  virtio_queue_enable(q);
  virtio_driver_ok(q);
  return VIRTIO_RNG_OK;
}

int32_t virtio_rng_probe() {
  PciFunction f;
  if (pci_find_device(VIRTIO_VENDOR, VIRTIO_RNG_DEVICE_ID, &f) != PCI_OK &&
      pci_find_device(VIRTIO_VENDOR, VIRTIO_RNG_TRANSITIONAL_ID, &f) != PCI_OK) {
    console_println("virtio-rng: no device on PCI bus 0");
    return VIRTIO_RNG_ENODEV;
  }
  console_println("virtio-rng: found device");
  int32_t r = virtio_rng_init(&f);
  if (r == VIRTIO_RNG_OK) present = 1;
  return r;
}

int32_t virtio_rng_request(uint32_t* len_out) {
  if (!present) return VIRTIO_RNG_EFAIL;
  VirtioQueueState* q = &rng.q;
  virtio_set_desc(q, 0, addr_of(rng.buffer), VIRTIO_RNG_BUFFER_BYTES, VIRTQ_DESC_F_WRITE, 0);
  virtio_submit(q, 0);
  for (uint32_t polls = 0; polls < VIRTIO_RNG_POLL_LIMIT; polls++) {
    uint16_t used = virtio_used_idx(q);
    if (used != q->last_used) {
      uint32_t got = virtio_used_elem(q, static_cast<uint16_t>(used - 1)).len;
      if (got > VIRTIO_RNG_BUFFER_BYTES) got = VIRTIO_RNG_BUFFER_BYTES;
      q->last_used = used;
      if (len_out) *len_out = got;
      return VIRTIO_RNG_OK;
    }
    virtio_poll_step();
  }
  return VIRTIO_RNG_EFAIL;
}

int32_t virtio_rng_fill(void* buf, uint64_t len) {
  if (!present) return VIRTIO_RNG_ENODEV;
  if (!buf) return VIRTIO_RNG_EFAIL;
  uint8_t* out = static_cast<uint8_t*>(buf);
  uint64_t filled = 0;
  uint32_t empty = 0;
  while (filled < len) {
    uint32_t got = 0;
    if (virtio_rng_request(&got) != VIRTIO_RNG_OK) return VIRTIO_RNG_EFAIL;
    if (got == 0) {
      if (++empty >= VIRTIO_RNG_EMPTY_LIMIT) return VIRTIO_RNG_EFAIL;
      continue;
    }
    uint64_t take = len - filled < got ? len - filled : got;
    rt::memcpy(out + filled, rng.buffer, take);
    filled += take;
  }
  return VIRTIO_RNG_OK;
}

uint32_t virtio_rng_present() { return present; }
const uint8_t* virtio_rng_buffer() { return rng.buffer; }

#if defined(DREVALCORE_HOST)
void virtio_rng_reset_for_tests() {
  rng = VirtioRngState{};
  present = 0;
}
#endif
