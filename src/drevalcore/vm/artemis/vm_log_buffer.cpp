// Per-VM log staging.
//
// Without the staging service, lines are not kept.
#include "vm_log_buffer.h"

void vm_log_buffer_append(VM*, uint8_t, uint64_t, const char*, uint64_t) {}
