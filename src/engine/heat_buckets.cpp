// Heat-sorted lookup: the heat-aware lookup, the heat percentiles and the
// heartbeat's lookup-strategy tuning.
//
// The heat-sorted buckets are not built yet: the heat-aware lookup is the
// dictionary's plain bucket search, the percentiles are left as they are and
// the tuning never changes the strategy from naive.
#include "engine_state.h"
#include "forth/dictionary_index.h"
#include "forth/vm.h"
#include "heat.h"

DictEntry* dict_lookup_heat_aware(VM* vm, const char* name, uint64_t len) {
  return dict_bucket_search(dict_index_bucket(vm, name, len), name, len);
}

void dict_heat_percentiles(VM*) {}

void dict_tune_lookup_strategy(VM*) {}
