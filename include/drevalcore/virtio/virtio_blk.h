// Virtio-blk disk: the first virtio disk on PCI bus 0 as a BlockDevice of
// 1 KiB blocks (block n = sectors 2n and 2n + 1, moved in one request).
//
// Start-up calls virtio_blk_probe once on its static BlockDevice; callers then
// use the blkdev_* routines. Every request is polled to completion within 5 s;
// one that misses it takes the disk out of service until the next start (every
// later request fails with -3 at once). A status byte other than 0 is an I/O
// error (-3) and the disk stays in service. One request at a time: the header,
// the 1024-byte bounce buffer and the status byte are reused.
#pragma once

#include "drevalcore/block/blockdev.h"
#include "drevalcore/pci/pci.h"
#include "drevalcore/rt/types.h"

constexpr uint16_t VIRTIO_BLK_DEVICE_ID = 0x1042;
constexpr uint16_t VIRTIO_BLK_TRANSITIONAL_ID = 0x1001;
constexpr uint64_t VIRTIO_BLK_DEFAULT_SECTORS = 61440;
constexpr uint64_t VIRTIO_BLK_TIMEOUT_NS = 5000000000ull;
constexpr uint16_t VIRTIO_BLK_MAX_QUEUE = 4;
// A request is a chain of three descriptors, so a smaller queue cannot hold it.
constexpr uint16_t VIRTIO_BLK_MIN_QUEUE = 3;

enum VirtioBlkResult : int32_t {
  VIRTIO_BLK_OK = 0,
  VIRTIO_BLK_ENODEV = -1,    // null argument or no device
  VIRTIO_BLK_EBRINGUP = -2,  // bring-up failed (reason printed)
  VIRTIO_BLK_EIO = -3,       // device error, time-out or out of service
};

enum VirtioBlkRequestType : uint32_t {
  VIRTIO_BLK_T_IN = 0,   // read
  VIRTIO_BLK_T_OUT = 1,  // write
};

// Request header (wire format).
struct VirtioBlkReqHeader {
  uint32_t type;  // VirtioBlkRequestType
  uint32_t reserved;
  uint64_t sector;
};
static_assert(sizeof(VirtioBlkReqHeader) == 16, "virtio-blk request header is 16 bytes");

int32_t virtio_blk_probe(BlockDevice* dev);
int32_t virtio_blk_init(const PciFunction* f);
// One request of len bytes at sector; 0 done, -3 device error, time-out or
// out of service.
int32_t virtio_blk_request(int32_t write, uint64_t sector, void* buf, uint32_t len);
uint64_t virtio_blk_find_cap(const PciFunction* f, uint8_t cfg_type, uint32_t* notify_mult);

int32_t virtio_blk_op_open(BlockDevice* dev, const BlockDeviceConfig* cfg);
int32_t virtio_blk_op_close(BlockDevice* dev);
int32_t virtio_blk_op_read(BlockDevice* dev, uint32_t block, void* buf);
int32_t virtio_blk_op_write(BlockDevice* dev, uint32_t block, const void* buf);
int32_t virtio_blk_op_flush(BlockDevice* dev);
int32_t virtio_blk_op_info(BlockDevice* dev, BlockDeviceInfo* out);

extern const BlockDeviceOps virtio_blk_ops;

// Capacity in 512-byte sectors, read once at bring-up (0 before).
uint64_t virtio_blk_capacity();
// 1 after a request timed out.
uint32_t virtio_blk_out_of_service();
