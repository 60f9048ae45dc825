// The latency-summary words of the inference word set: BAYES-CACHE-MEAN ...
// BAYES-BUCKET-UPPER.
//
// Not built yet: the registrar registers nothing.
#include "inference_words.h"

void register_bayes_words(VM*) {}
