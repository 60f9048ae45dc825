// The ACL word set: ACL-MODE@ ACL-PINNED? ACL-TTL@ ACL-ALLOW@ ACL-HEAT@
// ACL-WORD-ID ACL-MODE! ACL-TTL! ACL-ALLOW! ACL-PIN ACL-INHERIT
// ACL-INIT-PRIMITIVES, in that order of registration.
//
// The readers pop an xt and push one field; the setters take ( value xt ),
// check the depth before popping anything, and consume both cells even for a
// pinned word. Flags read back as -1 and 0.
#include "acl_words.h"

#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

Cell flag(bool b) { return b ? -1 : 0; }

// Common body of the readers: the field of the popped xt, or nothing.
void read_field(VM* vm, Cell (*field)(const DictEntry*)) {
  DictEntry* e = acl_pop_xt(vm);
  if (e) vm_push(vm, field(e));
}

// Common body of the setters: ( value xt -- ); store runs unless the word is
// pinned. A refused xt leaves the value on the stack.
void write_field(VM* vm, const char* word, void (*store)(DictEntry*, Cell)) {
  if (vm->dsp < 1) return vm_fail(vm, "%s: stack underflow", word);
  DictEntry* e = acl_pop_xt(vm);
  if (!e) return;
  Cell value = vm_pop(vm);
  if (!e->acl_pinned) store(e, value);
}

void w_mode_fetch(VM* vm) { read_field(vm, [](const DictEntry* e) -> Cell { return e->acl_mode; }); }
void w_pinned_q(VM* vm) { read_field(vm, [](const DictEntry* e) -> Cell { return flag(e->acl_pinned != 0); }); }
void w_ttl_fetch(VM* vm) { read_field(vm, [](const DictEntry* e) -> Cell { return static_cast<Cell>(e->acl_ttl); }); }
void w_allow_fetch(VM* vm) { read_field(vm, [](const DictEntry* e) -> Cell { return flag(e->acl_allow != 0); }); }
void w_heat_fetch(VM* vm) { read_field(vm, [](const DictEntry* e) -> Cell { return e->execution_heat; }); }
void w_word_id(VM* vm) {
  read_field(vm, [](const DictEntry* e) -> Cell { return static_cast<Cell>(static_cast<uint32_t>(e->word_id)); });
}

void w_mode_store(VM* vm) {
  write_field(vm, "ACL-MODE!", [](DictEntry* e, Cell v) { e->acl_mode = static_cast<uint8_t>(v & 0xFF); });
}
void w_ttl_store(VM* vm) {
  write_field(vm, "ACL-TTL!", [](DictEntry* e, Cell v) {
    e->acl_ttl = v < 0 ? 0 : v > 0xFFFFFFFFll ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
  });
}
void w_allow_store(VM* vm) {
  write_field(vm, "ACL-ALLOW!", [](DictEntry* e, Cell v) { e->acl_allow = v != 0 ? 1 : 0; });
}

void w_pin(VM* vm) {
  if (DictEntry* e = acl_pop_xt(vm)) e->acl_pinned = 1;
}

void w_inherit(VM* vm) {
  if (vm->dsp < 1) return vm_fail(vm, "ACL-INHERIT: stack underflow");
  DictEntry* dst = acl_pop_xt(vm);
  if (!dst) return;
  DictEntry* src = acl_pop_xt(vm);
  if (!src) return;
  acl_inherit(src, dst);
}

void w_init_primitives(VM* vm) {
  for (DictEntry* e = vm->latest; e; e = e->link) {
    if (e->acl_pinned) continue;
    e->acl_ttl = 0;
    e->acl_allow = 1;
    e->acl_mode = 0;
  }
}

}  // namespace

DictEntry* acl_pop_xt(VM* vm) {
  if (vm->dsp < 0) {
    vm_fail(vm, "ACL word: stack underflow");
    return nullptr;
  }
  Cell v = vm_pop(vm);
  if (v == 0) {
    vm_fail(vm, "ACL word: NULL XT");
    return nullptr;
  }
  auto* e = reinterpret_cast<DictEntry*>(static_cast<UCell>(v));
  if (!vm_xt_is_live(vm, e)) {
    vm_fail(vm, "ACL word: invalid XT");
    return nullptr;
  }
  return e;
}

void acl_inherit(const DictEntry* src, DictEntry* dst) {
  if (!src || !dst || dst->acl_pinned) return;
  dst->acl_mode = src->acl_mode;
  dst->acl_ttl = 0;
  dst->acl_allow = 1;
}

void register_acl_words(VM* vm) {
  vm_register_word(vm, "ACL-MODE@", w_mode_fetch);
  vm_register_word(vm, "ACL-PINNED?", w_pinned_q);
  vm_register_word(vm, "ACL-TTL@", w_ttl_fetch);
  vm_register_word(vm, "ACL-ALLOW@", w_allow_fetch);
  vm_register_word(vm, "ACL-HEAT@", w_heat_fetch);
  vm_register_word(vm, "ACL-WORD-ID", w_word_id);
  vm_register_word(vm, "ACL-MODE!", w_mode_store);
  vm_register_word(vm, "ACL-TTL!", w_ttl_store);
  vm_register_word(vm, "ACL-ALLOW!", w_allow_store);
  vm_register_word(vm, "ACL-PIN", w_pin);
  vm_register_word(vm, "ACL-INHERIT", w_inherit);
  vm_register_word(vm, "ACL-INIT-PRIMITIVES", w_init_primitives);
}
