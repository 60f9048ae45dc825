// Modern virtio-over-PCI transport and split virtqueues, shared by the
// virtio-blk, virtio-input and virtio-rng drivers.
//
// A driver keeps one static VirtioQueueState (queue 0 only; no MSI-X, no event
// index) and brings its device up in this order:
//   pci_enable_device; virtio_locate (capability walk);
//   virtio_negotiate (reset, ACKNOWLEDGE, DRIVER, VERSION_1, FEATURES_OK);
//   virtio_select_queue0 and its own test of the size; virtio_queue_alloc;
//   its own buffers; virtio_queue_enable; its own steps; virtio_driver_ok.
// Requests are published with virtio_submit; completion is seen by comparing
// virtio_used_idx with the driver's indexes.
//
// Rules: memory is identity-mapped, so heap pointers are the addresses handed
// to the device. The rings are memory shared with the device and are read and
// written only through the volatile accessors here, with virtio_barrier
// between a ring entry and its index and between the index and the notify.
#pragma once

#include "drevalcore/pci/pci.h"
#include "drevalcore/rt/types.h"

// Capability types (cfg_type of a vendor-specific PCI capability).
enum VirtioCapType : uint8_t {
  VIRTIO_CAP_COMMON = 1,
  VIRTIO_CAP_NOTIFY = 2,
  VIRTIO_CAP_ISR = 3,
  VIRTIO_CAP_DEVICE = 4,
};

constexpr uint8_t PCI_CAP_VENDOR = 0x09;
constexpr uint32_t VIRTIO_CAP_WALK_LIMIT = 48;
constexpr uint16_t VIRTIO_VENDOR = 0x1AF4;

// Virtio PCI capability (in configuration space).
struct VirtioPciCap {
  uint8_t cap_vndr;  // 0x09: vendor-specific
  uint8_t cap_next;
  uint8_t cap_len;
  uint8_t cfg_type;  // VirtioCapType
  uint8_t bar;       // 0..5
  uint8_t padding[3];
  uint32_t offset;  // within the BAR
  uint32_t length;
  // notify_off_multiplier (u32) follows for VIRTIO_CAP_NOTIFY
};
static_assert(sizeof(VirtioPciCap) == 16, "virtio PCI capability is 16 bytes");
constexpr uint32_t VIRTIO_CAP_NOTIFY_MULT = 16;

// Common configuration structure (device memory, reached through mmio_*).
struct VirtioCommonCfg {
  uint32_t device_feature_select;
  uint32_t device_feature;
  uint32_t driver_feature_select;
  uint32_t driver_feature;
  uint16_t msix_config;
  uint16_t num_queues;
  uint8_t device_status;
  uint8_t config_generation;
  uint16_t queue_select;
  uint16_t queue_size;
  uint16_t queue_msix_vector;
  uint16_t queue_enable;
  uint16_t queue_notify_off;
  uint64_t queue_desc;
  uint64_t queue_driver;
  uint64_t queue_device;
};
static_assert(offsetof(VirtioCommonCfg, driver_feature_select) == 8, "common cfg layout");
static_assert(offsetof(VirtioCommonCfg, msix_config) == 16, "common cfg layout");
static_assert(offsetof(VirtioCommonCfg, device_status) == 20, "common cfg layout");
static_assert(offsetof(VirtioCommonCfg, queue_select) == 22, "common cfg layout");
static_assert(offsetof(VirtioCommonCfg, queue_notify_off) == 30, "common cfg layout");
static_assert(offsetof(VirtioCommonCfg, queue_desc) == 32, "common cfg layout");
static_assert(offsetof(VirtioCommonCfg, queue_device) == 48, "common cfg layout");

enum VirtioStatus : uint8_t {
  VIRTIO_STATUS_ACKNOWLEDGE = 1,
  VIRTIO_STATUS_DRIVER = 2,
  VIRTIO_STATUS_DRIVER_OK = 4,
  VIRTIO_STATUS_FEATURES_OK = 8,
  VIRTIO_STATUS_FAILED = 128,
};

constexpr uint16_t VIRTIO_NO_VECTOR = 0xFFFF;

// Split virtqueue descriptor.
struct VirtqDesc {
  uint64_t addr;
  uint32_t len;
  uint16_t flags;  // VIRTQ_DESC_F_*
  uint16_t next;
};
static_assert(sizeof(VirtqDesc) == 16, "virtqueue descriptor is 16 bytes");

