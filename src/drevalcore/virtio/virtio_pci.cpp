// Virtio-over-PCI transport: capability walk, device bring-up, queue 0 set-up
// and the split-ring submit and notify steps.
//
// Device registers go through mmio_* with their natural widths; 64-bit fields
// are written as two 32-bit halves, low first. Ring memory comes from the
// kernel heap and is shared with the device.
#include "drevalcore/mm/kheap.h"
#include "drevalcore/arch/mmio.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/virtio/virtio.h"

namespace {

#if defined(DREVALCORE_HOST)
using PollHook = void (*)();
constinit PollHook poll_hook = nullptr;
#endif

constexpr uint32_t VIRTIO_F_VERSION_1_WORD = 1;  // feature bit 32: word 1, bit 0

uint64_t cc(const VirtioQueueState* q, uint64_t field) { return q->common + field; }

void write_u64_halves(uint64_t addr, uint64_t v) {
  mmio_write32(addr, static_cast<uint32_t>(v));
  mmio_write32(addr + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t addr_of(const volatile void* p) { return reinterpret_cast<uint64_t>(const_cast<void*>(p)); }

void* zeroed(uint64_t size, uint64_t align) {
  void* p = kmalloc_aligned(size, align);
  if (p) rt::memset(p, 0, size);
  return p;
}

}  // namespace

uint64_t virtio_find_cap(const PciFunction* f, uint8_t cfg_type, uint32_t* notify_mult) {
  uint8_t pos = pci_dev_read8(f, PCI_CFG_CAP_PTR) & 0xFC;
  for (uint32_t visited = 0; pos != 0 && visited < VIRTIO_CAP_WALK_LIMIT; visited++) {
    uint8_t vndr = pci_dev_read8(f, pos + offsetof(VirtioPciCap, cap_vndr));
    uint8_t next = pci_dev_read8(f, pos + offsetof(VirtioPciCap, cap_next));
    if (vndr == PCI_CAP_VENDOR && pci_dev_read8(f, pos + offsetof(VirtioPciCap, cfg_type)) == cfg_type) {
      uint8_t bar = pci_dev_read8(f, pos + offsetof(VirtioPciCap, bar));
      uint64_t base = bar <= 5 ? pci_bar_address(f, bar) : 0;
      uint32_t off = pci_dev_read32(f, pos + offsetof(VirtioPciCap, offset));
      uint32_t len = pci_dev_read32(f, pos + offsetof(VirtioPciCap, length));
      if (base != 0 && pci_map_region(base + off, len) == 0) {
        if (cfg_type == VIRTIO_CAP_NOTIFY && notify_mult)
          *notify_mult = pci_dev_read32(f, pos + VIRTIO_CAP_NOTIFY_MULT);
        return base + off;
      }
    }
    pos = next & 0xFC;
  }
  return 0;
}

int32_t virtio_locate(VirtioQueueState* q, const PciFunction* f, bool need_isr) {
  q->common = virtio_find_cap(f, VIRTIO_CAP_COMMON, nullptr);
  q->notify_base = virtio_find_cap(f, VIRTIO_CAP_NOTIFY, &q->notify_multiplier);
  q->isr = need_isr ? virtio_find_cap(f, VIRTIO_CAP_ISR, nullptr) : 0;
  q->device_cfg = virtio_find_cap(f, VIRTIO_CAP_DEVICE, nullptr);
  if (q->common == 0 || q->notify_base == 0 || (need_isr && q->isr == 0)) return VIRTIO_EFAIL;
  return VIRTIO_OK;
}

void virtio_set_status(VirtioQueueState* q, uint8_t status) {
  mmio_write8(cc(q, offsetof(VirtioCommonCfg, device_status)), status);
}

uint8_t virtio_get_status(const VirtioQueueState* q) {
  return mmio_read8(cc(q, offsetof(VirtioCommonCfg, device_status)));
}

int32_t virtio_negotiate(VirtioQueueState* q) {
  virtio_set_status(q, 0);
  virtio_set_status(q, VIRTIO_STATUS_ACKNOWLEDGE);
  virtio_set_status(q, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER);
  // VERSION_1 is the only feature asked for; the device's offer is not read.
  mmio_write32(cc(q, offsetof(VirtioCommonCfg, driver_feature_select)), 1);
  mmio_write32(cc(q, offsetof(VirtioCommonCfg, driver_feature)), VIRTIO_F_VERSION_1_WORD);
  mmio_write32(cc(q, offsetof(VirtioCommonCfg, driver_feature_select)), 0);
  mmio_write32(cc(q, offsetof(VirtioCommonCfg, driver_feature)), 0);
  virtio_set_status(q, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_FEATURES_OK);
  if ((virtio_get_status(q) & VIRTIO_STATUS_FEATURES_OK) == 0) {
    virtio_set_status(q, VIRTIO_STATUS_FAILED);
    return VIRTIO_EFAIL;
  }
  return VIRTIO_OK;
}

uint16_t virtio_num_queues(const VirtioQueueState* q) {
  return mmio_read16(cc(q, offsetof(VirtioCommonCfg, num_queues)));
}

uint16_t virtio_select_queue0(VirtioQueueState* q) {
  mmio_write16(cc(q, offsetof(VirtioCommonCfg, queue_select)), 0);
  return mmio_read16(cc(q, offsetof(VirtioCommonCfg, queue_size)));
}

int32_t virtio_queue_alloc(VirtioQueueState* q, uint16_t entries) {
  mmio_write16(cc(q, offsetof(VirtioCommonCfg, queue_size)), entries);
  q->notify_off = mmio_read16(cc(q, offsetof(VirtioCommonCfg, queue_notify_off)));
  mmio_write16(cc(q, offsetof(VirtioCommonCfg, msix_config)), VIRTIO_NO_VECTOR);
  mmio_write16(cc(q, offsetof(VirtioCommonCfg, queue_msix_vector)), VIRTIO_NO_VECTOR);

  void* desc = zeroed(virtq_desc_bytes(entries), 64);
  void* avail = zeroed(virtq_avail_bytes(entries), 2);
  void* used = zeroed(virtq_used_bytes(entries), 4);
  if (!desc || !avail || !used) {
    kfree(desc);
    kfree(avail);
    kfree(used);
    return VIRTIO_EFAIL;
  }
  q->size = entries;
  q->desc = static_cast<volatile VirtqDesc*>(desc);
  q->avail = static_cast<volatile uint16_t*>(avail);
  q->used = static_cast<volatile uint8_t*>(used);
  q->avail_shadow = 0;
  q->last_used = 0;
  return VIRTIO_OK;
}

void virtio_queue_enable(VirtioQueueState* q) {
  write_u64_halves(cc(q, offsetof(VirtioCommonCfg, queue_desc)), addr_of(q->desc));
  write_u64_halves(cc(q, offsetof(VirtioCommonCfg, queue_driver)), addr_of(q->avail));
  write_u64_halves(cc(q, offsetof(VirtioCommonCfg, queue_device)), addr_of(q->used));
  mmio_write16(cc(q, offsetof(VirtioCommonCfg, queue_enable)), 1);
}

void virtio_driver_ok(VirtioQueueState* q) {
  virtio_set_status(
      q, VIRTIO_STATUS_ACKNOWLEDGE | VIRTIO_STATUS_DRIVER | VIRTIO_STATUS_FEATURES_OK | VIRTIO_STATUS_DRIVER_OK);
}

void virtio_set_desc(VirtioQueueState* q, uint16_t i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next) {
  volatile VirtqDesc& d = q->desc[i];
  d.addr = addr;
  d.len = len;
  d.flags = flags;
  d.next = next;
}

void virtio_publish(VirtioQueueState* q, uint16_t head) {
  q->avail[2 + q->avail_shadow % q->size] = head;
  virtio_barrier();  // the entry is visible before the index that covers it
  q->avail_shadow = static_cast<uint16_t>(q->avail_shadow + 1);
  q->avail[1] = q->avail_shadow;
}

void virtio_notify(VirtioQueueState* q) {
  virtio_barrier();  // the index is visible before the device looks
  mmio_write16(q->notify_base + static_cast<uint64_t>(q->notify_off) * q->notify_multiplier, 0);
}

void virtio_submit(VirtioQueueState* q, uint16_t head) {
  virtio_publish(q, head);
  virtio_notify(q);
}

uint16_t virtio_used_idx(const VirtioQueueState* q) {
  uint16_t idx = *reinterpret_cast<const volatile uint16_t*>(q->used + 2);
  virtio_barrier();  // what the device wrote before the index is read after it
  return idx;
}

VirtqUsedElem virtio_used_elem(const VirtioQueueState* q, uint16_t slot) {
  const volatile VirtqUsedElem* e = reinterpret_cast<const volatile VirtqUsedElem*>(q->used + 4) + slot % q->size;
  return VirtqUsedElem{e->id, e->len};
}

void virtio_poll_step() {
#if defined(DREVALCORE_HOST)
  if (poll_hook) poll_hook();
#endif
}

#if defined(DREVALCORE_HOST)
void virtio_set_poll_hook(void (*hook)()) { poll_hook = hook; }
#endif
