// Native stacks of the v3 VMs: 2 MiB of stack between two stamped guard pages,
// one per VM, on which the VM's own context runs. The stack is taken after the
// VM's vm_init and returned by its teardown.
#include "drevalcore/console/console.h"
#include "drevalcore/mm/pmm.h"
#include "vm_arena.h"
#include "forth/vm.h"

int32_t dv_vm_native_stack_alloc(VmNativeStack* stack) {
  if (!stack) return -1;
  auto* base = static_cast<uint8_t*>(pmm_alloc_pages(VM_NATIVE_STACK_PAGES));
  if (!base) {
    console_println("dv_vm_native_stack_alloc: PMM allocation failed");
    return -1;
  }
  uint8_t* top = base + VM_GUARD_PAGE + VM_NATIVE_STACK_BYTES;
  dv_vm_guard_stamp(base);
  dv_vm_guard_stamp(top);
  *stack = VmNativeStack{base, base, top};
  return 0;
}

void dv_vm_native_stack_free(VmNativeStack* stack) {
  if (!stack || !stack->base) return;
  pmm_free_pages(reinterpret_cast<uint64_t>(stack->base), VM_NATIVE_STACK_PAGES);
  *stack = VmNativeStack{};
}
