// The inference and learner word set: Q.VARIANCE ... BAYES-BUCKET-UPPER.
//
// Not built yet: the inference words register nothing; the L8 and BAYES
// groups follow in their own files.
#include "forth/word_sets.h"
#include "inference_words.h"

void register_inference_words(VM* vm) {
  register_l8_words(vm);
  register_bayes_words(vm);
}
