// The system word set: ( \ COLD WARM BYE REBOOT SAVE-SYSTEM WORDS VLIST SEE PAGE
// EXECUTE NOP 79-STANDARD QUIT ABORT (ABORT") ABORT".
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_system_words(VM*) {}
