// The vocabulary word set: VOCABULARY DEFINITIONS CONTEXT CURRENT FORTH ORDER
// (FIND).
//
// register_vocabulary_words is the fourteenth registrar; it ends by creating
// the search-order state, so FORTH is "(FIND)" and the FORTH vocabulary's chain
// is exactly the words of sets 1 to 14. The CONTEXT and CURRENT cells mirror
// the search order for Forth code; storing into them changes nothing.
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

const char* entry_name(const DictEntry* e) { return e ? dict_entry_name(e) : "(none)"; }

void w_vocabulary(VM* vm) {
  char name[64];
  if (vm_parse_word(vm, name, sizeof name) == 0) {
    vm_fail(vm, "VOCABULARY: missing name");
    return;
  }
  vm_create_vocabulary(vm, name);
}

void w_definitions(VM* vm) {
  vocab_init(vm);
  vm->search.current = vm->search.context;
  vocab_sync_cells(vm);
  VM_TRACE("DEFINITIONS: CURRENT := CONTEXT");
}

void w_context(VM* vm) {
  vocab_init(vm);
  vm_push(vm, static_cast<Cell>(vm->search.context_cell));
}

void w_current(VM* vm) {
  vocab_init(vm);
  vm_push(vm, static_cast<Cell>(vm->search.current_cell));
}

void w_forth(VM* vm) {
  vocab_init(vm);
  vm->search.context = vm->search.forth;
  vocab_sync_cells(vm);
  VM_TRACE("FORTH selected (CONTEXT := FORTH)");
}

void w_order(VM* vm) {
  vocab_init(vm);
  const SearchOrder& so = vm->search;
  rt::printf("Search order: %s", entry_name(so.context));
  if (so.context != so.forth) rt::printf(" %s", entry_name(so.forth));
  rt::printf("\n");
  rt::printf("Current: %s\n", entry_name(so.current));
}

// ( c-addr -- c-addr 0 | xt 1 | xt -1 ): search-order lookup of a counted string.
void w_paren_find(VM* vm) {
  vocab_init(vm);
  if (vm->dsp < 0) {
    vm_set_error(vm);
    return;
  }
  uint64_t a = static_cast<uint64_t>(vm->ds[vm->dsp]);
  DictEntry* e = nullptr;
  if (vm_range_ok(vm, a, 1)) {
    uint8_t n = vm->memory[a];
    if (n > 0 && vm_range_ok(vm, a + 1, n)) e = vocab_find(vm, reinterpret_cast<const char*>(vm->memory + a + 1), n);
  }
  if (!e) {
    vm_push(vm, 0);
    return;
  }
  vm->ds[vm->dsp] = static_cast<Cell>(reinterpret_cast<UCell>(e));
  vm_push(vm, (e->flags & DICT_IMMEDIATE) ? 1 : -1);
}

}  // namespace

void register_vocabulary_words(VM* vm) {
  vm_register_word(vm, "VOCABULARY", w_vocabulary);
  vm_register_word(vm, "DEFINITIONS", w_definitions);
  vm_register_word(vm, "CONTEXT", w_context);
  vm_register_word(vm, "CURRENT", w_current);
  vm_register_word(vm, "FORTH", w_forth);
  vm_register_word(vm, "ORDER", w_order);
  vm_register_word(vm, "(FIND)", w_paren_find);
  vocab_init(vm);
}
