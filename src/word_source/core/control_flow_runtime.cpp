// Run-time words of the control-flow set: (BRANCH) (0BRANCH) (?DO) (DO) (LOOP)
// (+LOOP) (LEAVE), I J UNLOOP and EXIT.
//
// While a body runs, the top return cell is the IP: for a word with an
// operand, the address of its operand cell. A branch moves the IP by the
// operand (a signed byte offset relative to that cell); skipping the operand
// adds 8. A DO loop keeps its frame under the IP: from the top IP, index,
// limit. Operands are read only through vm_ip_operand, so a return stack that
// holds no IP of this VM's memory makes the word fail instead of reading it.
#include "control_flow_words.h"

#include "drevalcore/rt/rt.h"
#include "forth/vm.h"

namespace {

// The operand of the running word, or null after reporting why there is none.
uint8_t* operand(VM* vm, const char* who) {
  uint8_t* p = vm_ip_operand(vm, 8);
  if (!p) vm_fail(vm, "%s: no instruction pointer", who);
  return p;
}

// Operands are cell-aligned (vm_ip_operand checks it), so a plain load does.
Cell read_cell(const uint8_t* p) { return *reinterpret_cast<const Cell*>(p); }

// Drops the innermost loop frame: the IP cell moves down over index and limit.
void drop_frame(VM* vm, UCell ip) {
  vm->rsp -= 2;
  vm->rs[vm->rsp] = ip;
}

// (LOOP) and (+LOOP) after the index moved: go back or fall out of the loop.
void loop_step(VM* vm, const uint8_t* op, Cell index, bool again, const char* trace) {
  if (again) {
    vm->rs[vm->rsp - 1] = static_cast<UCell>(index);
    vm_ip_advance(vm, read_cell(op));
    VM_TRACE("%s: continue (index=%lld)", trace, index);
  } else {
    drop_frame(vm, vm->rs[vm->rsp] + 8);
    VM_TRACE("%s: exit", trace);
  }
}

}  // namespace

void rt_branch(VM* vm) {
  if (vm->rsp < 0) return vm_fail(vm, "BRANCH: RSP underflow");
  uint8_t* op = operand(vm, "BRANCH");
  if (!op) return;
  Cell off = read_cell(op);
  vm_ip_advance(vm, off);
  VM_TRACE("BRANCH: +%lld bytes", off);
}

void rt_zero_branch(VM* vm) {
  if (vm->rsp < 0) return vm_fail(vm, "0BRANCH: RSP underflow");
  if (vm->dsp < 0) return vm_fail(vm, "0BRANCH: DSP underflow");
  uint8_t* op = operand(vm, "0BRANCH");
  if (!op) return;
  Cell f = vm->ds[vm->dsp--];
  if (f == 0) {
    Cell off = read_cell(op);
    vm_ip_advance(vm, off);
    VM_TRACE("0BRANCH: taken +%lld", off);
  } else {
    vm_ip_advance(vm, 8);
    VM_TRACE("0BRANCH: not taken");
  }
}

void rt_qdo(VM* vm) {
  if (vm->rsp < 0) return vm_fail(vm, "?DO: RSP underflow");
  if (vm->dsp < 1) return vm_fail(vm, "?DO: DSP underflow");
  uint8_t* op = operand(vm, "?DO");
  if (!op) return;
  Cell index = vm->ds[vm->dsp--];
  Cell limit = vm->ds[vm->dsp--];
  if (index == limit) {
    Cell off = read_cell(op);
    vm_ip_advance(vm, off);
    VM_TRACE("?DO: empty -> +%lld", off);
    return;
  }
  if (vm->rsp + 2 >= VM_STACK_CELLS) return vm_fail(vm, "?DO: RSTACK overflow");
  UCell ip = vm->rs[vm->rsp] + 8;
  vm->rs[vm->rsp] = static_cast<UCell>(limit);
  vm->rs[vm->rsp + 1] = static_cast<UCell>(index);
  vm->rs[vm->rsp + 2] = ip;
  vm->rsp += 2;
  VM_TRACE("?DO: enter (index=%lld limit=%lld)", index, limit);
}

void rt_do(VM* vm) {
  if (vm->rsp < 0) return vm_fail(vm, "DO: RSP underflow");
  if (vm->dsp < 1) return vm_fail(vm, "DO: DSP underflow");
  Cell index = vm->ds[vm->dsp--];
  Cell limit = vm->ds[vm->dsp--];
  if (vm->rsp + 2 >= VM_STACK_CELLS) return vm_fail(vm, "DO: RSTACK overflow");
  UCell ip = vm->rs[vm->rsp];
  vm->rs[vm->rsp] = static_cast<UCell>(limit);
  vm->rs[vm->rsp + 1] = static_cast<UCell>(index);
  vm->rs[vm->rsp + 2] = ip;
  vm->rsp += 2;
  VM_TRACE("DO: enter (index=%lld limit=%lld)", index, limit);
}

void rt_loop(VM* vm) {
  if (vm->rsp < 2) return vm_fail(vm, "LOOP: missing loop frame");
  uint8_t* op = operand(vm, "LOOP");
  if (!op) return;
  Cell index = static_cast<Cell>(vm->rs[vm->rsp - 1] + 1);
  Cell limit = static_cast<Cell>(vm->rs[vm->rsp - 2]);
  loop_step(vm, op, index, index < limit, "LOOP");
}

void rt_plus_loop(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "+LOOP: DSP underflow");
  if (vm->rsp < 2) return vm_fail(vm, "+LOOP: missing loop frame");
  uint8_t* op = operand(vm, "+LOOP");
  if (!op) return;
  Cell n = vm->ds[vm->dsp--];
  Cell index = static_cast<Cell>(vm->rs[vm->rsp - 1] + static_cast<UCell>(n));
  Cell limit = static_cast<Cell>(vm->rs[vm->rsp - 2]);
  loop_step(vm, op, index, n >= 0 ? index < limit : index >= limit, "+LOOP");
}

void rt_leave(VM* vm) {
  if (vm->rsp < 2) return vm_fail(vm, "LEAVE: outside loop");
  drop_frame(vm, vm->rs[vm->rsp]);
  VM_TRACE("LEAVE: flagged exit");
}

void rt_i(VM* vm) {
  if (vm->rsp < 2) return vm_fail(vm, "I: outside DO loop");
  vm_push(vm, static_cast<Cell>(vm->rs[vm->rsp - 1]));
}

void rt_j(VM* vm) {
  if (vm->rsp < 4) return vm_fail(vm, "J: needs nested DO loops");
  vm_push(vm, static_cast<Cell>(vm->rs[vm->rsp - 3]));
}

void rt_unloop(VM* vm) {
  if (vm->rsp < 2) return vm_fail(vm, "UNLOOP: outside loop (return stack underflow)");
  drop_frame(vm, vm->rs[vm->rsp]);
  VM_TRACE("UNLOOP: removed loop parameters (limit, index)");
}

// EXIT only makes sense inside a running body: typed at the console it would
// leave the flag set for the next colon word to trip over.
void rt_exit(VM* vm) {
  if (vm->rsp < 0 || vm->colon_depth <= 0) return vm_fail(vm, "EXIT: interpret-time use is invalid");
  vm->exit_flag = 1;
  VM_TRACE("EXIT: return from colon");
}
