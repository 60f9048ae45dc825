// The stack word set: DROP DUP ?DUP SWAP OVER ROT -ROT DEPTH PICK ROLL.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_stack_words(VM*) {}
