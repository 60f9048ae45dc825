// Virtio-blk driver: bring-up over the shared transport, the polled
// three-descriptor request and the BlockDeviceOps table.
//
// States: not probed -> open (probe succeeded) -> out of service (after the
// first time-out; sticky). The driver record is static; block_count stays 0
// until bring-up completes, so no operation reaches an unset queue.
#include "drevalcore/virtio/virtio_blk.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/log/log.h"
#include "drevalcore/arch/mmio.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/virtio/virtio.h"

namespace {

constexpr uint32_t BLOCK_BYTES = 1024;
constexpr uint32_t SECTOR_BYTES = 512;
constexpr uint16_t MAX_DEVICE_QUEUE = 32768;
constexpr uint8_t STATUS_PENDING = 0xFF;
// A wait also ends when the clock has not moved for this many polls, so a
// clock that never started cannot hold a request for ever.
constexpr uint32_t STALLED_CLOCK_POLLS = 1u << 25;

struct VirtioBlkState {
  VirtioQueueState q;
  uint64_t capacity;     // 512-byte sectors
  uint64_t block_count;  // capacity / 2
  VirtioBlkReqHeader* header;
  uint8_t* bounce;  // 1024 bytes
  volatile uint8_t* status;
  uint32_t out_of_service;
  uint32_t ready;  // bring-up completed
};
constinit VirtioBlkState blk = {};

uint64_t addr_of(const volatile void* p) { return reinterpret_cast<uint64_t>(const_cast<void*>(p)); }

// BlockDevice counts are 32-bit; a larger disk shows its first 2^32 - 1 blocks.
uint32_t device_blocks() {
  return blk.block_count > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(blk.block_count);
}

int32_t bringup_failed(const char* line) {
  console_println(line);
  return VIRTIO_BLK_EBRINGUP;
}

// Polls for the completion of the request just submitted. false on time-out.
bool wait_for_completion() {
  uint64_t start = timer_monotonic_ns();
  uint64_t seen = start;
  uint32_t still = 0;
  while (virtio_used_idx(&blk.q) != blk.q.avail_shadow) {
    cpu_relax();
    virtio_poll_step();
    uint64_t now = timer_monotonic_ns();
    if (now - start > VIRTIO_BLK_TIMEOUT_NS) return false;
    if (now != seen) {
      seen = now;
      still = 0;
    } else if (++still >= STALLED_CLOCK_POLLS) {
      return false;
    }
  }
  return true;
}

}  // namespace

uint64_t virtio_blk_find_cap(const PciFunction* f, uint8_t cfg_type, uint32_t* notify_mult) {
  return virtio_find_cap(f, cfg_type, notify_mult);
}

int32_t virtio_blk_init(const PciFunction* f) {
  blk = VirtioBlkState{};
  pci_enable_device(f);
  if (virtio_locate(&blk.q, f, false) != VIRTIO_OK) return bringup_failed("virtio-blk: cap walk failed");
  if (virtio_negotiate(&blk.q) != VIRTIO_OK) return bringup_failed("virtio-blk: FEATURES_OK rejected");

  uint16_t qsize = virtio_select_queue0(&blk.q);
  if (qsize < VIRTIO_BLK_MIN_QUEUE || qsize > MAX_DEVICE_QUEUE) return bringup_failed("virtio-blk: bad queue size");
  uint16_t entries = qsize < VIRTIO_BLK_MAX_QUEUE ? qsize : VIRTIO_BLK_MAX_QUEUE;
  if (virtio_queue_alloc(&blk.q, entries) != VIRTIO_OK) return bringup_failed("virtio-blk: queue alloc failed");

  blk.header = static_cast<VirtioBlkReqHeader*>(kmalloc_aligned(sizeof(VirtioBlkReqHeader), 16));
  blk.bounce = static_cast<uint8_t*>(kmalloc_aligned(BLOCK_BYTES, 512));
  blk.status = static_cast<uint8_t*>(kmalloc(1));
  if (!blk.header || !blk.bounce || !blk.status) return bringup_failed("virtio-blk: buf alloc failed");
  virtio_queue_enable(&blk.q);

  uint64_t capacity = VIRTIO_BLK_DEFAULT_SECTORS;
  if (blk.q.device_cfg != 0)
    capacity = mmio_read32(blk.q.device_cfg) | (static_cast<uint64_t>(mmio_read32(blk.q.device_cfg + 4)) << 32);
  blk.capacity = capacity;
  blk.block_count = capacity / 2;
  virtio_driver_ok(&blk.q);
  blk.ready = 1;
  return VIRTIO_BLK_OK;
}

