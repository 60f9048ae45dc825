// The display word sets: TTF-TEXT, and SCROLL-BACK SCROLL-FWD.
//
// Not built yet: the registrars register nothing.
#include "word_sets.h"

void register_ttf_words(VM*) {}
void register_scroll_words(VM*) {}
