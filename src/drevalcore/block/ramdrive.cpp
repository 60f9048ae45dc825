// The kernel RAM drive.
#include "drevalcore/block/ramdrive.h"

#include "drevalcore/block/blk_subsys.h"

int32_t capsule_ramdrive_register(VM*, void* area, uint64_t size, void* buffer) {
  int32_t r = blk_subsys_init(area, size);
  if (r != 0) return r;
  return blk_subsys_attach_raw(buffer, 1024);
}
