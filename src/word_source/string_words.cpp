// The string and input word set: COUNT EXPECT SPAN QUERY TIB WORD (s") S" >IN
// SOURCE BL ['] LITERAL [LITERAL] CONVERT NUMBER ENCLOSE -TRAILING CMOVE CMOVE>
// COMPARE SEARCH SCAN SKIP BLANK.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_string_words(VM*) {}
