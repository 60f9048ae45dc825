// Execution heat and word metadata.
//
// The field initialisers, the temperature rule and the mass are plain field
// updates and are done here. The engine proper (decay, name defaults, state
// bits, the hot-words cache, percentiles) is not built yet: those calls change
// nothing, and the heat-aware lookup is the dictionary's plain bucket search.
#include "heat.h"

#include "forth/dictionary_index.h"
#include "forth/vm.h"

void heat_word_fields_init(DictEntry* e, uint64_t alloc_size) {
  if (!e) return;
  e->temperature_q8 = 0;
  e->last_exec_ns = 0;
  e->last_touch_ns = 0;
  e->heat_clock_stamp = 0;
  e->mass_bytes = alloc_size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(alloc_size);
  e->avg_latency_ns = 0;
  e->state_byte = static_cast<uint8_t>(e->flags);
  e->class_byte = 0;
  e->class_value = 0;
}

void heat_apply_name_defaults(DictEntry*) {}

void heat_refresh_state_bits(DictEntry*) {}

void heat_decay(DictEntry*, uint64_t, VM*) {}

void heat_update_temperature(DictEntry* e, int64_t heat, uint64_t now_ns) {
  if (!e) return;
  if (heat > 0) {
    uint64_t h = static_cast<uint64_t>(heat);
    uint64_t scaled = h > 0xFFFF / 256 ? 0xFFFF : h * 256;
    e->temperature_q8 = static_cast<uint16_t>((scaled + 3ull * e->temperature_q8) / 4);
  } else {
    e->temperature_q8 = 0;
  }
  e->last_exec_ns = now_ns;
  e->last_touch_ns = now_ns;
}

void heat_set_mass(DictEntry* e, uint32_t mass) {
  if (e) e->mass_bytes = mass;
}

void transition_metrics_init(TransitionMetrics* tm) {
  if (!tm) return;
  *tm = TransitionMetrics{};
  tm->window_capacity = 8;
}

void transition_metrics_free(TransitionMetrics* tm) {
  if (!tm) return;
  for (void*& b : tm->buffers) b = nullptr;
}

void hotwords_cache_remove_name(HotWordsCache*, const char*, uint64_t) {}

DictEntry* dict_lookup_heat_aware(VM* vm, const char* name, uint64_t len) {
  return dict_bucket_search(dict_index_bucket(vm, name, len), name, len);
}

void dict_heat_percentiles(VM*) {}
