// The VM registry. Births are not built yet: the registry holds no record, so
// every lookup answers "not found".
#include "drevalcore/vm/vm_registry.h"

int32_t capsule_vm_lookup_id(VmId, VmRecord*) { return -1; }
int32_t capsule_vm_lookup_name(const char*, VmRecord*) { return -1; }
int32_t capsule_vm_lookup_name_ci(const char*, VmRecord*) { return -1; }
