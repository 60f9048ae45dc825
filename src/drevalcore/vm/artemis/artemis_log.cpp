// The Artemis log.
//
// The disk ring is not built yet: no record can be appended, so every batch
// is refused and its message is consumed without effect.
#include "artemis_log.h"

int32_t artemis_log_unpack(VM*, VmId, const uint8_t*, uint32_t) { return -1; }
