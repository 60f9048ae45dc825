// The fleet's table and gates (see vm_fleet.h); empty until the fleet starts.
#include "vm_fleet.h"

#include "vm.h"

constinit VmFleetHooks vm_fleet_hooks = {nullptr, nullptr, nullptr};
constinit uint32_t kh_queued_total = 0;
constinit uint32_t vm_switch_pending = 0;
constinit uint64_t vm_fleet_hook_calls = 0;

void vm_gate_input_step(VM* vm) {
  if (vm_switch_pending & VM_GATE_INPUT) {
    vm_gate_clear(VM_GATE_INPUT);
    if (vm_fleet_hooks.input) {
      vm_fleet_hook_calls++;
      vm_fleet_hooks.input(vm);
    }
  }
  if (vm_switch_pending & VM_GATE_BREAK) vm->error = 1;
}

bool vm_break_poll(VM* vm) {
  if ((vm_switch_pending & VM_GATE_INPUT_BITS) == 0) return false;
  vm_gate_input_step(vm);
  return (vm_switch_pending & VM_GATE_BREAK) != 0;
}
