// The attach-message word set: BLK-ATTACH-ACK KH-BLK-ATTACH-SEND.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_blk_attach_words(VM*) {}
