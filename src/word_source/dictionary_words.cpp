// The dictionary-header word set: SMUDGE HIDDEN >BODY >NAME NAME> >LINK LINK>
// CFA LFA NFA PFA TRAVERSE INTERPRET FIND '.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_dictionary_words(VM*) {}
