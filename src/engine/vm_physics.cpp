// VM-fleet physics: the heat nodes, the touch transfer, the fleet tick with
// its slope refit, retirement to the root ancestor and the status report.
#include "vm_physics.h"

#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "engine_state.h"
#include "forth/vm.h"

namespace {

VmPhysicsFleet fleet = {nullptr, 0, {}, 0, 0, 0, 0, 0, VM_PHYSICS_START_SLOPE};

uint64_t mul_saturate(uint64_t a, uint64_t b) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return p >> 64 ? ~0ull : static_cast<uint64_t>(p);
}

// a x b / c for c > 0 when the quotient fits in 64 bits (callers divide by a
// total at least as large as one factor), without a 128-bit divide: the
// kernel's freestanding link has none.
uint64_t mul_div(uint64_t a, uint64_t b, uint64_t c) {
  unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  if (!(p >> 64)) return static_cast<uint64_t>(p) / c;
  // Binary long division, one bit of the product per round from the top. The remainder is 128 bits
  // wide because shifting it left can pass 64 bits when c is large.
  unsigned __int128 rem = 0;
  uint64_t q = 0;
  for (int32_t bit = 127; bit >= 0; bit--) {
    rem = (rem << 1) | static_cast<uint64_t>((p >> bit) & 1);
    q <<= 1;
    if (rem >= c) {
      rem -= c;
      q |= 1;
    }
  }
  return q;
}

VmPhysicsNode* active_node(VmId id) {
  VmPhysicsNode* n = vm_physics_find(id);
  return n && n->active ? n : nullptr;
}

// Overwrites the oldest sample once the ring is full. From the 64th sample on warm stays 1 until
// vm_physics_reset, which lets the refit read every slot.
void record_sample(VmPhysicsSample s) {
  fleet.ring[fleet.ring_index] = s;
  fleet.ring_index = (fleet.ring_index + 1) % VM_PHYSICS_RING;
  if (fleet.samples < VM_PHYSICS_RING) fleet.samples++;
  if (fleet.samples == VM_PHYSICS_RING) fleet.warm = 1;
}

// Draws up to demand from every active node but the toucher, each in
// proportion to its heat; the sample of the transfer.
VmPhysicsSample draw(VmPhysicsNode* to, uint64_t elapsed, uint64_t demand) {
  // The total is taken before any heat moves, so all shares are measured against the same
  // denominator.
  uint64_t others = 0;
  for (VmPhysicsNode* n = fleet.nodes; n; n = n->next)
    if (n != to && n->active) others += n->heat;
  const uint64_t take = others < demand ? others : demand;
  // A non-zero take implies others is above 0, so the division below has a valid divisor.
  if (take) {
    for (VmPhysicsNode* n = fleet.nodes; n; n = n->next) {
      if (n == to || !n->active) continue;
      // With heats 40000 and 10000 and a take of 5000, the nodes give 4000 and 1000. Shares round
      // down, so the toucher may get slightly less than take, but what leaves one node arrives in
      // the other and the sum is unchanged.
      uint64_t give = mul_div(take, n->heat, others);
      if (give > n->heat) give = n->heat;
      n->heat -= give;
      to->heat += give;
    }
  }
  return VmPhysicsSample{elapsed, demand, take < demand ? 1u : 0u};
}

}  // namespace

VmPhysicsFleet* vm_physics_fleet() { return &fleet; }

void vm_physics_reset() {
  for (VmPhysicsNode* n = fleet.nodes; n;) {
    VmPhysicsNode* next = n->next;
    rt::free(n);
    n = next;
  }
  fleet = VmPhysicsFleet{nullptr, 0, {}, 0, 0, 0, 0, 0, VM_PHYSICS_START_SLOPE};
}

VmPhysicsNode* vm_physics_find(VmId id) {
  for (VmPhysicsNode* n = fleet.nodes; n; n = n->next)
    if (vm_id_equal(n->id, id)) return n;
  return nullptr;
}

