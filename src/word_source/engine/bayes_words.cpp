// The latency-summary words of the inference word set: BAYES-CACHE-MEAN ...
// BAYES-BUCKET-UPPER.
//
// Each pushes one field (Q48.16 ns) of a summary of the VM's hot-words cache
// statistics: the mean and the 95 % interval's bounds, for cache hits and for
// bucket searches. Without a cache, or with no samples, every field is 0.
#include "engine/hotwords_stats.h"
#include "forth/vm.h"
#include "inference_words.h"

namespace {

void w_cache_mean(VM* vm) { vm_push(vm, bayes_cache_summary(vm).mean); }
void w_cache_lower(VM* vm) { vm_push(vm, bayes_cache_summary(vm).ci95_low); }
void w_cache_upper(VM* vm) { vm_push(vm, bayes_cache_summary(vm).ci95_high); }
void w_bucket_mean(VM* vm) { vm_push(vm, bayes_bucket_summary(vm).mean); }
void w_bucket_lower(VM* vm) { vm_push(vm, bayes_bucket_summary(vm).ci95_low); }
void w_bucket_upper(VM* vm) { vm_push(vm, bayes_bucket_summary(vm).ci95_high); }

}  // namespace

void register_bayes_words(VM* vm) {
  vm_register_word(vm, "BAYES-CACHE-MEAN", w_cache_mean);
  vm_register_word(vm, "BAYES-CACHE-LOWER", w_cache_lower);
  vm_register_word(vm, "BAYES-CACHE-UPPER", w_cache_upper);
  vm_register_word(vm, "BAYES-BUCKET-MEAN", w_bucket_mean);
  vm_register_word(vm, "BAYES-BUCKET-LOWER", w_bucket_lower);
  vm_register_word(vm, "BAYES-BUCKET-UPPER", w_bucket_upper);
}
