// Node word accounts: the host's record of every word a node defines. A
// word's code lives in node RAM; its account (one of 1024 per place, indexed
// by the word ID the node writes into the entry) and its bit in the place's
// word-start bitmap live here. The node reports every entry made and
// forgotten (requests -19 and -20); every call it executes passes through
// v4_call_hook, which charges the callee and counts the access-control TTL
// down; executed opcodes heat the place's opcode table (host/physics.h). The
// physics requests -21 to -42 read and steer the accounts and the place's
// physics.
//
// What the host reads in node RAM, around an entry's execution token xt:
//   xt - 4  the word ID (0..1023)
//   xt - 3  flags (V4_ENTRY_*), bits 8..15 the access mode, 16..31 the TTL
//   xt - 2  the cell address of the name: a count byte, then the characters,
//           four to a cell, low byte first
//   xt - 1  the link: the xt of the entry before it, 0 for the first
// Chains are walked from the newest entry while entries lie in 5..32767, for
// at most 32768 entries. Every node value is range-checked before it is used
// as an index; none becomes a host pointer.
//
// Without accounts (no room for them) every routine answers as if no word had
// an account.
#pragma once

#include "host/v4_host.h"

struct WordAccount {
  uint64_t executions;   // calls charged since the account was made
  uint64_t since_drain;  // calls charged since the Stadium feed drained it
  int64_t xt;            // 0: the account is free
  uint64_t heat;         // +1 per charged call, decayed by the physics tick
  uint64_t last_tick;    // physics tick of the last decay
  uint16_t ewma;         // smoothed heat (v4_ewma)
  uint8_t flags;         // V4_ACCOUNT_FROZEN
  int64_t release;       // memory given back through the host's free on reset; 0 none
  uint64_t reserved[5];
};
static_assert(sizeof(WordAccount) == 96, "a word account is 96 bytes");

constexpr uint8_t V4_ACCOUNT_FROZEN = 0x10;

// Entry flags in the cell xt - 3.
constexpr int64_t V4_ENTRY_IMMEDIATE = 1;
constexpr int64_t V4_ENTRY_HIDDEN = 2;
constexpr int64_t V4_ENTRY_DATA = 4;
constexpr int64_t V4_ENTRY_INLINE = 8;
constexpr int64_t V4_ENTRY_COMPILE_ONLY = 16;
constexpr int64_t V4_ENTRY_DENIED = 32;
constexpr int64_t V4_ENTRY_PINNED = 64;
constexpr int64_t V4_ENTRY_DEFERRED = 128;
constexpr uint32_t V4_ENTRY_TTL_SHIFT = 16;
constexpr int64_t V4_ENTRY_TTL_MASK = 0xFFFFll << V4_ENTRY_TTL_SHIFT;

constexpr int64_t V4_WORD_FIRST = 5;  // the lowest address a word can start at
constexpr int64_t V4_WORD_LAST = 32767;
constexpr uint32_t V4_NAME_MAX = 31;
constexpr uint32_t V4_CHAIN_MAX = 32768;
constexpr uint32_t V4_HOT_LIST_MAX = 32;   // execution tokens in a node's hot list
constexpr uint32_t V4_HOTTEST_MAX = 1000;  // words the (HOT#) and (HOT) requests rank
// The hot list at the map's (HOT) address.
constexpr uint32_t V4_HOT_COUNT = 0;
constexpr uint32_t V4_HOT_NEXT = 1;  // the host's next slot
constexpr uint32_t V4_HOT_FIRST = 3;

// Bytes of one WordAccount (the kernel allocates 16 x 1024 of them).
uint64_t v4_word_account_bytes();

// ---- Word records ------------------------------------------------------------
// 0 when h is 0, else (min(h x 256, 65535) + 3 x old) / 4.
uint16_t v4_ewma(uint64_t heat, uint16_t old);
// The word-start bit of an address of a place; 0 outside 5..32767.
int32_t v4_word_start(const V4Host* host, uint32_t place, int64_t address);
// The account of the word whose code starts at xt, or null. Records the host
// as the current one.
WordAccount* v4_account_of(V4Host* host, uint32_t place, int64_t xt);
// v4_account_of, or for a data word's parameter field the word's account.
WordAccount* v4_account_of_word(V4Host* host, uint32_t place, const NodeState* node, int64_t address);
// Gives the release handle back (when the host has free), then zeroes it all.
void v4_account_reset(V4Host* host, WordAccount* account);
// A place's row of accounts; null without accounts or for a place past the count.
WordAccount* v4_accounts_of_place(const V4Host* host, uint32_t place);
// Clears a place's word-start bitmap and each account's executions,
// since-drain count and xt (its node died).
void v4_accounts_clear_place(V4Host* host, uint32_t place);
// Hands every non-zero since-drain count of a place to the collector as
// (account index, count), in index order, and zeroes it.
typedef void (*V4WordCountCollector)(void* user, uint32_t index, uint64_t count);
void v4_drain_word_counts(V4Host* host, uint32_t place, V4WordCountCollector collector, void* user);
// Requests -19 and -20: the node made the entry xt; the node forgot every
// entry from address on.
void v4_word_defined(V4Host* host, uint32_t place, NodeState* node, int64_t xt);
void v4_word_forgotten(V4Host* host, uint32_t place, NodeState* node, int64_t address);

// ---- Names and the hot list ----------------------------------------------------
// The xt of the first visible entry named by length bytes at a byte address:
// the CONTEXT chain first, then the FORTH chain; names longer than 31
// characters are looked up by their first 31. 0 when none.
int64_t v4_find_word(const HostMap* map, const NodeState* node, int64_t name, int64_t length);
// The words of the FORTH chain with heat, hottest first (equal heats keep the
// chain's order, newest first); the count, at most maximum.
uint32_t v4_hottest_words(V4Host* host, uint32_t place, const NodeState* node, int64_t* xts, uint64_t* heats,
                          uint32_t maximum);
// Removes from the node's hot list every 0 entry, every entry at or above
// at_or_above (when above 0), and every entry other than same_name whose name
// equals same_name's (when above 0).
void v4_hot_list_prune(V4Host* host, uint32_t place, int64_t at_or_above, int64_t same_name);

// ---- Hooks ---------------------------------------------------------------------
// User: the place's PortDevice.
int64_t v4_call_hook(void* device, NodeState* node, int64_t target);
// With the place's NodePhysics as user: pushes the opcode onto its opcode
// trace while the trace switch is on. The node's step does the same itself
// through its opcode trace (v4_opcode_hook_sync), so nothing installs this
// as the step's opcode hook.
void v4_opcode_hook(void* physics, NodeState* node, uint32_t opcode);
// Counts a word's TTL down for a checked call, or sends the call to the
// node's access-check word with the target pushed; the address to call.
int64_t v4_acl_ttl_check(NodeState* node, const HostMap* map, int64_t target);

// ---- Requests (physics_requests.cpp) -------------------------------------------
// Requests -21..-42: 1 when served, 0 when not (the dispatcher then refuses
// it with error 12). A request whose results would not fit on the node's
// data stack is not served.
int32_t v4_physics_request(V4Host* host, uint32_t place, NodeState* node, int64_t request);
// Requests -35..-40; always 1: a failure stores error 12 into NODE-ERROR itself.
int32_t v4_heat_request(V4Host* host, uint32_t place, NodeState* node, int64_t request);
