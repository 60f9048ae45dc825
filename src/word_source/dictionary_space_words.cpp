// The dictionary-space word set: HERE ALIGN ALLOT , C, 2, PAD SP! SP@ LATEST.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_dictionary_space_words(VM*) {}
