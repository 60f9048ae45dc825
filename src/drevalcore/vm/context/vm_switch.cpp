// Cooperative VM switching: the switch, the preemption point and the body of
// a fresh VM context.
//
// The current VM and the context-body VM are written only around a switch.
// The context primitives (arch_context_init, arch_context_switch) save and
// restore the callee-saved registers on the running stack; the stack pointer
// of a suspended context is kept in its VM's saved-context field.
#include "vm_switch.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "forth/vm.h"


namespace {

constinit VM* current_vm = nullptr;
constinit VM* context_body_vm = nullptr;  // the VM a fresh context will serve

// vm_run_on_native_stack: the body, its VM and the caller's suspended context.
constinit VM* native_vm = nullptr;
using NativeBody = void (*)(VM*);
constinit NativeBody native_body = nullptr;
constinit uint64_t native_caller_sp = 0;

static_assert(sizeof(void*) == sizeof(uint64_t), "a saved context is one stack pointer");

uint64_t* saved_slot(VM* vm) { return reinterpret_cast<uint64_t*>(&vm->saved_context); }

uint64_t stack_top(VM* vm) { return reinterpret_cast<uint64_t>(vm->native_stack.top); }

void native_entry() {
  native_body(native_vm);
  uint64_t abandoned = 0;  // this context is never resumed
  arch_context_switch(&abandoned, native_caller_sp);
}

}  // namespace

VM* vm_current() { return current_vm; }

void vm_set_current(VM* vm) { current_vm = vm; }

int32_t vm_switch_to(VM* from, VM* to, uint32_t from_state) {
  if (!from || !to || from == to || !to->native_stack.base || !from->native_stack.base) return -1;
  to->return_to = from;
  uint64_t target;
  if (to->saved_context) {
    target = reinterpret_cast<uint64_t>(to->saved_context);
    to->saved_context = nullptr;
  } else {
    context_body_vm = to;
    target = arch_context_init(stack_top(to), vm_context_body);
  }
  capsule_vm_set_state(to->identity, VM_STATE_LIVE);
  capsule_vm_set_state(from->identity, from_state);
  current_vm = to;
  arch_context_switch(saved_slot(from), target);
  // Some VM switched back to from.
  capsule_vm_set_state(from->identity, VM_STATE_LIVE);
  current_vm = from;
  return 0;
}

int32_t vm_preempt_switch(VM* from, VM* to) { return vm_switch_to(from, to, VM_STATE_SWITCHED_OUT); }

int32_t vm_preempt_point(VM* vm) {
  VmId target = switch_signal_take_pending();
  if (vm_id_equal(target, vm_id_none()) || !vm) return 0;
  VmRecord rec;
  if (capsule_vm_lookup_id(target, &rec) != 0 || !rec.vm || rec.vm == vm) return 0;
  if (rec.reap_pending) {
    capsule_vm_reap(target);
    return 0;
  }
  switch_signal_ran(target);
  return vm_preempt_switch(vm, rec.vm) == 0 ? 1 : 0;
}

void vm_context_body() {
  VM* vm = context_body_vm;
  for (;;) {
    if (vm->interpret_depth == 0)
      while (kh_deliver(vm) != 0) {
      }
    if (kh_queued_count(vm->identity) > 0) switch_signal_mark_ready(vm->identity);
    vm_switch_to(vm, vm->return_to, VM_STATE_LIVE);
  }
}

void vm_run_on_native_stack(VM* vm, void (*body)(VM*)) {
  if (!body) return;
  if (!vm || !vm->native_stack.base) {
    body(vm);
    return;
  }
  native_vm = vm;
  native_body = body;
  arch_context_switch(&native_caller_sp, arch_context_init(stack_top(vm), native_entry));
}