// A known identity reuses its node, so the list holds one node per identity; its old heat is
// overwritten, not added to.
void vm_physics_register(VmId id) {
  VmPhysicsNode* n = vm_physics_find(id);
  if (!n) {
    n = static_cast<VmPhysicsNode*>(rt::malloc(sizeof(VmPhysicsNode)));
    if (!n) return;
    n->id = id;
    n->next = fleet.nodes;
    fleet.nodes = n;
  }
  n->heat = vm_id_is_mama(id) ? VM_PHYSICS_ONE : 0;
  n->last_tick = 0;
  n->touched = 0;
  n->active = 1;
}

// Ends at a record that is its own parent or at an identity the registry does not know, which is
// then the result. The step limit bounds the walk if parent links form a loop.
VmId vm_physics_root_ancestor(VmId id) {
  VmId at = id;
  for (uint32_t step = 0; step < VM_PHYSICS_ANCESTOR_STEPS; step++) {
    const VmRecord* r = capsule_vm_find(at);
    if (!r || vm_id_equal(r->parent, at)) break;
    at = r->parent;
  }
  return at;
}

void vm_physics_move_heat(VmId from, VmId to, uint64_t amount) {
  VmPhysicsNode* a = vm_physics_find(from);
  VmPhysicsNode* b = vm_physics_find(to);
  if (!a || !b || a == b) return;
  const uint64_t moved = amount < a->heat ? amount : a->heat;
  a->heat -= moved;
  b->heat += moved;
}

// The heat is moved before the node is cleared, and cleared even when no other node can take it. A
// second call finds no active node and does nothing.
void vm_physics_retire(VmId id) {
  VmPhysicsNode* n = active_node(id);
  if (!n) return;
  const VmId root = vm_physics_root_ancestor(id);
  if (!vm_id_equal(root, id) && vm_physics_find(root)) vm_physics_move_heat(id, root, n->heat);
  n->heat = 0;
  n->active = 0;
}

void vm_physics_touch(VmId id) {
  VmPhysicsNode* n = active_node(id);
  if (!n) return;
  const uint64_t now = fleet.tick;
  VmPhysicsSample s = {0, 0, 0};
  // A first touch, or a second one in the same tick, has no elapsed time to charge for and only
  // leaves a zero sample.
  if (fleet.slope != 0 && n->touched && n->last_tick < now) {
    const uint64_t elapsed = now - n->last_tick;
    const uint64_t raw = mul_saturate(elapsed, fleet.slope);
    s.elapsed = elapsed;
    // At the start slope 3 ticks make 65535 and draw nothing; 4 ticks make 87380, and 87380 >> 16
    // asks for 1.
    if (raw >= VM_PHYSICS_ONE) s = draw(n, elapsed, raw >> 16);
  }
  // Moves on even when nothing was drawn, so short intervals do not add up across touches.
  n->last_tick = now;
  n->touched = 1;
  record_sample(s);
}

void vm_physics_tick() {
  fleet.tick++;
  if (fleet.tick - fleet.last_fit_tick >= VM_PHYSICS_FIT_INTERVAL) {
    vm_physics_fit_slope();
    // Set whether or not the refit changed the slope, so the next attempt is a full interval away.
    fleet.last_fit_tick = fleet.tick;
  }
}

// The new slope is the median of demand per elapsed tick over the usable samples, times the mode
// factor. A demand of 1 over 4 ticks gives the ratio 65536 / 4 = 16384.
void vm_physics_fit_slope() {
  if (!fleet.warm) return;
  uint64_t ratios[VM_PHYSICS_RING];
  uint32_t n = 0;
  for (const VmPhysicsSample& s : fleet.ring) {
    if (s.shortfall || !s.demand || !s.elapsed) continue;
    ratios[n++] = mul_div(s.demand, VM_PHYSICS_ONE, s.elapsed);
  }
  // Written before the minimum is checked, so the quality is current even when the slope is kept.
  // All 64 samples usable gives 65536, or 1.0.
  fleet.fit_quality = static_cast<uint64_t>(n) * 1024;
  if (n < VM_PHYSICS_MIN_RATIOS) return;
  // Insertion sort, so that the middle element is the median; with 8 ratios index 4, the upper of
  // the two middle ones, is used.
  for (uint32_t i = 1; i < n; i++) {
    const uint64_t v = ratios[i];
    uint32_t j = i;
    for (; j > 0 && ratios[j - 1] > v; j--) ratios[j] = ratios[j - 1];
    ratios[j] = v;
  }
  const unsigned __int128 scaled = static_cast<unsigned __int128>(ratios[n / 2]) * vm_physics_mode_factor();
  const unsigned __int128 slope = scaled >> 16;
  fleet.slope = slope >> 64 ? ~0ull : static_cast<uint64_t>(slope);
}

