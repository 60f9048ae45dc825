// The arithmetic word set: + - * / MOD /MOD */ */MOD 1+ 1- 2+ 2- 2* 2/ ABS
// NEGATE MIN MAX.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_arithmetic_words(VM*) {}
