// The mixed arithmetic word set: M+ M- M* M/MOD MOD /MOD */ */MOD.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_mixed_arithmetic_words(VM*) {}
