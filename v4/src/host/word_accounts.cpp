// Node word accounts: not available in this tree. The kernel asks for the
// accounts' size, gets 0 and runs v4 without word accounting; nothing here
// pretends to count.
#include "host/word_accounts.h"

uint64_t v4_word_account_bytes() { return 0; }

void v4_word_defined(V4Host*, uint32_t, NodeState*, int64_t) {}

void v4_word_forgotten(V4Host*, uint32_t, NodeState*, int64_t) {}

int32_t v4_physics_request(V4Host*, uint32_t, NodeState*, int64_t) { return 0; }

void v4_account_reset(V4Host*, uint32_t, uint32_t) {}

void v4_accounts_clear_place(V4Host*, uint32_t) {}

void v4_drain_word_counts(V4Host*, uint32_t, V4WordCountCollector, void*) {}

int64_t v4_call_hook(void*, NodeState*, int64_t target) { return target; }

void v4_opcode_hook(void*, NodeState*, uint32_t) {}
