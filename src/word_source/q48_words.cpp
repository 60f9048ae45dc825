// The Q48.16 word set: Q.+ Q.- Q.* Q./ ... Q.PRINT.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_q48_words(VM*) {}
