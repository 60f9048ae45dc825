// The L8 words of the inference word set: L8-MODE ... L8-TABLE-FORCE.
//
// Not built yet: the registrar registers nothing.
#include "inference_words.h"

void register_l8_words(VM*) {}
