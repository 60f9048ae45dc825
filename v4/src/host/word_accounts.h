// Node word accounts and the physics requests: the host's per-word heat
// bookkeeping for every node word, fed by the call and opcode hooks, and the
// requests -19..-42 that read and steer it.
//
// This room holds the entry points the rest of the v4 host calls. The
// accounts themselves are not built in this tree: v4_word_account_bytes
// answers 0, so the kernel gives the host no accounts, every routine below
// that needs one answers as if there were none, and the physics requests are
// not served (the dispatcher refuses them with error 12).
#pragma once

#include "host/v4_host.h"

// Bytes of one WordAccount; 0 while the accounts are not available.
uint64_t v4_word_account_bytes();

// Requests -19 and -20: a node defined or forgot the word at xt.
void v4_word_defined(V4Host* host, uint32_t place, NodeState* node, int64_t xt);
void v4_word_forgotten(V4Host* host, uint32_t place, NodeState* node, int64_t xt);
// Requests -21..-42; 1 when served, 0 when not (the caller refuses it).
int32_t v4_physics_request(V4Host* host, uint32_t place, NodeState* node, int64_t request);
// Resets one account of a place.
void v4_account_reset(V4Host* host, uint32_t place, uint32_t index);
// Clears a place's word-start bitmap and every account (a node died there).
void v4_accounts_clear_place(V4Host* host, uint32_t place);
// Hands every non-zero since-drain count of a place to the collector as
// (account index, count) and zeroes it.
typedef void (*V4WordCountCollector)(void* user, uint32_t index, uint64_t count);
void v4_drain_word_counts(V4Host* host, uint32_t place, V4WordCountCollector collector, void* user);
// The hooks installed into a node with accounts (user: the place's PortDevice).
int64_t v4_call_hook(void* user, NodeState* node, int64_t target);
void v4_opcode_hook(void* user, NodeState* node, uint32_t opcode);
