// The Stadium.
//
// The pool is not built yet: there are no word rows, so a word has no patron
// to touch or evict.
#include "stadium.h"

constinit uint32_t stadium_words_ready = 0;

void stadium_word_touch(uint64_t, uint64_t, int32_t, uint64_t) {}
void stadium_word_evict(VmId, int32_t) {}
