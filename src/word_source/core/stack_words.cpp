// The stack word set: DROP DUP ?DUP SWAP OVER ROT -ROT DEPTH PICK ROLL.
//
// Each word tests the depth first and works on the cells in place; a failure
// logs one ERROR line that starts with the word's name and sets the error
// flag, and leaves the stack as it was (PICK and ROLL have already taken
// their index by then). PICK counts from the top (0 PICK is DUP); ROLL counts
// from the bottom: n ROLL moves the cell at position n - 1 from the deepest
// cell to the top.
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

bool full(const VM* vm) { return vm->dsp >= VM_STACK_CELLS - 1; }

void w_drop(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "DROP: Stack underflow");
  vm->dsp--;
  VM_TRACE("DROP: Stack depth now %d", vm->dsp + 1);
}

void w_dup(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "DUP: Stack underflow");
  if (full(vm)) return vm_fail(vm, "DUP: Stack overflow");
  vm->ds[vm->dsp + 1] = vm->ds[vm->dsp];
  vm->dsp++;
  VM_TRACE("DUP: Duplicated value");
}

void w_qdup(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "?DUP: Stack underflow");
  if (vm->ds[vm->dsp] == 0) {
    VM_TRACE("?DUP: Left zero value unchanged");
    return;
  }
  if (full(vm)) return vm_fail(vm, "?DUP: Stack overflow");
  vm->ds[vm->dsp + 1] = vm->ds[vm->dsp];
  vm->dsp++;
  VM_TRACE("?DUP: Duplicated non-zero value");
}

void w_swap(VM* vm) {
  if (vm->dsp < 1) return vm_fail(vm, "SWAP: Insufficient stack items (need 2)");
  Cell t = vm->ds[vm->dsp];
  vm->ds[vm->dsp] = vm->ds[vm->dsp - 1];
  vm->ds[vm->dsp - 1] = t;
  VM_TRACE("SWAP: Exchanged top two values");
}

void w_over(VM* vm) {
  if (vm->dsp < 1) return vm_fail(vm, "OVER: Insufficient stack items (need 2)");
  if (full(vm)) return vm_fail(vm, "OVER: Stack overflow");
  vm->ds[vm->dsp + 1] = vm->ds[vm->dsp - 1];
  vm->dsp++;
  VM_TRACE("OVER: Copied second to top");
}

void w_rot(VM* vm) {
  if (vm->dsp < 2) return vm_fail(vm, "ROT: Insufficient stack items (need 3)");
  Cell* s = &vm->ds[vm->dsp - 2];
  Cell a = s[0];
  s[0] = s[1];
  s[1] = s[2];
  s[2] = a;
  VM_TRACE("ROT: Rotated top three items");
}

void w_minus_rot(VM* vm) {
  if (vm->dsp < 2) return vm_fail(vm, "-ROT: Insufficient stack items (need 3)");
  Cell* s = &vm->ds[vm->dsp - 2];
  Cell c = s[2];
  s[2] = s[1];
  s[1] = s[0];
  s[0] = c;
  VM_TRACE("-ROT: Reverse rotated top three items");
}

void w_depth(VM* vm) {
  if (full(vm)) return vm_fail(vm, "DEPTH: Stack overflow");
  vm->ds[vm->dsp + 1] = vm->dsp + 1;
  vm->dsp++;
  VM_TRACE("DEPTH: Stack depth returned");
}

void w_pick(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "PICK: Stack underflow");
  Cell u = vm_pop(vm);
  int32_t depth = vm->dsp + 1;
  if (u < 0 || u >= depth) return vm_fail(vm, "PICK: Invalid index %lld (stack depth: %d)", u, depth);
  vm_push(vm, vm->ds[vm->dsp - static_cast<int32_t>(u)]);
  VM_TRACE("PICK: Copied item at index %lld to top", u);
}

void w_roll(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "ROLL: Stack underflow");
  Cell n = vm_pop(vm);
  int32_t depth = vm->dsp + 1;
  if (n < 0 || n > depth) return vm_fail(vm, "ROLL: Invalid index %lld (stack depth after pop: %d)", n, depth);
  if (n == 0) {
    VM_TRACE("ROLL: n=0, no operation");
    return;
  }
  int32_t at = static_cast<int32_t>(n) - 1;
  Cell taken = vm->ds[at];
  rt::memmove(&vm->ds[at], &vm->ds[at + 1], static_cast<uint64_t>(vm->dsp - at) * sizeof(Cell));
  vm->ds[vm->dsp] = taken;
  VM_TRACE("ROLL: Moved item at index %lld to top", n);
}

}  // namespace

void register_stack_words(VM* vm) {
  vm_register_inline(vm, "DROP", w_drop, INNER_DROP);
  vm_register_inline(vm, "DUP", w_dup, INNER_DUP);
  vm_register_inline(vm, "?DUP", w_qdup, INNER_QDUP);
  vm_register_inline(vm, "SWAP", w_swap, INNER_SWAP);
  vm_register_inline(vm, "OVER", w_over, INNER_OVER);
  vm_register_inline(vm, "ROT", w_rot, INNER_ROT);
  vm_register_inline(vm, "-ROT", w_minus_rot, INNER_MROT);
  vm_register_word(vm, "DEPTH", w_depth);
  vm_register_word(vm, "PICK", w_pick);
  vm_register_word(vm, "ROLL", w_roll);
}
