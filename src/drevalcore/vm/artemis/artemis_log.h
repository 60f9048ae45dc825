// The Artemis log: log records staged in every VM travel as kernel-Zedaru
// messages of type 10 to the VM "Artemis", which unpacks them into its disk
// ring. Delivery of a type-10 message hands its payload to artemis_log_unpack.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

struct VM;

// Appends the packed records of one message to the log; the number of
// records appended, or -1 when they cannot be taken.
int32_t artemis_log_unpack(VM* vm, VmId sender, const uint8_t* payload, uint32_t length);
