// The logical and comparison word set: AND OR XOR NOT INVERT LSHIFT RSHIFT
// 0= 0< 0> 0<> = <> < > >= <= U< U> WITHIN TRUE FALSE.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_logical_words(VM*) {}
