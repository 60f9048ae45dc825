// The physics-diagnostic word set: BENCH-DICT-LOOKUP ... PHYSICS-BAYESIAN-REPORT.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_physics_diagnostic_words(VM*) {}
