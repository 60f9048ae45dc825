// The heat-optimisation word set: HEAT-PERCENTILES ... COMPARE-LOOKUPS.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_heat_optimization_words(VM*) {}
