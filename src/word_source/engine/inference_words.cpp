// The inference and learner word set: Q.VARIANCE ... BAYES-BUCKET-UPPER.
//
// Not built yet: the registrar registers nothing.
#include "forth/word_sets.h"

void register_inference_words(VM*) {}
