// Kernel-Zedaru message delivery.
//
// The queues are not built yet: no message is ever queued, so there is never
// anything to deliver.
#include "drevalcore/vm/kernel_zedaru.h"

constinit uint32_t kh_queued_total = 0;

int32_t kh_deliver(VM*) { return 0; }
uint32_t kh_queued_count(VmId) { return 0; }

// No queue exists yet, so every send is refused.
int32_t kh_send(VmId, VmId, uint32_t, uint32_t, const void*, uint64_t) { return -1; }
