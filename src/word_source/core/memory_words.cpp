// The memory word set: @ ! C@ C! +! -! 2@ 2! FILL MOVE ERASE CELLS.
//
// Addresses are VM addresses, byte offsets into the VM's memory; every access
// goes through vm_range_ok and the checked accessors, so no Forth value ever
// reaches the host memory outside the VM. Each word tests the depth, takes all
// its operands, then tests the ranges: a refused access writes nothing and
// pushes nothing, and its operands stay taken. Failures are silent except the
// accessors' own lines for misaligned cells and CELLS' underflow. MOVE copies
// overlapping ranges correctly and refuses copies between window slots of
// blocks on two different devices.
#include "word_source/block/block_words.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

// Takes n operands (deepest first into out); fails silently when fewer are there.
bool take(VM* vm, int32_t n, Cell* out) {
  if (vm->dsp + 1 < n) {
    vm_set_error(vm);
    return false;
  }
  for (int32_t i = n - 1; i >= 0; i--) out[i] = vm_pop(vm);
  return true;
}

// true when (a, n) is a range of VM memory; else sets the error flag silently.
bool range(VM* vm, Cell a, Cell n) {
  if (vm_range_ok(vm, static_cast<UCell>(a), static_cast<UCell>(n))) return true;
  vm_set_error(vm);
  return false;
}

bool aligned(Cell a) { return (static_cast<UCell>(a) & 7) == 0; }

void w_fetch(VM* vm) {
  Cell a;
  if (!take(vm, 1, &a) || !range(vm, a, 8)) return;
  vm_push(vm, vm_load_cell(vm, static_cast<UCell>(a)));  // misaligned: its message, then 0
}

void w_store(VM* vm) {
  Cell v[2];  // x a
  if (!take(vm, 2, v) || !range(vm, v[1], 8)) return;
  vm_store_cell(vm, static_cast<UCell>(v[1]), v[0]);
}

void w_c_fetch(VM* vm) {
  Cell a;
  if (!take(vm, 1, &a) || !range(vm, a, 1)) return;
  vm_push(vm, vm_load_u8(vm, static_cast<UCell>(a)));
}

void w_c_store(VM* vm) {
  Cell v[2];  // c a
  if (!take(vm, 2, v) || !range(vm, v[1], 1)) return;
  vm_store_u8(vm, static_cast<UCell>(v[1]), static_cast<uint8_t>(v[0]));
}

// +! and -!: the cell at a changed by n, wrapping.
void add_to_cell(VM* vm, bool subtract) {
  Cell v[2];  // n a
  if (!take(vm, 2, v) || !range(vm, v[1], 8)) return;
  UCell a = static_cast<UCell>(v[1]);
  if (!aligned(v[1])) {
    vm_load_cell(vm, a);  // reports the misaligned address
    return;
  }
  UCell old = static_cast<UCell>(vm_load_cell(vm, a));
  UCell n = static_cast<UCell>(v[0]);
  vm_store_cell(vm, a, static_cast<Cell>(subtract ? old - n : old + n));
}
void w_plus_store(VM* vm) { add_to_cell(vm, false); }
void w_minus_store(VM* vm) { add_to_cell(vm, true); }

void w_two_fetch(VM* vm) {
  Cell a;
  if (!take(vm, 1, &a) || !range(vm, a, 8) || !range(vm, a + 8, 8)) return;
  UCell at = static_cast<UCell>(a);
  if (!aligned(a)) {
    vm_load_cell(vm, at);
    return;
  }
  vm_push(vm, vm_load_cell(vm, at));
  vm_push(vm, vm_load_cell(vm, at + 8));
}

void w_two_store(VM* vm) {
  Cell v[3];  // x1 x2 a
  if (!take(vm, 3, v) || !range(vm, v[2], 8) || !range(vm, v[2] + 8, 8)) return;
  UCell at = static_cast<UCell>(v[2]);
  if (!aligned(v[2])) {
    vm_store_cell(vm, at, 0);  // reports the misaligned address, stores nothing
    return;
  }
  vm_store_cell(vm, at, v[0]);
  vm_store_cell(vm, at + 8, v[1]);
}

void w_fill(VM* vm) {
  Cell v[3];  // a n c
  if (!take(vm, 3, v) || !range(vm, v[0], v[1])) return;
  rt::memset(vm->memory + static_cast<UCell>(v[0]), static_cast<uint8_t>(v[2]), static_cast<UCell>(v[1]));
}

void w_move(VM* vm) {
  Cell v[3];  // src dst n
  if (!take(vm, 3, v) || !range(vm, v[0], v[2]) || !range(vm, v[1], v[2])) return;
  UCell src = static_cast<UCell>(v[0]);
  UCell dst = static_cast<UCell>(v[1]);
  if (block_words_cross_device(vm, src, dst)) return vm_set_error(vm);
  rt::memmove(vm->memory + dst, vm->memory + src, static_cast<UCell>(v[2]));
}

void w_erase(VM* vm) {
  Cell v[2];  // a n
  if (!take(vm, 2, v) || !range(vm, v[0], v[1])) return;
  rt::memset(vm->memory + static_cast<UCell>(v[0]), 0, static_cast<UCell>(v[1]));
}

void w_cells(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "CELLS: stack underflow");
  vm_push(vm, static_cast<Cell>(static_cast<UCell>(vm_pop(vm)) * 8));
}

}  // namespace

void register_memory_words(VM* vm) {
  vm_register_inline(vm, "@", w_fetch, INNER_FETCH);
  vm_register_inline(vm, "!", w_store, INNER_STORE);
  vm_register_inline(vm, "C@", w_c_fetch, INNER_C_FETCH);
  vm_register_inline(vm, "C!", w_c_store, INNER_C_STORE);
  vm_register_inline(vm, "+!", w_plus_store, INNER_PLUS_STORE);
  vm_register_word(vm, "-!", w_minus_store);
  vm_register_word(vm, "2@", w_two_fetch);
  vm_register_word(vm, "2!", w_two_store);
  vm_register_word(vm, "FILL", w_fill);
  vm_register_word(vm, "MOVE", w_move);
  vm_register_word(vm, "ERASE", w_erase);
  vm_register_inline(vm, "CELLS", w_cells, INNER_CELLS);
}
