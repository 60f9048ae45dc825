// The VM registry. Births are not built yet: the registry holds no record, so
// every lookup answers "not found" and there is no record to change or reap.
#include "drevalcore/vm/vm_registry.h"

int32_t capsule_vm_lookup_id(VmId, VmRecord*) { return -1; }
int32_t capsule_vm_lookup_name(const char*, VmRecord*) { return -1; }
int32_t capsule_vm_lookup_name_ci(const char*, VmRecord*) { return -1; }
void capsule_vm_set_state(VmId, uint32_t) {}
void capsule_vm_reap(VmId) {}
// No VM but Hera is ever born yet, so there is nothing to kill.
void capsule_vm_kill_all_nonmama() {}
