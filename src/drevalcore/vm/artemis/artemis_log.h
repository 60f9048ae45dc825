// The Artemis log: log records staged in every VM (vm_log_buffer.h) travel as
// kernel-Zedaru messages of type 10 to the VM "Artemis", which appends them to
// its disk ring (log_region.h). Delivery of a type-10 message hands its
// payload to artemis_log_unpack, in Artemis's own context.
//
// Rules: only the registry's Artemis unpacks; each record is tagged with the
// sender's registry name ("?" when the sender has no record). A failed ring
// write is reported once per message on the console; without a ring (no disk,
// or a disk that is not Artemis's) the records are dropped without a word, as
// the start-up has already said that there is no disk to keep them on.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

struct VM;

// Appends the packed records of one message to the ring: the number of
// records written (records the ring declines are not counted), or -1 when
// the receiving VM is not the registry's Artemis (nothing is written then).
int32_t artemis_log_unpack(VM* vm, VmId sender, const uint8_t* payload, uint32_t length);
