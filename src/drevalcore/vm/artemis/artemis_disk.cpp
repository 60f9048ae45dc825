// The Artemis disk at start-up: the superblock check and the stamp, guarded
// so that a disk holding someone else's data is never written unasked.
#include "artemis_disk.h"

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "artemis_superblock.h"

namespace {

// Device blocks [first, end) all read and all zero; ARTEMIS_ROOM_BLANK,
// _FOREIGN or _UNREADABLE at the first block that is not.
ArtemisDiskRoom scan(BlockDevice* disk, uint64_t first, uint64_t end) {
  uint8_t block[BLK_SIZE];
  for (uint64_t b = first; b < end; b++) {
    if (blkdev_read(disk, static_cast<uint32_t>(b), block) != 0) return ARTEMIS_ROOM_UNREADABLE;
    uint8_t any = 0;
    for (uint32_t i = 0; i < BLK_SIZE; i++) any |= block[i];
    if (any) return ARTEMIS_ROOM_FOREIGN;
  }
  return ARTEMIS_ROOM_BLANK;
}

}  // namespace

ArtemisDiskRoom artemis_disk_room(BlockDevice* disk) {
  BlkDeviceEntry* e = blk_entry_of_device(disk);
  if (e && !e->unformatted) return ARTEMIS_ROOM_OURS;
  BlockDeviceInfo info{};
  if (!disk || blkdev_info(disk, &info) != 0) return ARTEMIS_ROOM_UNREADABLE;
  // The places a volume of this size takes: the header, bitmap and
  // relocation pages at the start, the fence area at the end.
  uint64_t pages = info.block_count / BLK_BLOCKS_PER_PAGE;
  uint64_t head = 2 + static_cast<uint64_t>(blk_bam_pages_for(pages));
  uint64_t fence = pages < BLK_FENCE_PAGES ? pages : BLK_FENCE_PAGES;
  if (head > pages) head = pages;
  ArtemisDiskRoom r = scan(disk, 0, head * BLK_BLOCKS_PER_PAGE);
  if (r != ARTEMIS_ROOM_BLANK) return r;
  return scan(disk, (pages - fence) * BLK_BLOCKS_PER_PAGE, pages * BLK_BLOCKS_PER_PAGE);
}

int32_t artemis_disk_stamp(BlockDevice* disk) {
  int32_t check = artemis_superblock_check(disk, nullptr);
  if (check != ARTEMIS_SB_BAD_MAGIC) return check;
  switch (artemis_disk_room(disk)) {
    case ARTEMIS_ROOM_OURS:
    case ARTEMIS_ROOM_BLANK:
      console_println(artemis_superblock_format(disk) == 0 ? "Artemis: genesis signature stamped"
                                                          : "Artemis: genesis signature stamp FAILED");
      break;
    case ARTEMIS_ROOM_FOREIGN: {
      uint32_t first, count;
      if (blk_device_range(disk, &first, &count) == 0) {
        char text[128];
        rt::snprintf(text, sizeof text,
                     "Artemis: disk holds foreign data -- left untouched (format it with %u BLK-CONFIRM-FORMAT)",
                     first);
        console_println(text);
      } else {
        console_println("Artemis: disk holds foreign data -- left untouched");
      }
      break;
    }
    case ARTEMIS_ROOM_UNREADABLE:
      console_println("Artemis: disk could not be read where the volume goes -- left untouched");
      break;
  }
  return check;
}
