// Per-VM log staging: printed log lines collected in the VM record on their
// way to the disk log.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

// Stages one printed log line (level 0..4, counter ticks, text of len bytes)
// for the VM. Nothing happens for a null VM or text.
void vm_log_buffer_append(VM* vm, uint8_t level, uint64_t ticks, const char* text, uint64_t len);
