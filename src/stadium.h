// The Stadium: each VM's resident patrons in a fixed pool of cells.
//
// The inner interpreter gives every executed word a Stadium step, but only
// while stadium_words_active() says the word rows exist: an inline read of a
// flag this service sets once it is initialised.
#pragma once

#include "drevalcore/types.h"
#include "drevalcore/vm/vm_id.h"

// Non-zero once the Stadium's word rows exist.
extern uint32_t stadium_words_ready;

inline bool stadium_words_active() { return stadium_words_ready != 0; }

// The Stadium step of one executed word; ignores ids of 1024 or more.
void stadium_word_touch(uint64_t id_lo, uint64_t id_hi, int32_t word_id, uint64_t heat_clock);
// Removes the VM's patron for the word id, if any.
void stadium_word_evict(VmId vm, int32_t word_id);
// The Stadium's bookkeeping of one block access by a VM (BLOCK, BUFFER and
// UPDATE call it before they touch the block). Callers ignore the result: it
// never makes a block word fail.
int32_t stadium_block_touch(uint64_t id_lo, uint64_t id_hi, uint32_t lbn, uint64_t words_executed);
