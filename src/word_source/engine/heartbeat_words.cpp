// The heartbeat word set: HB-ON HB-OFF.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_heartbeat_words(VM*) {}
