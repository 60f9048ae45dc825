// The pipelining word set: PIPELINING-SHOW-STATS ... PIPELINING-ANALYZE-WORD.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_pipelining_words(VM*) {}
