// The return-stack word set: >R R> R@.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_return_stack_words(VM*) {}
