// VM-fleet physics: one unit of heat (Q48.16, 1.0 = 65536) shared by the heat
// nodes of the v3 VMs, moved towards a VM whenever it is driven from outside.
//
// This build has no fleet physics yet: no node is ever registered, so every
// read answers "no node" (heat 0, not conserved), touches and retirements do
// nothing, and the status report says the service is not available. Callers
// (births, KILL, the VM control words, the tick chain) call these functions
// unconditionally; nothing in them fails or allocates.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

struct VmPhysicsNode;

// (Re)creates the VM's heat node. Here: nothing is registered.
void vm_physics_register(VmId id);
// The VM's node, or null. Here: always null.
VmPhysicsNode* vm_physics_find(VmId id);
// Returns the VM's heat to its root ancestor and deactivates its node.
void vm_physics_retire(VmId id);
// The topmost ancestor of the VM in the registry. Here: the VM itself.
VmId vm_physics_root_ancestor(VmId id);
// Moves min(amount, heat of from) from one node to another.
void vm_physics_move_heat(VmId from, VmId to, uint64_t amount);
// The transfer step of a VM driven from outside.
void vm_physics_touch(VmId id);
// One fleet tick.
void vm_physics_tick();
// The slope refit.
void vm_physics_fit_slope();
// The refit's multiplier, Q48.16.
uint64_t vm_physics_mode_factor();
// Heat of all active nodes. Here: 0.
uint64_t vm_physics_heat_sum();
// 1 when the fleet sum is within 5 % of 1.0. Here: 0 (nothing is tracked).
int32_t vm_physics_conserved();
// Heat of the VM's active node; 0 when it has none.
uint64_t vm_physics_heat_of(VmId id);
// Prints the fleet status on the console.
void vm_physics_status();