enum VirtqDescFlag : uint16_t {
  VIRTQ_DESC_F_NEXT = 1,
  VIRTQ_DESC_F_WRITE = 2,  // device writes the buffer
};

// Used ring element.
struct VirtqUsedElem {
  uint32_t id;
  uint32_t len;
};
static_assert(sizeof(VirtqUsedElem) == 8, "used element is 8 bytes");

// Ring sizes: available ring {flags, idx, ring[n], used_event} and used ring
// {flags, idx, elems[n], avail_event}.
constexpr uint64_t virtq_desc_bytes(uint32_t n) { return 16ull * n; }
constexpr uint64_t virtq_avail_bytes(uint32_t n) { return 2ull * n + 6; }
constexpr uint64_t virtq_used_bytes(uint32_t n) { return 8ull * n + 6; }

// One driver's transport state; the driver's own fields live beside it.
struct VirtioQueueState {
  uint64_t common;             // common configuration address
  uint64_t notify_base;        // notification structure address
  uint32_t notify_multiplier;  // notify_off_multiplier
  uint16_t notify_off;         // queue 0's queue_notify_off
  uint16_t size;               // entries in use
  uint64_t isr;                // ISR status address (0 unless asked for)
  uint64_t device_cfg;         // device-specific configuration (0 when absent)
  volatile VirtqDesc* desc;
  volatile uint16_t* avail;  // [0] flags, [1] idx, [2 + i] ring[i]
  volatile uint8_t* used;    // flags u16, idx u16, then VirtqUsedElem[n]
  uint16_t avail_shadow;     // the last available idx published
  uint16_t last_used;        // the used idx consumed so far
};

enum VirtioResult : int32_t {
  VIRTIO_OK = 0,
  VIRTIO_EFAIL = -1,
};

// Address of the first structure of cfg_type (BAR address + offset), or 0. For
// VIRTIO_CAP_NOTIFY the multiplier is stored through notify_mult (may be null).
uint64_t virtio_find_cap(const PciFunction* f, uint8_t cfg_type, uint32_t* notify_mult);
// Capability walk for the common, notification (and, with need_isr, ISR)
// structures; the device-specific structure is recorded when present.
// 0, or -1 when a required one is missing.
int32_t virtio_locate(VirtioQueueState* q, const PciFunction* f, bool need_isr);
// Reset, ACKNOWLEDGE | DRIVER, VERSION_1 only, FEATURES_OK read back.
// -1 (status FAILED written) when the device refuses.
int32_t virtio_negotiate(VirtioQueueState* q);
uint16_t virtio_num_queues(const VirtioQueueState* q);
// Selects queue 0 and returns the queue_size the device reports.
uint16_t virtio_select_queue0(VirtioQueueState* q);
// Writes the entry count, notes queue_notify_off, clears both MSI-X vectors
// and allocates the three zeroed rings. -1 when an allocation fails.
int32_t virtio_queue_alloc(VirtioQueueState* q, uint16_t entries);
// Hands the ring addresses to the device and enables queue 0.
void virtio_queue_enable(VirtioQueueState* q);
void virtio_set_status(VirtioQueueState* q, uint8_t status);
uint8_t virtio_get_status(const VirtioQueueState* q);
void virtio_driver_ok(VirtioQueueState* q);

// Places head in the next available slot, publishes the new idx and notifies.
void virtio_submit(VirtioQueueState* q, uint16_t head);
// Publishes head without notifying (several at once, then virtio_notify).
void virtio_publish(VirtioQueueState* q, uint16_t head);
void virtio_notify(VirtioQueueState* q);
void virtio_set_desc(VirtioQueueState* q, uint16_t i, uint64_t addr, uint32_t len, uint16_t flags, uint16_t next);
uint16_t virtio_used_idx(const VirtioQueueState* q);
VirtqUsedElem virtio_used_elem(const VirtioQueueState* q, uint16_t slot);

// Orders ring memory against the index updates and the device.
inline void virtio_barrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

// Called once per round of every completion poll. Does nothing on the image;
// on the host it runs the test's device-step hook.
void virtio_poll_step();

#if defined(DREVALCORE_HOST)
// Host tests only: a function run on every poll round (a fake device's step,
// a clock advance); null for none.
void virtio_set_poll_hook(void (*hook)());
#endif
