// The inference and learner word set registers in three groups, in this order:
// the inference words, the L8 words, the latency-summary (BAYES) words.
#pragma once

struct VM;

void register_l8_words(VM* vm);     // L8-MODE ... L8-TABLE-FORCE
void register_bayes_words(VM* vm);  // BAYES-CACHE-MEAN ... BAYES-BUCKET-UPPER
