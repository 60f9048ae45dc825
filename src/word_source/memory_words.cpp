// The memory word set: @ ! C@ C! +! -! 2@ 2! FILL MOVE ERASE CELLS.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_memory_words(VM*) {}
