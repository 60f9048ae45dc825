// The Artemis disk at start-up: after the virtio-blk disk is attached as the
// system volume, it is stamped with the Artemis superblock when it has none.
//
// Usage: the v3 start-up calls artemis_disk_stamp (disk) once, right after
// blk_subsys_attach_device (disk).
//
// Rules: a superblock that is valid or damaged (bad version, bad CRC) is left
// as it is without a line, and so is a disk that cannot be read there. A disk
// without the magic is stamped only when that overwrites nothing of anyone
// else's: it already carries the system's volume, or it is all zero where the
// volume's header, bitmap and relocation pages and the fence area go. Any
// other disk is left untouched with a console line naming BLK-CONFIRM-FORMAT,
// the explicit way to give it to the system.
#pragma once

#include "drevalcore/block/blockdev.h"

// What the disk holds where the volume and its fence pages go.
enum ArtemisDiskRoom : int32_t {
  ARTEMIS_ROOM_OURS = 0,        // a mounted volume of the system
  ARTEMIS_ROOM_BLANK = 1,       // all zero there
  ARTEMIS_ROOM_FOREIGN = 2,     // some byte is not zero
  ARTEMIS_ROOM_UNREADABLE = 3,  // a block there could not be read
};

ArtemisDiskRoom artemis_disk_room(BlockDevice* disk);
// Checks the superblock, stamps it when the rules allow and prints the
// outcome; answers the superblock check (ArtemisSuperblockCheck).
int32_t artemis_disk_stamp(BlockDevice* disk);
