// The terminal I/O word set: EMIT CR KEY ?TERMINAL TYPE SPACE SPACES
// (do-string) .".
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_terminal_io_words(VM*) {}