int32_t virtio_blk_probe(BlockDevice* dev) {
  if (!dev) return VIRTIO_BLK_ENODEV;
  PciFunction f;
  if (pci_find_device(VIRTIO_VENDOR, VIRTIO_BLK_DEVICE_ID, &f) != PCI_OK &&
      pci_find_device(VIRTIO_VENDOR, VIRTIO_BLK_TRANSITIONAL_ID, &f) != PCI_OK) {
    console_println("virtio-blk: no device on PCI bus 0");
    return VIRTIO_BLK_ENODEV;
  }
  console_println("virtio-blk: found device");
  int32_t r = virtio_blk_init(&f);
  if (r != VIRTIO_BLK_OK) return r;
  BlockDeviceConfig cfg{BLOCK_BYTES, device_blocks(), nullptr};
  return blkdev_open(dev, &virtio_blk_ops, &cfg);
}

int32_t virtio_blk_request(int32_t write, uint64_t sector, void* buf, uint32_t len) {
  if (blk.out_of_service || !blk.ready) return VIRTIO_BLK_EIO;

  blk.header->type = write ? VIRTIO_BLK_T_OUT : VIRTIO_BLK_T_IN;
  blk.header->reserved = 0;
  blk.header->sector = sector;
  *blk.status = STATUS_PENDING;
  uint16_t data_flags = VIRTQ_DESC_F_NEXT | (write ? 0 : VIRTQ_DESC_F_WRITE);
  virtio_set_desc(&blk.q, 0, addr_of(blk.header), sizeof(VirtioBlkReqHeader), VIRTQ_DESC_F_NEXT, 1);
  virtio_set_desc(&blk.q, 1, addr_of(buf), len, data_flags, 2);
  virtio_set_desc(&blk.q, 2, addr_of(blk.status), 1, VIRTQ_DESC_F_WRITE, 0);
  virtio_submit(&blk.q, 0);

  if (!wait_for_completion()) {
    log_message(LOG_ERROR,
                "virtio_blk: request never completed in 5 s (write=%d sector=%llu) -- the disk is taken out of service",
                write ? 1 : 0, sector);
    blk.out_of_service = 1;
    return VIRTIO_BLK_EIO;
  }
  blk.q.last_used = virtio_used_idx(&blk.q);
  return *blk.status == 0 ? VIRTIO_BLK_OK : VIRTIO_BLK_EIO;
}

int32_t virtio_blk_op_open(BlockDevice* dev, const BlockDeviceConfig*) {
  if (!dev) return BLKDEV_EARG;
  dev->priv = &blk;
  dev->block_size = BLOCK_BYTES;
  dev->block_count = device_blocks();
  return BLKDEV_OK;
}

int32_t virtio_blk_op_close(BlockDevice*) { return BLKDEV_OK; }

int32_t virtio_blk_op_read(BlockDevice* dev, uint32_t block, void* buf) {
  if (!dev || !buf || block >= blk.block_count) return BLKDEV_EARG;
  int32_t r = virtio_blk_request(0, 2ull * block, blk.bounce, BLOCK_BYTES);
  if (r != VIRTIO_BLK_OK) return r;  // the caller's buffer is left as it was
  rt::memcpy(buf, blk.bounce, BLOCK_BYTES);
  return BLKDEV_OK;
}

int32_t virtio_blk_op_write(BlockDevice* dev, uint32_t block, const void* buf) {
  if (!dev || !buf || block >= blk.block_count) return BLKDEV_EARG;
  rt::memcpy(blk.bounce, buf, BLOCK_BYTES);
  return virtio_blk_request(1, 2ull * block, blk.bounce, BLOCK_BYTES);
}

// Every write has completed when write_block returns; no flush is sent.
int32_t virtio_blk_op_flush(BlockDevice*) { return BLKDEV_OK; }

int32_t virtio_blk_op_info(BlockDevice* dev, BlockDeviceInfo* out) {
  if (!dev || !out) return BLKDEV_EARG;
  out->block_size = BLOCK_BYTES;
  out->block_count = device_blocks();
  out->sector_size = SECTOR_BYTES;
  out->total_bytes = blk.capacity * SECTOR_BYTES;
  out->read_only = 0;
  return BLKDEV_OK;
}

constinit const BlockDeviceOps virtio_blk_ops = {
    virtio_blk_op_open,  virtio_blk_op_close, virtio_blk_op_read,
    virtio_blk_op_write, virtio_blk_op_flush, virtio_blk_op_info,
};

uint64_t virtio_blk_capacity() { return blk.capacity; }
uint32_t virtio_blk_out_of_service() { return blk.out_of_service; }
