// Block-device interface. The shared open routine and the access routines are
// not built yet: every device is refused, so no caller can use one.
#include "drevalcore/blockdev.h"

int32_t blkdev_open(BlockDevice*, const BlockDeviceOps*, const BlockDeviceConfig*) { return BLKDEV_EARG; }
int32_t blkdev_read(BlockDevice*, uint32_t, void*) { return BLKDEV_EARG; }
int32_t blkdev_write(BlockDevice*, uint32_t, const void*) { return BLKDEV_EARG; }
int32_t blkdev_flush(BlockDevice*) { return BLKDEV_ENOTOPEN; }
int32_t blkdev_info(BlockDevice*, BlockDeviceInfo*) { return BLKDEV_EARG; }
int32_t blkdev_close(BlockDevice*) { return BLKDEV_ENOTOPEN; }
