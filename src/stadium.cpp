// The Stadium.
//
// The pool is not built yet: there are no word rows, so a word has no patron
// to touch or evict, and there is no block table to record a block access in
// (stadium_block_touch answers -1, not available).
#include "stadium.h"

constinit uint32_t stadium_words_ready = 0;

void stadium_word_touch(uint64_t, uint64_t, int32_t, uint64_t) {}
void stadium_word_evict(VmId, int32_t) {}
int32_t stadium_block_touch(uint64_t, uint64_t, uint32_t, uint64_t) { return -1; }
