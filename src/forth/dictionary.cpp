// The dictionary: one chain of DictEntry headers per VM, newest first from
// LATEST, with stable word ids and the set of live headers.
//
// vm_create_word makes and links a header; every header joins the one chain
// whatever vocabulary is current. A header is in the VM's xt set exactly while
// it is linked, so vm_xt_is_live answers in O(1) whether a value is a usable
// execution token. Headers are freed only by vm_dictionary_free_down_to
// (FORGET, VM teardown), which also keeps the lookup indexes and the search
// order off freed headers.
#include "vm.h"

#include "dictionary_index.h"
#include "drevalcore/rt/rt.h"
#include "engine/heat.h"
#include "engine/stadium.h"

namespace {

constexpr uint64_t XT_SET_MIN = 1024;

uint64_t xt_slot(const XtSet& s, const void* p) { return (vm_xt_hash(p) >> 20) & s.mask; }

void xt_place(XtSet& s, DictEntry* e) {
  uint64_t i = xt_slot(s, e);
  while (s.slots[i]) i = (i + 1) & s.mask;
  s.slots[i] = e;
  s.count++;
}

// Grows the set so that one more entry keeps it at most half full.
bool xt_reserve(XtSet& s) {
  uint64_t cap = s.slots ? s.mask + 1 : 0;
  if ((s.count + 1) * 2 <= cap) return true;
  uint64_t ncap = cap ? cap * 2 : XT_SET_MIN;
  auto** slots = static_cast<DictEntry**>(vm_obj_calloc(ncap, sizeof(DictEntry*)));
  if (!slots) return false;
  XtSet grown{slots, ncap - 1, 0};
  for (uint64_t i = 0; i < cap; i++)
    if (s.slots[i]) xt_place(grown, s.slots[i]);
  vm_obj_free(s.slots);
  s = grown;
  return true;
}

// Removes e, shifting later members of its probe run back (no tombstones).
void xt_remove(XtSet& s, const DictEntry* e) {
  if (!s.slots) return;
  uint64_t i = xt_slot(s, e);
  while (s.slots[i] != e) {
    if (!s.slots[i]) return;
    i = (i + 1) & s.mask;
  }
  s.slots[i] = nullptr;
  s.count--;
  for (uint64_t j = (i + 1) & s.mask; s.slots[j]; j = (j + 1) & s.mask) {
    DictEntry* m = s.slots[j];
    uint64_t home = xt_slot(s, m);
    // m may move to the hole when the hole lies cyclically between its home and j.
    bool movable = (i <= j) ? (home <= i || home > j) : (home <= i && home > j);
    if (movable) {
      s.slots[i] = m;
      s.slots[j] = nullptr;
      i = j;
    }
  }
}

bool same_name(const DictEntry* e, const char* name, uint64_t len) {
  return e->name_len == len && rt::memcmp(dict_entry_name(e), name, len) == 0;
}

// Releases one header that is already unlinked.
void free_entry(VM* vm, DictEntry* e) {
  vm_dictionary_untrack_entry(vm, e);
  xt_remove(vm->xts, e);
  if (e->transitions) {
    transition_metrics_free(e->transitions);
    vm_obj_free(e->transitions);
  }
  vm_obj_free(e);
  vm->frees++;
}

// Every flag change on LATEST recomputes the engine's state byte.
bool latest_flags(VM* vm, const char* who, uint64_t set, uint64_t toggle) {
  if (!vm || !vm->latest) {
    if (who) vm_fail(vm, "%s: invalid vm or no latest word", who);
    return false;
  }
  vm->latest->flags = (vm->latest->flags | set) ^ toggle;
  heat_refresh_state_bits(vm->latest);
  return true;
}

}  // namespace

DictEntry* vm_create_word(VM* vm, const char* name, uint64_t len, WordHandler handler) {
  if (!vm || !name || len == 0 || len > VM_MAX_NAME) {
    vm_fail(vm, "vm_create_word: invalid parameters (vm=%p, name=%p, len=%zu, max=%d)",
            static_cast<void*>(vm), static_cast<const void*>(name), len, static_cast<int32_t>(VM_MAX_NAME));
    return nullptr;
  }
  rt::lock_acquire(&vm->dict_lock);
  for (DictEntry* e = vm->latest; e; e = e->link) {
    if (e->acl_pinned && same_name(e, name, len)) {
      rt::lock_release(&vm->dict_lock);
      log_message(LOG_WARN, "vm_create_word: cannot shadow pinned word '%.*s'", static_cast<int32_t>(len), name);
      vm->error = 1;
      return nullptr;
    }
  }
  uint64_t size = dict_entry_size(len);
  auto* e = static_cast<DictEntry*>(vm_obj_alloc(size));
  if (!e || !xt_reserve(vm->xts)) {
    vm_obj_free(e);
    rt::lock_release(&vm->dict_lock);
    vm_fail(vm, "vm_create_word: malloc failed for '%.*s' (%zu bytes)", static_cast<int32_t>(len), name, size);
    return nullptr;
  }
  rt::memset(e, 0, size);
  e->link = vm->latest;
  vm_entry_set_handler(e, handler);
  e->flags = 0;
  e->name_len = static_cast<uint8_t>(len);
  e->data_offset = static_cast<uint8_t>(sizeof(DictEntry) + dict_name_area(len));
  e->execution_heat = 0;
  e->entry_marker = 1;
  e->acl_ttl = 0;
  e->acl_allow = 1;
  e->acl_mode = 0;
  e->acl_pinned = 0;
  e->word_id = -1;
  e->seq = ++vm->entry_seq;
  e->here_at_create = vm->here;
  rt::memcpy(dict_entry_name(e), name, len);  // NUL, padding and data cell are zero
  heat_word_fields_init(e, size);
  heat_apply_name_defaults(e);  // matches on the stored name

  e->transitions = static_cast<TransitionMetrics*>(vm_obj_alloc(sizeof(TransitionMetrics)));
  if (e->transitions)
    transition_metrics_init(e->transitions);
  else
    log_message(LOG_WARN, "vm_create_word: transition metrics malloc failed for '%.*s'", static_cast<int32_t>(len), name);

  vm->latest = e;
  xt_place(vm->xts, e);
  vm_dictionary_track_entry(vm, e);
  rt::lock_release(&vm->dict_lock);
  VM_TRACE("vm_create_word: '%.*s' len=%zu total=%zu @%p", static_cast<int32_t>(len), name, len, size,
           static_cast<void*>(e));
  return e;
}

