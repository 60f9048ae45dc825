// The system-extras word set with the root vocabulary QUILLMOTH.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_quillmoth_words(VM*) {}
