// The dictionary-header word set: SMUDGE HIDDEN >BODY >NAME NAME> >LINK LINK>
// CFA LFA NFA PFA TRAVERSE INTERPRET FIND '.
//
// An execution token is the host address of a DictEntry; the header words
// return host addresses of its fields (link field = the entry itself, name
// field right after the record, data field after the name area). Those
// addresses are for the header words, not for @ and !, which take only VM
// addresses. A word that reads memory at an address from the stack (>BODY,
// PFA, LINK>, TRAVERSE) first makes sure the address is a live entry of this
// VM, or lies inside one's header, and otherwise reads nothing; the words that
// only compute an address (>NAME NFA >LINK LFA CFA) read nothing at all.
// Failures set the error flag; only >BODY and ' log a line.
#include "parse_name.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

Cell as_cell(const void* p) { return static_cast<Cell>(reinterpret_cast<UCell>(p)); }

void push(VM* vm, Cell v) {
  if (vm->dsp >= VM_STACK_CELLS - 1) return vm_fail(vm, "Stack overflow");
  vm_push(vm, v);
}

// Pops an address that must not be 0; false (silently) on an empty stack or 0.
bool pop_nonzero(VM* vm, UCell* out) {
  if (vm->dsp < 0) {
    vm_set_error(vm);
    return false;
  }
  *out = static_cast<UCell>(vm_pop(vm));
  if (*out == 0) {
    vm_set_error(vm);
    return false;
  }
  return true;
}

DictEntry* live_entry(VM* vm, UCell xt) {
  auto* e = reinterpret_cast<DictEntry*>(xt);
  return vm_xt_is_live(vm, e) ? e : nullptr;
}

// The live entry whose header (record, name area, data cell) holds address a.
DictEntry* header_holding(VM* vm, UCell a) {
  for (DictEntry* e = vm->latest; e; e = e->link) {
    UCell base = reinterpret_cast<UCell>(e);
    if (a >= base && a - base < dict_entry_size(e->name_len)) return e;
  }
  return nullptr;
}

void w_smudge(VM* vm) {
  if (!vm->compile_flag) vm_set_error(vm);  // ':' and ';' manage the flag themselves
}

void w_hidden(VM* vm) {
  if (!vm->compile_flag || !vm->latest) return vm_set_error(vm);
  vm_hide_latest(vm);
}

void w_to_body(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, ">BODY: Stack underflow");
  Cell v = vm->ds[vm->dsp--];
  VM_TRACE(">BODY: POP: %lld (dsp=%d)", v, vm->dsp);
  UCell xt = static_cast<UCell>(v);
  if (xt == 0) return vm_fail(vm, ">BODY: Invalid execution token (NULL)");
  DictEntry* e = live_entry(vm, xt);
  if (!e) return vm_fail(vm, ">BODY: Unable to get data field address for entry %p", reinterpret_cast<void*>(xt));
  Cell* body = vm_word_data_field(e);
  VM_TRACE(">BODY: xt=%p -> body=%p", static_cast<void*>(e), static_cast<void*>(body));
  push(vm, as_cell(body));
  VM_TRACE(">BODY: PUSH: %lld (dsp=%d)", as_cell(body), vm->dsp);
}

void w_pfa(VM* vm) {
  UCell xt;
  if (!pop_nonzero(vm, &xt)) return;
  DictEntry* e = live_entry(vm, xt);
  if (!e) return vm_set_error(vm);
  push(vm, as_cell(vm_word_data_field(e)));
}

void w_to_name(VM* vm) {
  UCell xt;
  if (!pop_nonzero(vm, &xt)) return;
  push(vm, static_cast<Cell>(xt + sizeof(DictEntry)));
}

void w_nfa(VM* vm) { w_to_name(vm); }

// >LINK, LFA and CFA: the link field is the entry's first field, so all three
// give the token itself.
void push_token_back(VM* vm) {
  UCell xt;
  if (!pop_nonzero(vm, &xt)) return;
  push(vm, static_cast<Cell>(xt));
}
void w_to_link(VM* vm) { push_token_back(vm); }
void w_cfa(VM* vm) { push_token_back(vm); }
void w_lfa(VM* vm) { push_token_back(vm); }

void w_name_from(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  UCell a = static_cast<UCell>(vm_pop(vm));
  for (DictEntry* e = vm->latest; e; e = e->link)
    if (reinterpret_cast<UCell>(dict_entry_name(e)) == a) return push(vm, as_cell(e));
  vm_set_error(vm);
}

void w_link_from(VM* vm) {
  UCell a;
  if (!pop_nonzero(vm, &a)) return;
  DictEntry* e = live_entry(vm, a);
  if (!e) return vm_set_error(vm);
  push(vm, as_cell(e->link));
}

void w_traverse(VM* vm) {
  if (vm->dsp < 1) return vm_set_error(vm);
  int32_t n = static_cast<int32_t>(vm_pop(vm));
  UCell a = static_cast<UCell>(vm_pop(vm));
  if (a == 0 || !header_holding(vm, a)) return vm_set_error(vm);
  if (n <= 0) return push(vm, static_cast<Cell>(a));
  uint8_t count = *reinterpret_cast<const uint8_t*>(a);
  push(vm, static_cast<Cell>(a + (count & 0x1F) + 1));
}

void w_interpret(VM* vm) { vm->compile_flag = 0; }  // the STATE cell keeps its value

void w_find(VM* vm) {
  char name[PARSE_NAME_BUFFER];
  uint64_t n = parse_name(vm, name);
  if (n == 0) return vm_set_error(vm);
  push(vm, as_cell(vm_find_word(vm, name, n)));
}

void w_tick(VM* vm) {
  char name[PARSE_NAME_BUFFER];
  uint64_t n = parse_name(vm, name);
  if (n == 0) return vm_fail(vm, "': unable to parse word");
  DictEntry* e = vm_find_word(vm, name, n);
  if (!e) return vm_fail(vm, "': word '%.*s' not found", static_cast<int32_t>(n), name);
  VM_TRACE("': found '%.*s' xt=%p", static_cast<int32_t>(n), name, static_cast<void*>(e));
  push(vm, as_cell(e));
}

}  // namespace

void register_dictionary_words(VM* vm) {
  vm_register_word(vm, "SMUDGE", w_smudge);
  vm_register_word(vm, "HIDDEN", w_hidden);
  vm_register_word(vm, ">BODY", w_to_body);
  vm_register_word(vm, ">NAME", w_to_name);
  vm_register_word(vm, "NAME>", w_name_from);
  vm_register_word(vm, ">LINK", w_to_link);
  vm_register_word(vm, "LINK>", w_link_from);
  vm_register_word(vm, "CFA", w_cfa);
  vm_register_word(vm, "LFA", w_lfa);
  vm_register_word(vm, "NFA", w_nfa);
  vm_register_word(vm, "PFA", w_pfa);
  vm_register_word(vm, "TRAVERSE", w_traverse);
  vm_register_word(vm, "INTERPRET", w_interpret);
  vm_register_word(vm, "FIND", w_find);
  vm_register_word(vm, "'", w_tick);
}
