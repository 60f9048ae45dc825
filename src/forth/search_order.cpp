// The search order: CONTEXT, FORTH and CURRENT of a VM.
//
// A vocabulary is a starting entry in the VM's one dictionary chain: its chain
// is that entry and every older one. The outer interpreter looks a word up in
// CONTEXT's chain, then in FORTH's, before the global lookup. Each of the two
// has a first-character index (newest first per bucket) rebuilt only when its
// starting entry changes or headers were freed. CURRENT is recorded and shown;
// new entries always join the one chain.
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/context/vm_arena.h"
#include "vm.h"

namespace {

// Returns the VM address of a zeroed cell, aligned first so that the address is a cell boundary.
// VM_MEMORY_SIZE signals failure, as no cell can start there.
uint64_t allot_cell(VM* vm) {
  vm_align(vm);
  uint64_t at = vm->here;
  uint8_t* p = vm_allot(vm, 8);
  if (!p) return VM_MEMORY_SIZE;
  rt::memset(p, 0, 8);
  return at;
}

void store_xt_cell(VM* vm, uint64_t addr, const DictEntry* e) {
  if (!vm_range_ok(vm, addr, 8)) return;
  UCell v = reinterpret_cast<UCell>(e);
  rt::memcpy(vm->memory + addr, &v, 8);
}

// Comparing the starting entry is enough while nothing is freed, since new entries join in front
// of it. After a free, a new header could reuse the old address, so valid is needed as well.
void ensure_index(DictEntry* first, VocabIndex* index) {
  if (!index->valid || index->built_for != first) vocab_index_build(first, index);
}

// Needs len > 0, which vocab_find ensures. The first match is the newest namesake. Hidden and
// smudged flags are tested here and not when building, because they can change while the index
// stays valid.
DictEntry* search_index(const VocabIndex* index, const char* name, uint64_t len) {
  uint8_t c = static_cast<uint8_t>(name[0]);
  DictEntry* const* bucket = index->buckets[c];
  for (uint64_t i = 0; i < index->counts[c]; i++) {
    DictEntry* e = bucket[i];
    if (e->name_len != len || (e->flags & (DICT_HIDDEN | DICT_SMUDGED)) != 0) continue;
    const char* n = dict_entry_name(e);
    if (n[len - 1] == name[len - 1] && rt::memcmp(n, name, len) == 0) return e;
  }
  return nullptr;
}

}  // namespace

// Does nothing once it has succeeded. All three start at the newest entry of that moment, so words
// defined later are outside these chains and are found by the global lookup.
void vocab_init(VM* vm) {
  SearchOrder& so = vm->search;
  if (so.initialised) return;
  so.forth = so.context = so.current = vm->latest;
  // A retry after the CURRENT cell failed keeps the CONTEXT cell it already has; address 0 means
  // not allotted yet.
  if (!so.context_cell) {
    uint64_t at = allot_cell(vm);
    if (at == VM_MEMORY_SIZE) {
      vm_fail(vm, "VOCAB: failed CONTEXT cell");
      return;
    }
    so.context_cell = at;
  }
  uint64_t at = allot_cell(vm);
  if (at == VM_MEMORY_SIZE) {
    vm_fail(vm, "VOCAB: failed CURRENT cell");
    return;
  }
  so.current_cell = at;
  so.initialised = 1;
  vocab_sync_cells(vm);
}

void vocab_sync_cells(VM* vm) {
  SearchOrder& so = vm->search;
  if (!so.context_cell || !so.current_cell) return;
  store_xt_cell(vm, so.context_cell, so.context);
  store_xt_cell(vm, so.current_cell, so.current);
}

void vocab_index_free(VocabIndex* index) {
  for (int i = 0; i < 256; i++) {
    vm_obj_free(index->buckets[i]);
    index->buckets[i] = nullptr;
    index->counts[i] = 0;
  }
  index->built_for = nullptr;
  index->valid = 0;
}

