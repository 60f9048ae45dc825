// The shared first-character index of vm_find_word.
//
// Each bucket holds the entries whose name starts with that byte, oldest first.
// Adding exactly one entry to the chain the index was built for appends it to
// its bucket; any other change (another VM, several entries, freed headers)
// rebuilds the whole index. Matching uses the names' length and last byte
// before the full compare; of several matches the newest (largest creation
// sequence) wins, whatever order the buckets are in.
#include "dictionary_index.h"

#include "drevalcore/rt/rt.h"
#include "vm.h"

namespace {

struct DictIndex {
  DictBucket buckets[256];
  const VM* vm;           // the VM the index was built for
  DictEntry* built_for;   // that VM's LATEST at the time
  uint32_t valid;
};

constinit DictIndex g_index = {};

uint8_t first_byte(const DictEntry* e) { return static_cast<uint8_t>(dict_entry_name(e)[0]); }

bool matches(const DictEntry* e, const char* name, uint64_t len) {
  if (e->name_len != len || (e->flags & (DICT_HIDDEN | DICT_SMUDGED)) != 0) return false;
  const char* n = dict_entry_name(e);
  if (len > 1 && n[len - 1] != name[len - 1]) return false;
  return rt::memcmp(n, name, len) == 0;
}

}  // namespace

DictEntry* dict_newer_of(DictEntry* a, DictEntry* b) {
  if (!a) return b;
  if (!b) return a;
  return a->seq >= b->seq ? a : b;
}

DictEntry* dict_bucket_search(const DictBucket* bucket, const char* name, uint64_t len) {
  if (!bucket || !name || len == 0) return nullptr;
  DictEntry* best = nullptr;
  for (uint64_t i = bucket->count; i-- > 0;) {
    DictEntry* e = bucket->items[i];
    if (matches(e, name, len)) best = dict_newer_of(best, e);
  }
  return best;
}

int32_t dict_bucket_reserve(DictBucket* b, uint64_t n) {
  if (b->capacity >= n) return 1;
  uint64_t cap = b->capacity ? b->capacity : 8;
  while (cap < n) cap *= 2;
  auto** items = static_cast<DictEntry**>(vm_obj_alloc(cap * sizeof(DictEntry*)));
  if (!items) return 0;
  if (b->count) rt::memcpy(items, b->items, b->count * sizeof(DictEntry*));
  vm_obj_free(b->items);
  b->items = items;
  b->capacity = cap;
  return 1;
}

void dict_index_rebuild(VM* vm) {
  for (DictBucket& b : g_index.buckets) b.count = 0;
  uint64_t need[256] = {};
  for (DictEntry* e = vm->latest; e; e = e->link) need[first_byte(e)]++;
  bool usable[256];
  for (int i = 0; i < 256; i++) usable[i] = need[i] == 0 || dict_bucket_reserve(&g_index.buckets[i], need[i]);
  // Walk newest first and fill each bucket from its end: the oldest lands in slot 0.
  uint64_t fill[256];
  for (int i = 0; i < 256; i++) fill[i] = need[i];
  for (DictEntry* e = vm->latest; e; e = e->link) {
    uint8_t c = first_byte(e);
    if (usable[c]) g_index.buckets[c].items[--fill[c]] = e;
  }
  for (int i = 0; i < 256; i++) g_index.buckets[i].count = usable[i] ? need[i] : 0;
  g_index.vm = vm;
  g_index.built_for = vm->latest;
  g_index.valid = 1;
}

void dict_index_refresh(VM* vm) {
  if (g_index.valid && g_index.vm == vm) {
    if (vm->latest == g_index.built_for) return;
    DictEntry* e = vm->latest;
    if (e && e->link == g_index.built_for) {
      DictBucket& b = g_index.buckets[first_byte(e)];
      if (dict_bucket_reserve(&b, b.count + 1)) {
        b.items[b.count++] = e;
        g_index.built_for = e;
        return;
      }
    }
  }
  dict_index_rebuild(vm);
}

DictBucket* dict_index_bucket(VM* vm, const char* name, uint64_t len) {
  if (!vm || !name || len == 0) return nullptr;
  dict_index_refresh(vm);
  DictBucket* b = &g_index.buckets[static_cast<uint8_t>(name[0])];
  return b->count ? b : nullptr;
}

DictBucket* dict_index_bucket_at(uint8_t c) { return &g_index.buckets[c]; }

void dict_index_reset() {
  g_index.valid = 0;
  g_index.vm = nullptr;
  g_index.built_for = nullptr;
}

void dict_index_free() {
  dict_index_reset();
  for (DictBucket& b : g_index.buckets) {
    vm_obj_free(b.items);
    b = DictBucket{};
  }
}
