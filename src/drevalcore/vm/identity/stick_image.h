// Superuser stick images, for the host tool that makes them and the tests:
// a GPT disk with the identity partition at LBA 2048 and the volume partition
// after it (the last one, so that it can grow), a formatted volume with an
// Artemis superblock at fence page 64, and a blank identity partition.
//
// Usage: with the block subsystem initialised and no device attached after
// the point where the volume goes, stick_image_build(disk, identity sectors,
// volume sectors) writes the whole image; the volume is attached for its
// format and detached again. The entropy source gives the GUIDs and the
// Artemis volume id.
#pragma once

#include "drevalcore/block/blockdev.h"
#include "drevalcore/rt/types.h"

enum StickImageResult : int32_t {
  STICK_IMAGE_OK = 0,
  STICK_IMAGE_BAD_SIZE = -1,    // the partitions do not fit the disk or 2048-sector steps
  STICK_IMAGE_NO_ENTROPY = -2,
  STICK_IMAGE_WRITE = -3,       // a write or the volume's format failed
};

// Writes the two-partition GPT only.
int32_t stick_image_partition(BlockDevice* disk, uint64_t identity_sectors, uint64_t volume_sectors);
// The whole image.
int32_t stick_image_build(BlockDevice* disk, uint64_t identity_sectors, uint64_t volume_sectors);