void vocab_index_build(DictEntry* first, VocabIndex* index) {
  vocab_index_free(index);
  uint64_t need[256] = {};
  // The first pass counts the names per first byte so that each bucket is allocated at its exact
  // size. The second fills it, with counts, zeroed by vocab_index_free, as the write position. DUP
  // and DROP alone make a D bucket of 2.
  for (DictEntry* e = first; e; e = e->link) need[static_cast<uint8_t>(dict_entry_name(e)[0])]++;
  for (int i = 0; i < 256; i++)
    if (need[i]) index->buckets[i] = static_cast<DictEntry**>(vm_obj_alloc(need[i] * sizeof(DictEntry*)));
  for (DictEntry* e = first; e; e = e->link) {
    uint8_t c = static_cast<uint8_t>(dict_entry_name(e)[0]);
    // A bucket that could not be allocated keeps a count of 0, so searches find nothing in it.
    if (index->buckets[c]) index->buckets[c][index->counts[c]++] = e;
  }
  index->built_for = first;
  index->valid = 1;
}

DictEntry* vocab_find(VM* vm, const char* name, uint64_t len) {
  vocab_init(vm);
  if (!name || len == 0) return nullptr;
  SearchOrder& so = vm->search;
  ensure_index(so.context, &so.context_index);
  if (DictEntry* e = search_index(&so.context_index, name, len)) return e;
  // Both chains are the same here, and a second search would repeat the miss.
  if (so.context == so.forth) return nullptr;
  ensure_index(so.forth, &so.forth_index);
  return search_index(&so.forth_index, name, len);
}

DictEntry* vocab_find_word(VM* vm, const char* name, uint64_t len) { return vocab_find(vm, name, len); }

void vocab_after_free(VM* vm) {
  SearchOrder& so = vm->search;
  // FORTH is repaired first because the other two fall back on it. LATEST must already be a live
  // entry or null.
  if (!vm_xt_is_live(vm, so.forth)) so.forth = vm->latest;
  if (!vm_xt_is_live(vm, so.context)) so.context = so.forth;
  if (!vm_xt_is_live(vm, so.current)) so.current = so.forth;
  // The buckets may still hold freed headers; clearing valid makes ensure_index rebuild them
  // before they are read.
  so.context_index.valid = 0;
  so.forth_index.valid = 0;
  if (so.initialised) vocab_sync_cells(vm);
}

void vocab_runtime(VM* vm) {
  vocab_init(vm);
  // When a vocabulary word runs, vm->w is its own entry, so CONTEXT becomes that entry and
  // everything older.
  vm->search.context = vm->w ? vm->w : vm->latest;
  vocab_sync_cells(vm);
  VM_TRACE("Vocabulary selected (CONTEXT updated)");
}

void vm_create_vocabulary(VM* vm, const char* name) {
  if (!vm || !name) return;
  uint64_t len = rt::strlen(name);
  // Walks the whole chain rather than using a lookup, so hidden and smudged names count as
  // duplicates too.
  for (DictEntry* e = vm->latest; e; e = e->link) {
    if (e->name_len == len && rt::memcmp(dict_entry_name(e), name, len) == 0) {
      vm_fail(vm, "VOCABULARY: duplicate '%s'", name);
      return;
    }
  }
  DictEntry* e = vm_create_word(vm, name, len, vocab_runtime);
  if (!e) return;
  // Makes the name visible to lookups at once; no later step finishes this definition.
  e->flags &= ~static_cast<uint64_t>(DICT_SMUDGED | DICT_HIDDEN);
  if (allot_cell(vm) == VM_MEMORY_SIZE) {
    vm_fail(vm, "VOCABULARY: out of dictionary space");
    return;
  }
  vocab_sync_cells(vm);
  VM_TRACE("VOCABULARY: created '%s'", name);
}

void vm_bootstrap_root_vocabulary(VM* vm, const char* name) {
  if (!vm || !name) return;
  dv_vm_arena_check_guards("vm_bootstrap_root_vocabulary:entry");
  vm_create_vocabulary(vm, name);
  DictEntry* e = vm_find_word(vm, name, rt::strlen(name));
  if (!e || !e->handler) {
    vm_fail(vm, "bootstrap: missing vocabulary '%s'", name);
  } else {
    DictEntry* w = vm->w;
    // vocab_runtime takes CONTEXT from vm->w, so it must be the vocabulary's entry during this
    // direct call.
    vm->w = e;
    e->handler(vm);
    vm->w = w;
    vm->search.current = vm->search.context;
    // The sync inside vocab_runtime ran before CURRENT moved, so its cell has to be written again.
    vocab_sync_cells(vm);
  }
  dv_vm_arena_check_guards("vm_bootstrap_root_vocabulary:exit");
}
