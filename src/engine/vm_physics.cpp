// VM-fleet physics, not available in this build: there are no heat nodes, so
// the fleet holds no tracked heat and cannot be called conserved.
#include "vm_physics.h"

#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"

void vm_physics_register(VmId) {}

VmPhysicsNode* vm_physics_find(VmId) { return nullptr; }

void vm_physics_retire(VmId) {}

VmId vm_physics_root_ancestor(VmId id) { return id; }

void vm_physics_move_heat(VmId, VmId, uint64_t) {}

void vm_physics_touch(VmId) {}

void vm_physics_tick() {}

void vm_physics_fit_slope() {}

uint64_t vm_physics_mode_factor() { return 65536; }

uint64_t vm_physics_heat_sum() { return 0; }

int32_t vm_physics_conserved() { return 0; }

uint64_t vm_physics_heat_of(VmId) { return 0; }

void vm_physics_status() { console_println("VM-PHYSICS: fleet physics not available"); }

