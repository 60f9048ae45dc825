// VM-fleet physics: Hera alone holds the fleet's heat, a touch draws heat in
// proportion from the other nodes, the slope refit, the conservation bound,
// retirement to the root ancestor; then the fleet as the console sees it
// (births, VM-EXEC touches, VM-HEAT, VM-CONSERVED?, VM-PHYSICS-STATUS, KILL).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/vm/fleet/vm_registry.h"
#include "engine/vm_physics.h"
#include "fixtures/fleet_boot.h"
#include "fixtures/fresh_process.h"
#include "fixtures/vm_session.h"

namespace {

constexpr VmId HERA{0, 0};
constexpr VmId BABY{0x1111, 0x2222};
constexpr VmId OTHER{0x3333, 0x4444};

void ticks(uint64_t n) {
  for (uint64_t i = 0; i < n; i++) vm_physics_tick();
}

VmPhysicsSample last_sample() {
  const VmPhysicsFleet* f = vm_physics_fleet();
  return f->ring[(f->ring_index + VM_PHYSICS_RING - 1) % VM_PHYSICS_RING];
}

void expect_sample(VmPhysicsSample s, uint64_t elapsed, uint64_t demand, uint64_t shortfall) {
  EXPECT_EQ(s.elapsed, elapsed);
  EXPECT_EQ(s.demand, demand);
  EXPECT_EQ(s.shortfall, shortfall);
}

std::string status() {
  fake::uart_clear();
  vm_physics_status();
  return vmtest::normalise(fake::uart_output());
}

void console() {
  vmtest::ensure_kernel_heap();
  console_serial_init(0);
}

// Without a registry every VM is its own root.
TEST(VmPhysics, HeraAloneThenABabyTouchedAt10And40) {
  fresh::run([] {
    console();
    vm_physics_register(HERA);
    EXPECT_EQ(vm_physics_heat_sum(), 65536u);
    EXPECT_EQ(vm_physics_conserved(), 1);
    EXPECT_EQ(status(),
              "VM-PHYSICS: fleet_heat_sum=65536\n"
              "VM-PHYSICS: conserved=CONSERVED\n"
              "VM-PHYSICS: fleet_transfer_slope_q48=21845\n"
              "VM-PHYSICS: slope_fit_quality_q48=0\n"
              "VM-PHYSICS: fleet_window_warm=NO\n"
              "VM-PHYSICS:   vm_id=00000000-0000-0000-0000-000000000000 heat_q48=65536\n");

    ticks(10);
    vm_physics_register(BABY);
    EXPECT_EQ(vm_physics_heat_of(BABY), 0u);
    vm_physics_touch(BABY);  // first touch: nothing to measure from
    expect_sample(last_sample(), 0, 0, 0);
    ticks(30);
    vm_physics_touch(BABY);  // elapsed 30, raw 655350, demand 9
    expect_sample(last_sample(), 30, 9, 0);
    EXPECT_EQ(vm_physics_heat_of(BABY), 9u);
    EXPECT_EQ(vm_physics_heat_of(HERA), 65527u);
    ticks(3);
    vm_physics_touch(BABY);  // raw 65535: below one unit, no transfer
    expect_sample(last_sample(), 3, 0, 0);
    EXPECT_EQ(vm_physics_heat_of(BABY), 9u);
    vm_physics_touch(BABY);  // same tick: no elapsed time
    expect_sample(last_sample(), 0, 0, 0);
    EXPECT_EQ(vm_physics_fleet()->samples, 4u);
    EXPECT_EQ(vm_physics_heat_sum(), 65536u);
    // Newest node first.
    char baby[VM_ID_TEXT_LEN + 1];
    vm_id_format(BABY, baby);
    const std::string report = status();
    EXPECT_NE(report.find("VM-PHYSICS:   vm_id=" + std::string(baby) +
                          " heat_q48=9\n"
                          "VM-PHYSICS:   vm_id=00000000-0000-0000-0000-000000000000 heat_q48=65527\n"),
              std::string::npos)
        << report;
  });
}

// Two others holding 60000 and 5536 asked for 100: 91 + 8, shortfall 0; a
// demand above what they hold takes all of it and is marked short.
TEST(VmPhysics, TheDrawIsProportionalAndAShortDemandIsMarked) {
  fresh::run([] {
    console();
    vm_physics_register(HERA);
    vm_physics_register(OTHER);
    vm_physics_register(BABY);
    vm_physics_move_heat(HERA, OTHER, 5536);
    vm_physics_fleet()->slope = 65536;
    vm_physics_touch(BABY);
    ticks(100);
    vm_physics_touch(BABY);
    expect_sample(last_sample(), 100, 100, 0);
    EXPECT_EQ(vm_physics_heat_of(HERA), 60000u - 91);
    EXPECT_EQ(vm_physics_heat_of(OTHER), 5536u - 8);
    EXPECT_EQ(vm_physics_heat_of(BABY), 99u);

    vm_physics_fleet()->slope = ~0ull;  // elapsed x slope saturates
    ticks(7);
    vm_physics_touch(BABY);
    const VmPhysicsSample s = last_sample();
    EXPECT_EQ(s.elapsed, 7u);
    EXPECT_EQ(s.demand, ~0ull >> 16);
    EXPECT_EQ(s.shortfall, 1u);
    EXPECT_EQ(vm_physics_heat_of(HERA), 0u);
    EXPECT_EQ(vm_physics_heat_of(OTHER), 0u);
    EXPECT_EQ(vm_physics_heat_of(BABY), 65536u);
    EXPECT_EQ(vm_physics_conserved(), 1);

    vm_physics_fleet()->slope = 0;  // a zero slope asks for nothing
    ticks(50);
    vm_physics_touch(OTHER);
    vm_physics_touch(OTHER);
    expect_sample(last_sample(), 0, 0, 0);
  });
}

// The refit reads only fully met, non-empty samples, and needs more than 7.
TEST(VmPhysics, TheRefitTakesTheUpperMedianOfTheMetRatios) {
  fresh::run([] {
    console();
    struct Case {
      uint32_t usable;
      uint64_t slope;
      uint64_t quality;
    };
    for (const Case& c : {Case{8, 5 * 65536, 8 * 1024}, Case{7, 21845, 7 * 1024}, Case{9, 5 * 65536, 9 * 1024}}) {
      vm_physics_reset();
      VmPhysicsFleet* f = vm_physics_fleet();
      // Ratios k x 65536 for k = usable..1 (unsorted), then the unusable kinds.
      for (uint32_t i = 0; i < VM_PHYSICS_RING; i++) {
        const uint64_t k = c.usable - i;
        if (i < c.usable) f->ring[i] = {10, 10 * k, 0};
        else if (i % 3 == 0) f->ring[i] = {10, 500, 1};  // short: left out
        else if (i % 3 == 1) f->ring[i] = {10, 0, 0};    // nothing asked
        else f->ring[i] = {0, 0, 0};                     // no transfer tried
      }
      vm_physics_fit_slope();  // not warm: nothing
      EXPECT_EQ(f->slope, 21845u);
      EXPECT_EQ(f->fit_quality, 0u);
      f->warm = 1;
      vm_physics_fit_slope();
      EXPECT_EQ(f->slope, c.slope) << c.usable;
      EXPECT_EQ(f->fit_quality, c.quality) << c.usable;
    }
  });
}

// A baby touched every 30 ticks asks 9 each time (ratio 19660); the fleet
// tick refits at 4000 from a warm ring and the heat stays one unit.
TEST(VmPhysics, TheFleetTickRefitsEvery4000Ticks) {
  fresh::run([] {
    console();
    vm_physics_register(HERA);
    vm_physics_register(BABY);
    vm_physics_touch(BABY);
    for (uint64_t t = 1; t < 4000; t++) {
      vm_physics_tick();
      if (t % 30 == 0) vm_physics_touch(BABY);
      ASSERT_EQ(vm_physics_heat_sum(), 65536u) << t;
    }
    const VmPhysicsFleet* f = vm_physics_fleet();
    EXPECT_EQ(f->warm, 1u);
    EXPECT_EQ(f->slope, 21845u);
    vm_physics_tick();
    EXPECT_EQ(f->last_fit_tick, 4000u);
    EXPECT_EQ(f->slope, 9u * 65536 / 30);
    EXPECT_EQ(f->fit_quality, 65536u);
    EXPECT_EQ(vm_physics_heat_of(BABY), 133u * 9);
  });
}

TEST(VmPhysics, ModeFactorOfEachContext) {
  const uint64_t want[8] = {32768, 65536, 65536, 98304, 65536, 98304, 98304, 131072};
  for (uint32_t c = 0; c < 8; c++) EXPECT_EQ(vm_physics_context_factor(c), want[c]) << c;
  EXPECT_EQ(vm_physics_context_factor(8), 32768u);  // only bits 0..2 count
  fresh::run([] { EXPECT_EQ(vm_physics_mode_factor(), 65536u); });  // no Hera: 1.0
}

// |sum - 65536| < 3277 on both sides; a VM that is its own root takes its
// heat out of the fleet when it retires.
TEST(VmPhysics, ConservationBoundAndRetiringWithoutAnAncestor) {
  fresh::run([] {
    console();
    vm_physics_register(HERA);
    vm_physics_register(OTHER);
    vm_physics_move_heat(HERA, OTHER, 3276);
    vm_physics_retire(OTHER);
    EXPECT_EQ(vm_physics_heat_sum(), 62260u);
    EXPECT_EQ(vm_physics_conserved(), 1);
    EXPECT_EQ(vm_physics_heat_of(OTHER), 0u);
    ASSERT_NE(vm_physics_find(OTHER), nullptr);
    EXPECT_EQ(vm_physics_find(OTHER)->active, 0u);
    vm_physics_register(BABY);
    vm_physics_move_heat(HERA, BABY, 1);
    vm_physics_retire(BABY);
    EXPECT_EQ(vm_physics_heat_sum(), 62259u);
    EXPECT_EQ(vm_physics_conserved(), 0);
    vm_physics_find(HERA)->heat = 65536 + 3276;
    EXPECT_EQ(vm_physics_conserved(), 1);
    vm_physics_find(HERA)->heat = 65536 + 3277;
    EXPECT_EQ(vm_physics_conserved(), 0);
  });
}

// Unknown and inactive identities are absent; re-registering resets a node
// in place; moves never take more than the node holds.
TEST(VmPhysics, AbsentNodesAndReRegistration) {
  fresh::run([] {
    console();
    EXPECT_EQ(vm_physics_heat_sum(), 0u);
    EXPECT_EQ(vm_physics_conserved(), 0);
    vm_physics_touch(BABY);
    vm_physics_retire(BABY);
    vm_physics_move_heat(BABY, HERA, 5);
    EXPECT_EQ(vm_physics_fleet()->samples, 0u);
    EXPECT_EQ(vm_physics_heat_of(BABY), 0u);

    vm_physics_register(HERA);
    vm_physics_register(BABY);
    vm_physics_move_heat(HERA, BABY, 100000);  // only what Hera holds
    EXPECT_EQ(vm_physics_heat_of(BABY), 65536u);
    EXPECT_EQ(vm_physics_heat_of(HERA), 0u);
    vm_physics_retire(BABY);
    vm_physics_touch(BABY);
    EXPECT_EQ(vm_physics_fleet()->samples, 0u);
    vm_physics_register(BABY);
    vm_physics_register(HERA);
    int nodes = 0;
    for (VmPhysicsNode* n = vm_physics_fleet()->nodes; n; n = n->next) nodes++;
    EXPECT_EQ(nodes, 2);
    EXPECT_EQ(vm_physics_heat_of(BABY), 0u);
    EXPECT_EQ(vm_physics_heat_of(HERA), 65536u);
    EXPECT_EQ(vm_physics_find(BABY)->touched, 0u);
  });
}

// ---- The fleet at Hera's console ---------------------------------------------------
struct Line {
  std::string output;
  std::vector<Cell> stack;
  bool error;
};

Line type(VM* vm, const std::string& text) {
  fake::uart_clear();
  vm->dsp = -1;
  vm->error = 0;
  vm_interpret(vm, text.c_str());
  Line l{vmtest::normalise(fake::uart_output()), {}, vm->error != 0};
  for (int32_t i = 0; i <= vm->dsp; i++) l.stack.push_back(vm->ds[i]);
  vm->dsp = -1;
  vm->error = 0;
  vm->abort_flag = 0;
  return l;
}

Cell one(VM* vm, const std::string& text) {
  Line l = type(vm, text);
  EXPECT_EQ(l.stack.size(), 1u) << text << "\n" << l.output;
  return l.stack.empty() ? -999 : l.stack.back();
}

TEST(FleetPhysics, BirthTouchesAndKillReturnTheHeatToHera) {
  fresh::run([] {
    console();
    VM* hera = fleettest::boot_hera();
    ASSERT_NE(hera, nullptr);
    klog_set_level(LOG_WARN);
    EXPECT_EQ(one(hera, "S\" Hera\" VM-HEAT"), 65536);
    EXPECT_EQ(one(hera, "VM-CONSERVED?"), -1);
    ASSERT_NE(type(hera, "S\" Zizode\" BIRTH").output.find("BIRTH: Zizode live"), std::string::npos);
    VmRecord rec;
    ASSERT_EQ(capsule_vm_lookup_name("Zizode", &rec), 0);
    ASSERT_NE(rec.vm, nullptr);
    EXPECT_EQ(vm_physics_root_ancestor(rec.id).lo, 0u);
    EXPECT_EQ(one(hera, "S\" zizode\" VM-HEAT"), 0);

    // Driven from outside after fleet ticks have passed, Zizode draws heat.
    type(hera, "S\" 1 DROP\" S\" Zizode\" VM-EXEC");
    ticks(3000);
    type(hera, "S\" 1 DROP\" S\" Zizode\" VM-EXEC");
    const Cell zizode = one(hera, "S\" Zizode\" VM-HEAT");
    EXPECT_GE(zizode, 999);  // 3000 ticks x 1/3 at least
    EXPECT_EQ(one(hera, "S\" Hera\" VM-HEAT"), 65536 - zizode);
    EXPECT_EQ(one(hera, "VM-CONSERVED?"), -1);
    const std::string report = type(hera, "VM-PHYSICS-STATUS").output;
    char id[VM_ID_TEXT_LEN + 1];
    vm_id_format(rec.id, id);
    EXPECT_NE(report.find("VM-PHYSICS:   vm_id=" + std::string(id) + " name=Zizode heat_q48=" +
                          std::to_string(zizode) + "\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("VM-PHYSICS:   vm_id=00000000-0000-0000-0000-000000000000 name=Hera heat_q48="),
              std::string::npos)
        << report;

    // A kill that is refused (the VM is on the call chain) keeps its node.
    rec.vm->interpret_depth = 1;
    EXPECT_NE(type(hera, "S\" Zizode\" KILL").output.find("refused"), std::string::npos);
    rec.vm->interpret_depth = 0;
    EXPECT_EQ(one(hera, "S\" Zizode\" VM-HEAT"), zizode);

    EXPECT_NE(type(hera, "S\" Zizode\" KILL").output.find("KILL: Zizode dead"), std::string::npos);
    EXPECT_EQ(vm_physics_heat_of(rec.id), 0u);
    EXPECT_EQ(one(hera, "S\" Hera\" VM-HEAT"), 65536);
    EXPECT_EQ(vm_physics_heat_sum(), 65536u);
    EXPECT_EQ(type(hera, "VM-PHYSICS-STATUS").output.find(id), std::string::npos);

    // Silent readers: no name, a bad address, a name never born; no error.
    for (const char* line : {"VM-HEAT", "S\" Nobody\" VM-HEAT", "-1 3 VM-HEAT", "HERE 0 VM-HEAT",
                             "S\" Zizode\" VM-HEAT"}) {
      Line l = type(hera, line);
      EXPECT_EQ(l.stack, std::vector<Cell>{0}) << line;
      EXPECT_FALSE(l.error) << line;
      EXPECT_EQ(l.output, "") << line;
    }
  });
}

}  // namespace
