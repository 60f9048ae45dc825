// Heat-sorted lookup: percentiles, bucket reorganisation, the heat-aware lookup
// and the lookup-strategy tuning of the heartbeat.
//
// Costs: the percentiles sort at most 1024 heats (a heap sort: the sorted
// values, hence the percentiles, are those of any sort); the reorganisation
// sorts each bucket with a stable insertion sort, which gives the order of
// every stable sort and is quick on the nearly sorted buckets of the second
// and later runs. A bucket's scratch copy sits on the stack up to 256
// entries (a heap allocation per bucket would walk the kernel heap's whole
// block list each time). The tuning's once-a-second limit bounds both.
#include "heat_buckets.h"

#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "engine_state.h"
#include "forth/dictionary_index.h"
#include "forth/vm.h"
#include "rolling_window.h"

namespace {

bool debug_on() { return klog_get_level() >= LOG_DEBUG; }

void sift_down(int64_t* v, uint32_t root, uint32_t n) {
  for (;;) {
    uint32_t child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && dict_cmp_heat_asc(&v[child + 1], &v[child]) > 0) child++;
    if (dict_cmp_heat_asc(&v[child], &v[root]) <= 0) return;
    int64_t t = v[root];
    v[root] = v[child];
    v[child] = t;
    root = child;
  }
}

// Ascending, in place.
void sort_heats(int64_t* v, uint32_t n) {
  if (n < 2) return;
  for (uint32_t i = n / 2; i-- > 0;) sift_down(v, i, n);
  for (uint32_t end = n - 1; end > 0; end--) {
    int64_t t = v[0];
    v[0] = v[end];
    v[end] = t;
    sift_down(v, 0, end);
  }
}

constexpr uint64_t REORG_STACK_ENTRIES = 256;

// Hottest first; an entry moves only past strictly cooler ones.
void sort_by_heat_desc(DictEntry** v, uint64_t n) {
  for (uint64_t i = 1; i < n; i++) {
    DictEntry* x = v[i];
    uint64_t j = i;
    for (; j > 0 && dict_cmp_heat_desc(&v[j - 1], &x) > 0; j--) v[j] = v[j - 1];
    v[j] = x;
  }
}

// Copies the bucket out, sorts the copy and copies it back; the two count
// reads guard against a bucket that changed under the sort.
void reorganise_bucket(uint32_t c, DictBucket* b) {
  uint64_t count = b->count;
  if (count > b->capacity) {
    log_message(LOG_WARN,
                "dict_reorganize_buckets_by_heat: skipping bucket %d - count=%zu exceeds capacity=%zu (race condition)",
                static_cast<int32_t>(c), count, b->capacity);
    return;
  }
  DictEntry* local[REORG_STACK_ENTRIES];
  DictEntry** scratch =
      count <= REORG_STACK_ENTRIES ? local : static_cast<DictEntry**>(rt::malloc(count * sizeof(DictEntry*)));
  if (!scratch) return;
  if (b->count != count || b->count > b->capacity) {
    log_message(LOG_WARN, "dict_reorganize_buckets_by_heat: bucket %d count changed (%zu -> %zu), aborting",
                static_cast<int32_t>(c), count, b->count);
  } else {
    rt::memcpy(scratch, b->items, count * sizeof(DictEntry*));
    sort_by_heat_desc(scratch, count);
    rt::memcpy(b->items, scratch, count * sizeof(DictEntry*));
  }
  if (scratch != local) rt::free(scratch);
}

}  // namespace

int32_t dict_cmp_heat_asc(const void* a, const void* b) {
  int64_t x = *static_cast<const int64_t*>(a);
  int64_t y = *static_cast<const int64_t*>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}

int32_t dict_cmp_heat_desc(const void* a, const void* b) {
  const DictEntry* x = *static_cast<DictEntry* const*>(a);
  const DictEntry* y = *static_cast<DictEntry* const*>(b);
  if (x->execution_heat > y->execution_heat) return -1;
  if (x->execution_heat < y->execution_heat) return 1;
  return 0;
}

void dict_heat_percentiles(VM* vm) {
  if (!vm) return;
  VmEngineState& es = vm->engine;
  int64_t heats[HEAT_PERCENTILE_SAMPLES];
  uint32_t n = 0;
  rt::lock_acquire(&vm->dict_lock);
  for (DictEntry* e = vm->latest; e && n < HEAT_PERCENTILE_SAMPLES; e = e->link) heats[n++] = e->execution_heat;
  rt::lock_release(&vm->dict_lock);
  if (n == 0) {
    es.heat_p25 = es.heat_p50 = es.heat_p75 = 0;
    return;
  }
  sort_heats(heats, n);
  es.heat_p25 = heats[n * 25 / 100];
  es.heat_p50 = heats[n * 50 / 100];
  es.heat_p75 = heats[n * 75 / 100];
  if (debug_on())
    log_message(LOG_DEBUG, "Heat percentiles: 25th=%lld, 50th=%lld, 75th=%lld (from %d words)", es.heat_p25,
                es.heat_p50, es.heat_p75, static_cast<int32_t>(n));
}

void dict_reorganize_buckets_by_heat(VM* vm) {
  if (!vm) return;
  uint64_t t0 = rt::time_monotonic_ns();
  rt::lock_acquire(&vm->dict_lock);
  // The buckets may still hold the chain of a VM that has freed headers since
  // (FORGET, a killed VM): rebuilt for this VM, they hold only its live ones.
  dict_index_refresh(vm);
  for (uint32_t c = 0; c < 256; c++) {
    DictBucket* b = dict_index_bucket_at(static_cast<uint8_t>(c));
    if (b->items && b->count) reorganise_bucket(c, b);
  }
  rt::lock_release(&vm->dict_lock);
  uint64_t t1 = rt::time_monotonic_ns();
  vm->engine.last_reorganisation_ns = t1;
  if (debug_on())
    log_message(LOG_DEBUG, "Dictionary buckets reorganized by heat in %.1f μs",
                static_cast<double>(t1 - t0) / 1000.0);
}

DictEntry* dict_lookup_heat_aware(VM* vm, const char* name, uint64_t len) {
  if (!vm || !name || len == 0) return nullptr;
  DictBucket* b = dict_index_bucket(vm, name, len);
  return b && b->count ? dict_bucket_search(b, name, len) : nullptr;
}

void dict_tune_lookup_strategy(VM* vm) {
  if (!vm) return;
  VmEngineState& es = vm->engine;
  uint64_t now = rt::time_monotonic_ns();
  if (now - es.last_reorganisation_ns < LOOKUP_TUNE_INTERVAL_NS) return;
  dict_heat_percentiles(vm);
  dict_reorganize_buckets_by_heat(vm);
  // The change count of the window (0 up to its size - 1), compared as it is;
  // the log lines show it with a percent sign.
  uint64_t d = rolling_window_diversity(es.window);
  if (d <= LOOKUP_DIVERSITY_THRESHOLD) {
    es.lookup_strategy = LOOKUP_NAIVE;
    if (debug_on())
      log_message(LOG_DEBUG, "Stable patterns (%.0f%% diversity), using naive lookup", static_cast<double>(d));
  } else {
    es.lookup_strategy = LOOKUP_HEAT_AWARE;
    if (debug_on())
      log_message(LOG_DEBUG, "High pattern diversity (%.0f%%), using heat-aware lookup", static_cast<double>(d));
  }
}
