// blkio_usb: a configured bulk-only drive as a BlockDevice of 1 KiB blocks.
// Each block is one TEST UNIT READY and one READ(10) or WRITE(10) of the SCSI
// blocks it covers, through the controller's bounce buffer. The drive records
// live in a table of one array per controller, indexed by slot id, and are
// reused by the next drive in that slot.
#include "drevalcore/usb/blkio_usb.h"

#include "drevalcore/console/console.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"

namespace {

// Presents a bulk-only USB drive as a block device with 1024-byte blocks. blkio_usb_attach takes
// the capacity from the controller, works out how many SCSI blocks make one Forth block, fills the
// slot's drive record and opens the device with kOps. op_open stores that record in dev->priv,
// where the other operations find it. Reads and writes share the controller's bounce buffer and
// wait for the transfer to end, so transfers on one controller must not overlap.
constexpr uint32_t FORTH_BLOCK = 1024;

// Open devices point into drives through dev->priv, so an array that has been handed out must not
// be moved or freed.
struct DriveTableEntry {
  XhciController* controller;
  UsbMscDrive* drives;  // indexed by slot id
  uint32_t capacity;
};
constinit DriveTableEntry drive_table[XHCI_MAX_CONTROLLERS] = {};

}  // namespace

UsbMscDrive* blkio_usb_priv_for_slot(XhciController* c, uint32_t slot_id) {
  if (!c || slot_id == 0 || slot_id > c->max_slots) return nullptr;
  DriveTableEntry* e = nullptr;
  for (auto& t : drive_table)
    if (t.controller == c) e = &t;
  // A free entry is claimed only for an unknown controller; otherwise one controller could hold
  // two arrays.
  if (!e)
    for (auto& t : drive_table)
      if (!t.controller) {
        e = &t;
        break;
      }
  if (!e) return nullptr;
  // Slot ids start at 1, so 8 slots need 9 elements and element 0 stays unused.
  uint32_t need = c->max_slots + 1;
  if (!e->drives || e->capacity < need) {
    auto* a = static_cast<UsbMscDrive*>(kmalloc_aligned(need * sizeof(UsbMscDrive), 64));
    if (!a) return nullptr;
    rt::memset(a, 0, need * sizeof(UsbMscDrive));
    *e = DriveTableEntry{c, a, need};
  }
  return &e->drives[slot_id];
}

namespace {

UsbMscDrive* drive_of(BlockDevice* dev) { return dev ? static_cast<UsbMscDrive*>(dev->priv) : nullptr; }

int32_t op_open(BlockDevice* dev, const BlockDeviceConfig* cfg) {
  if (!dev || !cfg || !cfg->priv) return BLKDEV_EARG;
  auto* d = static_cast<UsbMscDrive*>(cfg->priv);
  dev->priv = d;
  dev->block_size = FORTH_BLOCK;
  dev->block_count = d->block_count;
  return BLKDEV_OK;
}

int32_t op_close(BlockDevice*) { return BLKDEV_OK; }

int32_t op_read(BlockDevice* dev, uint32_t n, void* buf) {
  UsbMscDrive* d = drive_of(dev);
  // The bound also keeps n * per_block within 32 bits, as block_count is the drive's SCSI block
  // count divided by per_block.
  if (!d || !buf || n >= d->block_count) return BLKDEV_EARG;
  XhciController* c = d->controller;
  // With 512-byte SCSI blocks, Forth block 5 becomes a read of 2 blocks from address 10.
  if (xhci_msc_read(c, d->slot_id, n * d->per_block, static_cast<uint16_t>(d->per_block), d->block_size) != 0 ||
      xhci_msc_wait(c, USB_MSC_WAIT_POLLS) != USB_MSC_PASS || !c->bot)
    return BLKDEV_EIO;
  // Copied only after a pass, so a failed read leaves buf untouched.
  rt::memcpy(buf, c->bot->bounce, FORTH_BLOCK);
  return BLKDEV_OK;
}

int32_t op_write(BlockDevice* dev, uint32_t n, const void* buf) {
  UsbMscDrive* d = drive_of(dev);
  if (!d || !buf || n >= d->block_count) return BLKDEV_EARG;
  XhciController* c = d->controller;
  uint8_t* bounce = xhci_msc_bounce(c);
  if (!bounce) return BLKDEV_EIO;
  rt::memcpy(bounce, buf, FORTH_BLOCK);
  if (xhci_msc_write(c, d->slot_id, n * d->per_block, static_cast<uint16_t>(d->per_block), d->block_size) != 0 ||
      xhci_msc_wait(c, USB_MSC_WAIT_POLLS) != USB_MSC_PASS)
    return BLKDEV_EIO;
  return BLKDEV_OK;
}

int32_t op_flush(BlockDevice*) { return BLKDEV_OK; }

int32_t op_info(BlockDevice* dev, BlockDeviceInfo* out) {
  UsbMscDrive* d = drive_of(dev);
  if (!d || !out) return BLKDEV_EARG;
  out->block_size = FORTH_BLOCK;
  out->block_count = d->block_count;
  out->sector_size = d->block_size;
  // Widened before multiplying, since 4,194,304 blocks already make 2^32 bytes.
  out->total_bytes = static_cast<uint64_t>(d->block_count) * FORTH_BLOCK;
  out->read_only = 0;
  return BLKDEV_OK;
}

constexpr BlockDeviceOps kOps = {op_open, op_close, op_read, op_write, op_flush, op_info};

}  // namespace

const BlockDeviceOps* blkio_usb_ops() { return &kOps; }

int32_t blkio_usb_attach(BlockDevice* dev, XhciController* c, uint32_t slot_id) {
  if (!dev || !c) return -1;
  UsbMscDrive* d = blkio_usb_priv_for_slot(c, slot_id);
  if (!d) return -1;
  if (xhci_msc_attach(c, slot_id) != 0 || xhci_msc_wait(c, USB_MSC_WAIT_POLLS) != USB_MSC_PASS) return -1;
  uint32_t s = c->cap_block_size;
  // Zero is tested first because of the modulo. 512 divides 1024 and passes; 4096 leaves 1024 and
  // is refused.
  if (s == 0 || FORTH_BLOCK % s != 0) {
    console_println("blkio_usb: SCSI block size doesn't divide Forth block size -- refusing");
    return -2;
  }
  uint32_t per = FORTH_BLOCK / s;
  // The last address is an index, hence the + 1, done in 64 bits so 0xFFFFFFFF does not wrap to 0.
  // A last address of 2000 with 2 per block gives 2001 / 2 = 1000, dropping the odd block.
  uint64_t blocks = (static_cast<uint64_t>(c->cap_last_lba) + 1) / per;
  if (blocks > 0xFFFFFFFFull) blocks = 0xFFFFFFFFull;
  *d = UsbMscDrive{c, slot_id, s, per, static_cast<uint32_t>(blocks)};
  console_println("blkio_usb: MSC device ready");
  BlockDeviceConfig cfg{FORTH_BLOCK, static_cast<uint32_t>(blocks), d};
  return blkdev_open(dev, &kOps, &cfg);
}

#if defined(DREVALCORE_HOST)
void blkio_usb_reset_for_tests() {
  for (auto& e : drive_table) e = DriveTableEntry{};
}
#endif

