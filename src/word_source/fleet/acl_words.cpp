// The ACL word set: ACL-MODE@ ... ACL-INIT-PRIMITIVES.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_acl_words(VM*) {}
