// Kernel-Zedaru: message queues between VMs.
//
// The inner interpreter offers the running VM one queued message after each
// word (at interpreter nesting 1 or less). It first asks kh_any_queued(), an
// inline read of the count of queued messages system-wide that this service
// keeps up to date, so the per-word cost is one load while no message waits.
#pragma once

#include "drevalcore/types.h"
#include "drevalcore/vm/vm_id.h"

struct VM;

// Messages queued for all VMs together; maintained by the queue code.
extern uint32_t kh_queued_total;

inline bool kh_any_queued() { return kh_queued_total != 0; }

// Delivers at most one queued message to the VM when it may run it now.
// 1 delivered, -1 delivered but its text set the error flag, 0 nothing delivered.
int32_t kh_deliver(VM* vm);

// The number of messages queued for the VM (0 without a queue).
uint32_t kh_queued_count(VmId id);

// Queues a message for the receiver and marks it ready; 0, or -1 when refused.
int32_t kh_send(VmId sender, VmId receiver, uint32_t type, uint32_t channel, const void* text, uint64_t length);

// Message types the kernel itself sends.
constexpr uint32_t KH_CONSOLE_CMD_EVENT = 7;
