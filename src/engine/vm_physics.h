// VM-fleet physics: one unit of heat (Q48.16, 1.0 = 65536) shared by the heat
// nodes of the v3 VMs, moved towards a VM whenever it is driven from outside.
//
// Hera's node holds all of it when she is registered at bring-up; every other
// VM's node starts empty. A touch (VM-STEP, VM-EXEC, VM-CALL) pulls heat into
// the touched node from every other active node in proportion to what each
// holds: elapsed fleet ticks since its last touch times the transfer slope.
// Every 4000 fleet ticks the slope is refitted from the recent touches whose
// demand was fully met. KILL retires a node: its heat returns to the VM's root
// ancestor (Hera) and the node stays in the list, inactive.
//
// Usage: births call vm_physics_register, KILL vm_physics_retire, the VM
// control words vm_physics_touch, each VM's heat-clock tick vm_physics_tick;
// the readers (VM-HEAT, VM-CONSERVED?, VM-PHYSICS-STATUS, telemetry) never
// change anything. An identity without a node, or with an inactive one, is
// simply absent: touches and retirements do nothing and reads give 0.
//
// Rules: foreground only; nodes are never freed while the system runs (only
// vm_physics_reset, for a restart or a test, frees them). Products that could
// pass 64 bits saturate or go through 128-bit arithmetic.
#pragma once

#include "drevalcore/rt/types.h"
#include "forth/vm_id.h"

// One VM's share of the fleet heat; newest first in a singly linked list.
struct VmPhysicsNode {
  VmId id;
  uint64_t heat;       // Q48.16
  uint64_t last_tick;  // fleet tick of its last touch
  uint32_t touched;    // 1 once touched since registration
  uint32_t active;     // 1 while the VM lives
  VmPhysicsNode* next;
};

// One touch, kept in the ring the slope refit reads.
struct VmPhysicsSample {
  uint64_t elapsed;    // fleet ticks since the node's previous touch (0: no transfer tried)
  uint64_t demand;     // heat asked for (0: none)
  uint64_t shortfall;  // 1 when the other nodes could not meet the demand
};

constexpr uint32_t VM_PHYSICS_RING = 64;
constexpr uint64_t VM_PHYSICS_ONE = 65536;          // the fleet's whole heat
constexpr uint64_t VM_PHYSICS_TOLERANCE = 3277;     // 5 % of 1.0: |sum - 1.0| below this
constexpr uint64_t VM_PHYSICS_FIT_INTERVAL = 4000;  // fleet ticks between refits
constexpr uint64_t VM_PHYSICS_START_SLOPE = 21845;  // one third per fleet tick
constexpr uint32_t VM_PHYSICS_MIN_RATIOS = 8;       // a refit needs more than 7 usable samples
constexpr uint32_t VM_PHYSICS_ANCESTOR_STEPS = 64;

// The fleet's state as a whole (one per system).
struct VmPhysicsFleet {
  VmPhysicsNode* nodes;
  uint64_t tick;                           // fleet ticks since load
  VmPhysicsSample ring[VM_PHYSICS_RING];
  uint32_t ring_index;                     // where the next sample goes
  uint32_t samples;                        // samples written, at most 64
  uint32_t warm;                           // 1 once 64 samples were written
  uint64_t fit_quality;                    // Q48.16: usable samples x 1024
  uint64_t last_fit_tick;
  uint64_t slope;                          // Q48.16 heat per fleet tick
};

// (Re)creates the VM's node: 1.0 for Hera (0/0), 0 for any other VM; untouched,
// active. Nothing is registered when the node cannot be allocated.
void vm_physics_register(VmId id);
// The VM's node, active or not; null when it has none.
VmPhysicsNode* vm_physics_find(VmId id);
// Returns the VM's heat to its root ancestor and deactivates its node.
void vm_physics_retire(VmId id);
// The topmost ancestor of the VM in the registry (at most 64 steps up).
VmId vm_physics_root_ancestor(VmId id);
// Moves min(amount, heat of from) from one node to another.
void vm_physics_move_heat(VmId from, VmId to, uint64_t amount);
// The transfer step of a VM driven from outside.
void vm_physics_touch(VmId id);
// One fleet tick; a refit every 4000.
void vm_physics_tick();
// The slope refit (only once the ring is warm).
void vm_physics_fit_slope();
// The refit's multiplier, Q48.16: 0.5 .. 2.0 from Hera's learner context, else 1.0.
uint64_t vm_physics_mode_factor();
// The factor of one learner context: (1 + set bits among bits 0..2) x 0.5.
uint64_t vm_physics_context_factor(uint32_t context);
// Heat of all active nodes.
uint64_t vm_physics_heat_sum();
// 1 when the fleet sum is within 5 % of 1.0, else 0.
int32_t vm_physics_conserved();
// Heat of the VM's active node; 0 when it has none or it is inactive.
uint64_t vm_physics_heat_of(VmId id);
// Prints the fleet status lines on the console.
void vm_physics_status();
// Prints v on the console in unsigned decimal.
void vm_physics_print_dec(uint64_t v);

// The fleet's state, for the status report, telemetry and tests.
VmPhysicsFleet* vm_physics_fleet();
// Frees every node and puts the fleet back to its load state.
void vm_physics_reset();
