// The kernel RAM drive of the block chain: the block subsystem over a RAM area
// with a 1 MiB raw device attached after it (LBNs 2048..3071).
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

constexpr uint64_t RAMDRIVE_AREA_SIZE = 2129920;
constexpr uint64_t RAMDRIVE_BUFFER_SIZE = 1048576;

// blk_subsys_init(area, size), then blk_subsys_attach_raw(buffer, 1024) when
// that worked; the first non-zero result, else 0. The VM is not used.
int32_t capsule_ramdrive_register(VM* vm, void* area, uint64_t size, void* buffer);