uint64_t vm_physics_mode_factor() {
  const VmRecord* hera = capsule_vm_find(vm_id_mama());
  const VM* vm = hera ? hera->vm : nullptr;
  const int32_t context = vm && vm->engine.learner ? l8_learner_context(vm->engine.learner) : -1;
  return context < 0 ? VM_PHYSICS_ONE : vm_physics_context_factor(static_cast<uint32_t>(context));
}

// Context 5 has two of the three bits set: (1 + 2) * 32768 = 98304, or 1.5.
uint64_t vm_physics_context_factor(uint32_t context) {
  const uint64_t bits = (context & 1) + ((context >> 1) & 1) + ((context >> 2) & 1);
  return (1 + bits) * 32768;
}

uint64_t vm_physics_heat_sum() {
  uint64_t sum = 0;
  for (const VmPhysicsNode* n = fleet.nodes; n; n = n->next)
    if (n->active) sum += n->heat;
  return sum;
}

int32_t vm_physics_conserved() {
  const uint64_t sum = vm_physics_heat_sum();
  // Subtracts the smaller from the larger because the values are unsigned. A sum of 62260 is off
  // by 3276 and passes; 62259 is off by 3277 and does not.
  const uint64_t off = sum > VM_PHYSICS_ONE ? sum - VM_PHYSICS_ONE : VM_PHYSICS_ONE - sum;
  return off < VM_PHYSICS_TOLERANCE ? 1 : 0;
}

uint64_t vm_physics_heat_of(VmId id) {
  const VmPhysicsNode* n = active_node(id);
  return n ? n->heat : 0;
}

void vm_physics_print_dec(uint64_t v) { console_print_u64(v); }

void vm_physics_status() {
  char line[192];
  rt::snprintf(line, sizeof line, "VM-PHYSICS: fleet_heat_sum=%llu",
               static_cast<unsigned long long>(vm_physics_heat_sum()));
  console_println(line);
  console_println(vm_physics_conserved() ? "VM-PHYSICS: conserved=CONSERVED" : "VM-PHYSICS: conserved=DRIFTED");
  rt::snprintf(line, sizeof line, "VM-PHYSICS: fleet_transfer_slope_q48=%llu",
               static_cast<unsigned long long>(fleet.slope));
  console_println(line);
  rt::snprintf(line, sizeof line, "VM-PHYSICS: slope_fit_quality_q48=%llu",
               static_cast<unsigned long long>(fleet.fit_quality));
  console_println(line);
  console_println(fleet.warm ? "VM-PHYSICS: fleet_window_warm=YES" : "VM-PHYSICS: fleet_window_warm=NO");
  for (const VmPhysicsNode* n = fleet.nodes; n; n = n->next) {
    if (!n->active) continue;
    char id[VM_ID_TEXT_LEN + 1];
    vm_id_format(n->id, id);
    const VmRecord* r = capsule_vm_find(n->id);
    if (r) {
      rt::snprintf(line, sizeof line, "VM-PHYSICS:   vm_id=%s name=%s heat_q48=%llu", id, r->name,
                   static_cast<unsigned long long>(n->heat));
    } else {
      rt::snprintf(line, sizeof line, "VM-PHYSICS:   vm_id=%s heat_q48=%llu", id,
                   static_cast<unsigned long long>(n->heat));
    }
    console_println(line);
  }
}
