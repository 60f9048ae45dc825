// The double-cell word set: S>D D+ D- DNEGATE DABS DMAX DMIN D< D= 2DROP 2DUP
// 2SWAP 2OVER 2ROT 2>R 2R> 2R@ D0= D0< D2* D2/.
//
// Not built yet: the registrar registers nothing.
#include "word_sets.h"

void register_double_words(VM*) {}
