// The heat and freezing word set: FREEZE-WORD ... FREEZE-CRITICAL.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_physics_freeze_words(VM*) {}
