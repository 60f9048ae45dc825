// The keyboard word set: KBD-SCAN KBD-DEBUG VKBD-EVENT VKBD-DEBUG KEY-EVENT ALT+TAB.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void keyboard_words_register(VM*) {}
