// The screen-editor word set: L S SHOW EDIT.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_editor_words(VM*) {}
