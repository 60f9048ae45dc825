// The return-stack word set: >R R> R@.
//
// While a colon or DOES> body runs (colon depth above 0) the top return cell
// is the saved IP of the running call, so these words keep that cell on top
// and work on the cell below it; typed at the prompt they work on the top
// cell. A value that R> or R@ hand back is only a number: whatever >R puts
// back where an IP belongs is checked by the inner interpreter before use.
// Checks run in a fixed order (>R: data stack, then return stack; R> and R@:
// return stack, then data stack) and a failing word changes neither stack.
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

// Cells the return stack must hold for a word's own value to be there.
int32_t needed_return_cells(const VM* vm) { return vm->colon_depth > 0 ? 2 : 1; }

// Index of the word's own return cell: the top, or the one below the saved IP.
int32_t value_index(const VM* vm) { return vm->colon_depth > 0 ? vm->rsp - 1 : vm->rsp; }

void w_to_r(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, ">R: DSP underflow");
  if (vm->rsp >= VM_STACK_CELLS - 1) return vm_fail(vm, ">R: RSP overflow");
  UCell x = static_cast<UCell>(vm_pop(vm));
  if (vm->colon_depth > 0 && vm->rsp >= 0) {
    UCell ip = vm->rs[vm->rsp];
    vm->rs[vm->rsp] = x;
    vm->rs[++vm->rsp] = ip;
  } else {
    vm->rs[++vm->rsp] = x;
  }
}

void w_r_from(VM* vm) {
  if (vm->rsp + 1 < needed_return_cells(vm)) return vm_fail(vm, "R>: RSP underflow");
  if (vm->dsp >= VM_STACK_CELLS - 1) return vm_fail(vm, "R>: DSP overflow");
  int32_t at = value_index(vm);
  Cell x = static_cast<Cell>(vm->rs[at]);
  if (at != vm->rsp) vm->rs[at] = vm->rs[vm->rsp];
  vm->rsp--;
  vm_push(vm, x);
}

void w_r_fetch(VM* vm) {
  if (vm->rsp + 1 < needed_return_cells(vm)) return vm_fail(vm, "R@: RSP underflow");
  if (vm->dsp >= VM_STACK_CELLS - 1) return vm_fail(vm, "R@: DSP overflow");
  vm_push(vm, static_cast<Cell>(vm->rs[value_index(vm)]));
}

}  // namespace

void register_return_stack_words(VM* vm) {
  vm_register_inline(vm, ">R", w_to_r, INNER_TO_R);
  vm_register_inline(vm, "R>", w_r_from, INNER_R_FROM);
  vm_register_inline(vm, "R@", w_r_fetch, INNER_R_FETCH);
}
