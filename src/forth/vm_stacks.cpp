// The data and return stacks of a VM, and the Forth-visible terminal input.
//
// Both stacks hold 1024 cells with the index of the top cell (-1 when empty).
// vm_push and vm_pop report overflow and underflow themselves; words check
// their own depth first and report with their own name. The terminal input
// (TIB, >IN, SPAN) lives in VM memory; vm_init allots it below the fence.
#include "drevalcore/rt/rt.h"
#include "vm.h"

void vm_push(VM* vm, Cell value) {
  if (vm->dsp >= VM_STACK_CELLS - 1) {
    vm_fail(vm, "Stack overflow");
    return;
  }
  vm->ds[++vm->dsp] = value;
  VM_TRACE("PUSH: %lld (dsp=%d)", value, vm->dsp);
}

void vm_recover_after_error(VM* vm) {
  if (!vm || !vm->error) return;
  if (vm->dsp >= VM_STACK_CELLS - 1 || vm->rsp >= VM_STACK_CELLS - 1) {
    vm->dsp = -1;
    vm->rsp = -1;
  }
}

Cell vm_pop(VM* vm) {
  if (vm->dsp < 0) {
    vm_fail(vm, "Stack underflow (dsp=%d)", vm->dsp);
    return 0;
  }
  Cell v = vm->ds[vm->dsp--];
  VM_TRACE("POP: %lld (dsp=%d)", v, vm->dsp);
  return v;
}

void vm_rpush(VM* vm, UCell value) {
  if (vm->rsp >= VM_STACK_CELLS - 1) {
    vm->error = 1;
    return;
  }
  vm->rs[++vm->rsp] = value;
}

UCell vm_rpop(VM* vm) {
  if (vm->rsp < 0) {
    vm->error = 1;
    return 0;
  }
  return vm->rs[vm->rsp--];
}

int32_t vm_tib_ensure(VM* vm) {
  TerminalInput& t = vm->tib;
  if (t.tib) return 0;
  uint64_t tib_at = vm->here;
  uint8_t* tib = vm_allot(vm, VM_TIB_SIZE);
  if (!tib) {
    vm->error = 1;
    return 1;
  }
  rt::memset(tib, 0, VM_TIB_SIZE);
  vm_align(vm);
  uint64_t in_at = vm->here;
  uint8_t* in = vm_allot(vm, 8);
  uint64_t span_at = vm->here;
  uint8_t* span = in ? vm_allot(vm, 8) : nullptr;
  if (vm->error || !span) {
    vm->error = 1;
    return 1;
  }
  rt::memset(in, 0, 8);
  rt::memset(span, 0, 8);
  t.tib = tib;
  t.tib_size = VM_TIB_SIZE;
  t.in_cell = reinterpret_cast<Cell*>(in);
  t.span_cell = reinterpret_cast<Cell*>(span);
  t.tib_addr = tib_at;
  t.in_addr = in_at;
  t.span_addr = span_at;
  return 0;
}

uint8_t* vm_tib_buffer(VM* vm) { return vm_tib_ensure(vm) == 0 ? vm->tib.tib : nullptr; }
Cell* vm_tib_in_cell(VM* vm) { return vm_tib_ensure(vm) == 0 ? vm->tib.in_cell : nullptr; }
Cell* vm_tib_span_cell(VM* vm) { return vm_tib_ensure(vm) == 0 ? vm->tib.span_cell : nullptr; }

void vm_tib_load(VM* vm, const char* text, uint64_t len) {
  if (vm_tib_ensure(vm) != 0 || !text) return;
  uint64_t n = len < VM_TIB_SIZE ? len : VM_TIB_SIZE;
  rt::memcpy(vm->tib.tib, text, n);
  rt::memset(vm->tib.tib + n, 0, VM_TIB_SIZE - n);
  *vm->tib.span_cell = static_cast<Cell>(n);
  *vm->tib.in_cell = 0;
}

uint64_t vm_tib_get(VM* vm, uint64_t* span) {
  if (vm_tib_ensure(vm) != 0) {
    if (span) *span = 0;
    return 0;
  }
  Cell s = *vm->tib.span_cell;
  if (span) *span = s < 0 ? 0 : static_cast<uint64_t>(s);
  return vm->tib.tib_addr;
}
