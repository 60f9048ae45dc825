// Virtio-input driver: bring-up with pre-posted event buffers, INTx routing to
// the GIC, the interrupt handler and the 16-slot key ring.
//
// The key ring's indexes are published with release stores and read with
// acquire loads: the handler and the foreground share one core, and this keeps
// the compiler from moving an entry across the index that covers it.
#include "drevalcore/virtio/virtio_input.h"

#include "drevalcore/console/console.h"
#include "drevalcore/console/console_break.h"
#include "drevalcore/irq/gic.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/arch/mmio.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/virtio/virtio.h"

namespace {

struct VirtioInputState {
  VirtioQueueState q;
  volatile VirtioInputEvent* events;  // q.size records, one per descriptor
};
constinit VirtioInputState input = {};

constinit uint32_t ready = 0;
constinit uint32_t irq_count = 0;
constinit uint32_t routed_intid = 0;

struct KeyRingEntry {
  uint16_t code;
  int32_t value;
};
constinit KeyRingEntry key_ring[VIRTIO_INPUT_RING_SLOTS] = {};
constinit uint32_t ring_read = 0;   // advanced only by the foreground
constinit uint32_t ring_write = 0;  // advanced only by the interrupt handler

uint64_t addr_of(const volatile void* p) { return reinterpret_cast<uint64_t>(const_cast<void*>(p)); }

int32_t bringup_failed(const char* line) {
  console_println(line);
  return VIRTIO_INPUT_EBRINGUP;
}

}  // namespace

uint64_t virtio_input_find_cap(const PciFunction* f, uint8_t cfg_type, uint32_t* notify_mult) {
  return virtio_find_cap(f, cfg_type, notify_mult);
}

int32_t virtio_input_route_irq(const PciFunction* f) {
  uint8_t pin = pci_dev_read8(f, PCI_CFG_INT_PIN);
  if (pin < 1 || pin > 4) {
    console_println("virtio-input: bad/absent INT_PIN");
    return VIRTIO_INPUT_ENODEV;
  }
  // The standard INTx swizzle onto four consecutive shared interrupts.
  uint32_t intid = VIRTIO_INPUT_INTID_BASE + (static_cast<uint32_t>(pin) - 1 + f->device) % 4;
  gic_enable_spi(intid);
  routed_intid = intid;
  return VIRTIO_INPUT_OK;
}

int32_t virtio_input_init(const PciFunction* f) {
  input = VirtioInputState{};
  pci_enable_device(f);
  uint16_t cmd = pci_dev_read16(f, PCI_CFG_COMMAND);
  if (cmd & PCI_CMD_INTX_DISABLE)
    pci_dev_write16(f, PCI_CFG_COMMAND, static_cast<uint16_t>(cmd & ~PCI_CMD_INTX_DISABLE));

  VirtioQueueState* q = &input.q;
  if (virtio_locate(q, f, true) != VIRTIO_OK) return bringup_failed("virtio-input: cap walk failed");
  if (virtio_negotiate(q) != VIRTIO_OK) return bringup_failed("virtio-input: FEATURES_OK rejected");
  if (virtio_num_queues(q) == 0) return bringup_failed("virtio-input: no queues reported");
  uint16_t qsize = virtio_select_queue0(q);
  if (qsize == 0) return bringup_failed("virtio-input: bad eventq size");
  uint16_t n = qsize < VIRTIO_INPUT_MAX_BUFFERS ? qsize : VIRTIO_INPUT_MAX_BUFFERS;

  if (virtio_queue_alloc(q, n) != VIRTIO_OK) return bringup_failed("virtio-input: alloc failed");
  void* events = kmalloc_aligned(n * sizeof(VirtioInputEvent), 8);
  if (!events) return bringup_failed("virtio-input: alloc failed");
  rt::memset(events, 0, n * sizeof(VirtioInputEvent));
  input.events = static_cast<volatile VirtioInputEvent*>(events);
  virtio_queue_enable(q);

  // Every buffer is handed to the device before the first interrupt can come.
  for (uint16_t i = 0; i < n; i++) {
    virtio_set_desc(q, i, addr_of(&input.events[i]), sizeof(VirtioInputEvent), VIRTQ_DESC_F_WRITE, 0);
    virtio_publish(q, i);
  }
  virtio_notify(q);

  if (virtio_input_route_irq(f) != VIRTIO_INPUT_OK)
    return bringup_failed("virtio-input: interrupt route unavailable, device idle");
  virtio_driver_ok(q);
  return VIRTIO_INPUT_OK;
}

int32_t virtio_input_probe() {
  PciFunction f;
  if (pci_find_device(VIRTIO_VENDOR, VIRTIO_INPUT_DEVICE_ID, &f) != PCI_OK) {
    console_println("virtio-input: no device on PCI bus 0");
    return VIRTIO_INPUT_ENODEV;
  }
  console_println("virtio-input: found device");
  int32_t r = virtio_input_init(&f);
  if (r != VIRTIO_INPUT_OK) return r;
  ready = 1;
  console_println("virtio-input: driver ready");
  return VIRTIO_INPUT_OK;
}

void virtio_input_irq() {
  if (!ready) return;
  irq_count++;
  VirtioQueueState* q = &input.q;
  (void)mmio_read8(q->isr);  // reading the ISR status acknowledges the interrupt

  while (virtio_used_idx(q) != q->last_used) {
    uint32_t id = virtio_used_elem(q, q->last_used).id;
    // An id that names no buffer of ours is skipped, never followed.
    if (id < q->size) {
      volatile VirtioInputEvent& ev = input.events[id];
      // The break chord's C is no key: it raises the break instead.
      if (ev.type == EV_KEY && !console_break_key_event(ev.code, static_cast<int32_t>(ev.value)))
        virtio_input_put_key(ev.code, static_cast<int32_t>(ev.value));
      virtio_publish(q, static_cast<uint16_t>(id));
    }
    q->last_used = static_cast<uint16_t>(q->last_used + 1);
  }
  virtio_notify(q);
}

void virtio_input_put_key(uint16_t code, int32_t value) {
  uint32_t w = __atomic_load_n(&ring_write, __ATOMIC_RELAXED);
  uint32_t next = (w + 1) % VIRTIO_INPUT_RING_SLOTS;
  if (next == __atomic_load_n(&ring_read, __ATOMIC_ACQUIRE)) return;  // full: keep the older events
  key_ring[w] = KeyRingEntry{code, value};
  __atomic_store_n(&ring_write, next, __ATOMIC_RELEASE);
}

int32_t virtio_input_get_key(uint16_t* code, int32_t* value) {
  uint32_t r = __atomic_load_n(&ring_read, __ATOMIC_RELAXED);
  if (r == __atomic_load_n(&ring_write, __ATOMIC_ACQUIRE)) return 0;
  KeyRingEntry e = key_ring[r];
  if (code) *code = e.code;
  if (value) *value = e.value;
  __atomic_store_n(&ring_read, (r + 1) % VIRTIO_INPUT_RING_SLOTS, __ATOMIC_RELEASE);
  return 1;
}

uint32_t virtio_input_intid() { return routed_intid; }
uint32_t virtio_input_irq_count() { return irq_count; }
uint32_t virtio_input_ready() { return ready; }

#if defined(DREVALCORE_HOST)
void virtio_input_reset_for_tests() {
  input = VirtioInputState{};
  ready = 0;
  irq_count = 0;
  routed_intid = 0;
  ring_read = 0;
  ring_write = 0;
}
#endif
