// The dictionary-space word set: HERE ALIGN ALLOT , C, 2, PAD SP! SP@ LATEST.
//
// HERE, PAD and LATEST push VM addresses (LATEST pushes HERE, not the newest
// entry). The storing words keep HERE inside the dictionary themselves: a
// store that would end beyond the dictionary limit is refused before anything
// is written, so every failure leaves HERE and memory as they were (a popped
// argument is gone). ',' and '2,' align HERE with zero bytes first; 'C,' does
// not. Failures set the error flag and log nothing.
#include "dictionary_space_words.h"

#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

bool room_for_push(VM* vm) {
  if (vm->dsp < VM_STACK_CELLS - 1) return true;
  vm_fail(vm, "Stack overflow");
  return false;
}

void push(VM* vm, Cell v) {
  if (room_for_push(vm)) vm_push(vm, v);
}

uint64_t aligned_here(const VM* vm) { return (vm->here + 7) & ~7ull; }

// Lays the zero bytes from HERE up to the aligned HERE (the caller checked
// that the aligned cells fit).
void pad_to(VM* vm, uint64_t at) {
  while (vm->here < at) vm_store_u8(vm, vm->here++, 0);
}

void w_here(VM* vm) { push(vm, static_cast<Cell>(vm->here)); }

// HERE never passes the limit, which is a multiple of 8, so aligning fits.
void w_align(VM* vm) { pad_to(vm, aligned_here(vm)); }

void w_allot(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  Cell next = static_cast<Cell>(vm->here + static_cast<UCell>(n));
  // HERE is far below 2^63, so a sum that wraps shows up as negative. HERE
  // never goes below the fence: the cells there are the system's own and
  // the words defined before it, which new code would overwrite.
  if (next < static_cast<Cell>(vm->fence_here) || next > static_cast<Cell>(VM_DICT_LIMIT))
    return vm_set_error(vm);
  vm->here = static_cast<UCell>(next);
  VM_TRACE("ALLOT: %lld bytes, HERE=%llu", n, vm->here);
}

// Stores count cells at the aligned HERE and moves HERE past them.
void store_cells(VM* vm, const Cell* cells, uint64_t count) {
  uint64_t at = aligned_here(vm);
  if (at + 8 * count > VM_DICT_LIMIT) return vm_set_error(vm);
  pad_to(vm, at);
  for (uint64_t i = 0; i < count; i++) vm_store_cell(vm, at + 8 * i, cells[i]);
  vm->here = at + 8 * count;
}

void w_comma(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell x = vm_pop(vm);
  store_cells(vm, &x, 1);
}

void w_c_comma(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell c = vm_pop(vm);
  if (vm->here + 1 > VM_DICT_LIMIT) return vm_set_error(vm);
  vm_store_u8(vm, vm->here, static_cast<uint8_t>(c));
  vm->here++;
}

void w_two_comma(VM* vm) {
  if (vm->dsp < 1) return vm_set_error(vm);
  Cell cells[2];
  cells[1] = vm_pop(vm);
  cells[0] = vm_pop(vm);
  store_cells(vm, cells, 2);
}

void w_pad(VM* vm) { push(vm, static_cast<Cell>(VM_PAD_ADDR)); }

void w_sp_store(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  if (n < -1 || n > vm->dsp) return vm_set_error(vm);
  vm->dsp = static_cast<int32_t>(n);
}

void w_sp_fetch(VM* vm) { push(vm, vm->dsp); }

void w_latest(VM* vm) { push(vm, static_cast<Cell>(vm->here)); }

}  // namespace

void register_dictionary_space_words(VM* vm) {
  vm_register_word(vm, "HERE", w_here);
  vm_register_word(vm, "ALIGN", w_align);
  vm_register_word(vm, "ALLOT", w_allot);
  vm_register_word(vm, ",", w_comma);
  vm_register_word(vm, "C,", w_c_comma);
  vm_register_word(vm, "2,", w_two_comma);
  vm_register_word(vm, "PAD", w_pad);
  vm_register_word(vm, "SP!", w_sp_store);
  vm_register_word(vm, "SP@", w_sp_fetch);
  vm_register_word(vm, "LATEST", w_latest);
}
