// The log word set (registered in every VM) and LOG-SHOW of Hera's capsule
// set: Forth's way to the kernel's levelled logger, its threshold, the VM's
// log staging and the on-disk log ring that Artemis keeps.
//
// Rules:
// - Every line these words log goes through log_message, so it is printed
//   only within the threshold, cut to 63 characters, and staged for Artemis.
// - LOG-LEVEL! in Hera sets the kernel's threshold; in any other VM it sets
//   that VM's own, which can only add lines logged while it is interpreted
//   (the kernel's threshold still holds there), so a child neither changes
//   Hera's threshold nor hides lines. LOG-LEVEL@ answers the calling VM's.
// - (LOG-APPEND-RAW) writes a record under the calling VM's registry name
//   only; VM addresses are checked against the VM's memory before use.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

// The threshold that holds for lines logged while vm is interpreted.
int32_t log_words_threshold(const VM* vm);
// LOG-SHOW ( n -- ): the n newest ring records (at most 128), oldest first.
void word_log_show(VM* vm);
