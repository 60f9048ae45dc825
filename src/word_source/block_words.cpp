// The block word set: BLOCK BUFFER UPDATE ... BLK-ATTACH.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_block_words(VM*) {}