DictEntry* vm_find_word(VM* vm, const char* name, uint64_t len) {
  if (!vm || !name || len == 0) return nullptr;
  vm->engine.lookups++;
  rt::lock_acquire(&vm->dict_lock);
  DictEntry* found;
  if (vm->engine.lookup_strategy == 1)
    found = dict_lookup_heat_aware(vm, name, len);
  else
    found = dict_bucket_search(dict_index_bucket(vm, name, len), name, len);
  rt::lock_release(&vm->dict_lock);
  return found;
}

DictEntry* vm_find_word_by_handler(VM* vm, WordHandler handler) {
  if (!vm) return nullptr;
  for (DictEntry* e = vm->latest; e; e = e->link)
    if (e->handler == handler) return e;
  return nullptr;
}

bool vm_dictionary_contains(VM* vm, const void* p) { return vm && vm_xt_is_live(vm, p); }

int32_t vm_dictionary_alloc_id(VM* vm) {
  WordIdTable& t = vm->word_ids;
  if (t.free_count > 0) return t.free_ids[--t.free_count];
  if (t.next_id < VM_WORD_IDS) return static_cast<int32_t>(t.next_id++);
  return -1;
}

void vm_dictionary_track_entry(VM* vm, DictEntry* e) {
  if (!vm || !e) return;
  int32_t id = vm_dictionary_alloc_id(vm);
  e->word_id = id;
  if (id < 0) {
    log_message(LOG_WARN, "vm_dictionary_track_entry: out of stable IDs, disabling metrics for '%.*s'",
                static_cast<int32_t>(e->name_len), dict_entry_name(e));
    return;
  }
  vm->word_ids.by_id[id] = e;
}

void vm_dictionary_untrack_entry(VM* vm, DictEntry* e) {
  if (!vm || !e || e->word_id < 0 || e->word_id >= static_cast<int32_t>(VM_WORD_IDS)) return;
  WordIdTable& t = vm->word_ids;
  stadium_word_evict(vm->identity, e->word_id);
  if (t.by_id[e->word_id] == e) t.by_id[e->word_id] = nullptr;
  if (t.free_count < VM_WORD_IDS) t.free_ids[t.free_count++] = e->word_id;
  e->word_id = -1;
}

DictEntry* vm_dictionary_entry_by_id(VM* vm, int32_t id) {
  if (!vm || id < 0 || id >= static_cast<int32_t>(VM_WORD_IDS)) return nullptr;
  return vm->word_ids.by_id[id];
}

void vm_dictionary_free_down_to(VM* vm, DictEntry* last) {
  if (!vm) return;
  rt::lock_acquire(&vm->dict_lock);
  DictEntry* e = vm->latest;
  while (e) {
    DictEntry* older = e->link;
    bool done = e == last;
    if (vm->compiling_entry == e) vm->compiling_entry = nullptr;
    if (vm->fence_latest == e) vm->fence_latest = older;
    free_entry(vm, e);
    e = older;
    if (done) break;
  }
  vm->latest = e;
  rt::lock_release(&vm->dict_lock);
  dict_index_reset();
  vocab_after_free(vm);
}

void vm_make_immediate(VM* vm) {
  if (!vm || !vm->latest) {
    vm_fail(vm, "vm_make_immediate: no latest word to mark IMMEDIATE");
    return;
  }
  latest_flags(vm, nullptr, DICT_IMMEDIATE, 0);
  VM_TRACE("IMMEDIATE: '%.*s'", static_cast<int32_t>(vm->latest->name_len), dict_entry_name(vm->latest));
}

void vm_smudge_word(VM* vm) { latest_flags(vm, "vm_smudge_word", 0, DICT_SMUDGED); }

void vm_hide_latest(VM* vm) {
  if (vm && vm->latest) latest_flags(vm, nullptr, DICT_HIDDEN, 0);
}

void vm_pin_execution_heat(VM* vm) { latest_flags(vm, "vm_pin_execution_heat", DICT_HEAT_PINNED, 0); }

void vm_unpin_execution_heat(VM* vm) {
  if (!vm || !vm->latest) {
    vm_fail(vm, "vm_unpin_execution_heat: invalid vm or no latest word");
    return;
  }
  vm->latest->flags &= ~static_cast<uint64_t>(DICT_HEAT_PINNED);
  heat_refresh_state_bits(vm->latest);
}
