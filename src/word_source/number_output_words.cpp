// The number-output word set: . .R U. U.R D. D.R .S ? DUMP <# # #S #> HOLD
// SIGN BASE DECIMAL HEX OCTAL.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_number_output_words(VM*) {}
