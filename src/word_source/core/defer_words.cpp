// The deferred-word set: DEFER IS DEFER@.
//
// A DEFER word keeps its target's execution token in its data field (0 while
// unset). IS stores any number there; the DEFER runtime runs the target only
// when it is a live header of this VM with a handler, through the ACL gate.
// Chains of DEFER words are bounded by the VM's call depth.
#include "defining_words.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr uint64_t NAME_BUF = 32;

int32_t len32(uint64_t n) { return static_cast<int32_t>(n); }

void w_defer(VM* vm) {
  char name[NAME_BUF];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  if (n == 0) {
    vm_fail(vm, "DEFER: missing name");
    return;
  }
  DictEntry* e = vm_create_word(vm, name, n, defer_runtime);
  if (!e) {
    vm_fail(vm, "DEFER: vm_create_word failed for '%.*s'", len32(n), name);
    return;
  }
  *vm_word_data_field(e) = 0;
  VM_TRACE("DEFER: created '%.*s' (unset)", len32(n), name);
}

// Reads the name of a DEFER word for IS and DEFER@; null after a failure.
DictEntry* deferred_word(VM* vm, const char* who) {
  char name[NAME_BUF];
  uint64_t n = vm_parse_word(vm, name, sizeof name);
  if (n == 0) {
    vm_fail(vm, "%s: missing name", who);
    return nullptr;
  }
  DictEntry* e = vm_find_word(vm, name, n);
  if (!e) {
    vm_fail(vm, "%s: word '%.*s' not found", who, len32(n), name);
    return nullptr;
  }
  if (e->handler != defer_runtime) {
    vm_fail(vm, "%s: '%.*s' was not created by DEFER", who, len32(n), name);
    return nullptr;
  }
  return e;
}

void w_is(VM* vm) {
  if (vm->dsp < 0) {
    vm_fail(vm, "IS: stack underflow");
    return;
  }
  Cell xt = vm->ds[vm->dsp--];
  DictEntry* e = deferred_word(vm, "IS");
  if (!e) return;
  *vm_word_data_field(e) = xt;
  VM_TRACE("IS: stored xt into '%.*s'", len32(e->name_len), dict_entry_name(e));
}

void w_defer_fetch(VM* vm) {
  DictEntry* e = deferred_word(vm, "DEFER@");
  if (!e) return;
  vm_push(vm, *vm_word_data_field(e));
  VM_TRACE("DEFER@: fetched xt from '%.*s'", len32(e->name_len), dict_entry_name(e));
}

}  // namespace

void defer_runtime(VM* vm) {
  DictEntry* self = vm->w;
  if (!self) {
    vm_set_error(vm);
    return;
  }
  Cell t = *vm_word_data_field(self);
  if (t == 0) {
    vm_fail(vm, "DEFER runtime: no target set for '%.*s'", len32(self->name_len), dict_entry_name(self));
    return;
  }
  auto* target = reinterpret_cast<DictEntry*>(static_cast<UCell>(t));
  if (!vm_xt_is_live(vm, target) || !target->handler) {
    vm_fail(vm, "DEFER runtime: invalid target for '%.*s'", len32(self->name_len), dict_entry_name(self));
    return;
  }
  vm_run_entry(vm, target);
}

void register_defer_words(VM* vm) {
  vm_register_word(vm, "DEFER", w_defer);
  vm_register_word(vm, "IS", w_is);
  vm_register_word(vm, "DEFER@", w_defer_fetch);
}
