// The log word set: LOG-ERROR ... LOG-FLUSH.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_log_words(VM*) {}
