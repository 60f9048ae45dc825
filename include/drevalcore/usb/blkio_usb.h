// blkio_usb: a configured USB bulk-only drive as a BlockDevice of 1 KiB
// blocks (blockdev.h).
//
// The drive services call blkio_usb_attach(dev, controller, slot) for a slot
// flagged msc_new: it runs TEST UNIT READY and READ CAPACITY(10), refuses a
// SCSI block size that does not divide 1024 (so 512- and 1024-byte sectors
// are taken, 2048- and 4096-byte ones refused) and opens dev through
// blkdev_open. Every block operation then waits for its own end; flush has
// nothing to do because every write has reached the device when it returns.
#pragma once

#include "drevalcore/block/blockdev.h"
#include "usb_msc.h"

// The private record of one USB block device.
struct UsbMscDrive {
  XhciController* controller;
  uint32_t slot_id;
  uint32_t block_size;   // SCSI block size
  uint32_t per_block;    // SCSI blocks per 1 KiB block
  uint32_t block_count;  // 1 KiB blocks
};

// 0 opened, -1 null argument, no drive record or the attach sequence failed,
// -2 a SCSI block size that does not divide 1024, else blkdev_open's result.
int32_t blkio_usb_attach(BlockDevice* dev, XhciController* c, uint32_t slot_id);
// The drive record of the slot; null for a null controller, slot 0, a slot
// above max_slots, a full drive table or a failed allocation.
UsbMscDrive* blkio_usb_priv_for_slot(XhciController* c, uint32_t slot_id);
const BlockDeviceOps* blkio_usb_ops();

#if defined(DREVALCORE_HOST)
// Host tests only: forget the USB drive table.
void blkio_usb_reset_for_tests();
#endif
