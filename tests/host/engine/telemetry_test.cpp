// Heartbeat telemetry: the 29 columns of a row for a known snapshot and a
// known fleet, the cut at 511 characters, and HB-ON / HB-OFF at the
// interpreter (header once per start-up, rows on lines of their own, ending
// CR LF, none while off).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include "drevalcore/vm/context/vm_switch.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "engine/engine_state.h"
#include "engine/heartbeat.h"
#include "engine/telemetry.h"
#include "engine/vm_physics.h"
#include "fakes/fake_mmio.h"
#include "fixtures/fresh_process.h"
#include "fixtures/vm_session.h"

namespace {

using vmtest::Session;

const std::string kPrefix = "\033[36m[ROZAZ][DOE ]\033[0m ";
const std::string kHeader =
    "vm_name,vm_id_hex,tick_number,elapsed_ns,tick_interval_ns,cache_hits_delta,bucket_hits_delta,"
    "word_executions_delta,hot_word_count,avg_word_heat_q48,window_width,actual_window_size,predicted_label_hits,"
    "jitter_bits,apic_ticks,time_trust_q48,variance_q48,vm_call_depth_max,hera_heat_q48,zedaru_heat_q48,"
    "artemis_heat_q48,fleet_k_q48,fleet_conserved,switch_count_cumulative,switch_current_slot,switch_hera_readiness,"
    "switch_zedaru_readiness,switch_artemis_readiness,switch_ticks_since";
constexpr VmId kArtemis = {0x1111222233334444ull, 0x5555666677778888ull};

std::vector<std::string> fields(const std::string& row) {
  std::vector<std::string> out(1);
  for (char c : row) {
    if (c == ',')
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

std::string row_of(VM* vm, const VmMetricsSnapshot& s, uint64_t size = TELEMETRY_ROW_BYTES) {
  std::vector<char> buf(size);
  heartbeat_telemetry_format_row(vm, &s, buf.data(), size);
  return std::string(buf.data());
}

// Hera as the registry's first record (which names the line tag "Hera") and
// a VM named "artemis" (lower case: the lookups ignore case), both with
// switch-signal slots and fleet heat nodes.
void known_fleet(VM* hera) {
  hera->identity = vm_id_mama();
  capsule_vm_registry_init(hera);
  ASSERT_NE(capsule_vm_new_record(kArtemis, 7), nullptr);
  capsule_vm_set_name(kArtemis, "artemis");
  capsule_vm_set_state(kArtemis, VM_LIVE);
  ASSERT_EQ(switch_signal_init_slots(4), 0);
  ASSERT_EQ(switch_signal_add(vm_id_mama()), 0);
  ASSERT_EQ(switch_signal_add(kArtemis), 1);
  vm_physics_register(vm_id_mama());
  vm_physics_register(kArtemis);
  vm_physics_move_heat(vm_id_mama(), kArtemis, 1000);
}

TEST(TelemetryRow, AKnownSnapshotAndFleetGiveTheirTwentyNineColumns) {
  Session session;
  VM* vm = session.vm();
  known_fleet(vm);
  heartbeat_init(62500000, 100);
  // Hera switched to once, then three ticks with Hera running: Artemis has
  // waited 3 ticks, the slot seen running is Hera's.
  switch_signal_ran(vm_id_mama());
  vm_set_current(vm);
  for (int i = 0; i < 3; i++) heartbeat_tick();
  vm_set_current(nullptr);
  // Two nested runs deep at most.
  vm_state_push(vm);
  vm_state_push(vm);
  vm_state_pop(vm);
  vm_state_pop(vm);

  VmMetricsSnapshot s{};
  s.tick = 7;
  s.elapsed_ns = 70000;
  s.interval_ns = 20000;
  s.cache_hits = 1;
  s.bucket_hits = 2;
  s.words_executed = 300;
  s.hot_words = 4;
  s.mean_heat = 1.5;  // a fraction of 65536
  s.window_width = 4096;
  s.window_fill = 1000;
  s.early_exits = 5;
  s.jitter = 10000.0;

  std::vector<std::string> f = fields(row_of(vm, s));
  ASSERT_EQ(f.size(), TELEMETRY_COLUMNS);
  const std::string expected[] = {
      "Hera",
      "0000000000000000-0000000000000000",
      "7",
      "70000",
      "20000",
      "1",
      "2",
      "300",
      "4",
      "98304",                // 1.5 x 65536
      "4096",
      "1000",
      "5",
      "4666723172467343360",  // the bits of 10000.0
      "3",                    // heartbeat ticks
      "65536",                // trust
      "0",                    // variance
      "2",                    // deepest state stack
      std::to_string(vm_physics_heat_of(vm_id_mama())),
      "0",  // no VM is named Zedaru
      std::to_string(vm_physics_heat_of(kArtemis)),
      std::to_string(vm_physics_heat_sum()),
      vm_physics_conserved() ? "1" : "0",
      "1",  // one switch
      "0",  // Hera's slot ran at the last tick
      "0",  // Hera ran at the last tick
      "0",  // no Zedaru
      "3",  // Artemis has waited three ticks
      "3",  // ticks since the switch
  };
  for (uint32_t i = 0; i < TELEMETRY_COLUMNS; i++) EXPECT_EQ(f[i], expected[i]) << "column " << i + 1;

  // An id of its own, low half first; no registry record gives "?".
  vm->identity = VmId{0xABCDEF, 0x12};
  f = fields(row_of(vm, s));
  EXPECT_EQ(f[0], "?");
  EXPECT_EQ(f[1], "0000000000abcdef-0000000000000012");
  // Without a VM: "?", zeros, depth 0.
  f = fields(row_of(nullptr, s));
  EXPECT_EQ(f[0], "?");
  EXPECT_EQ(f[1], "0000000000000000-0000000000000000");
  EXPECT_EQ(f[17], "0");
  // No slot at the last tick prints -1 in 32 bits.
  ASSERT_EQ(switch_signal_init_slots(4), 0);
  f = fields(row_of(vm, s));
  EXPECT_EQ(f[24], "4294967295");
  EXPECT_EQ(f[27], "0") << "Artemis has no slot any more";
  vm->identity = vm_id_mama();
}

TEST(TelemetryRow, TheWidestRowFitsAndAShortBufferCutsIt) {
  Session session;
  VM* vm = session.vm();
  known_fleet(vm);
  const std::string long_name(VM_NAME_MAX - 1, 'N');
  capsule_vm_set_name(vm_id_mama(), long_name.c_str());
  vm->identity = vm_id_mama();
  VmMetricsSnapshot s{};
  s.tick = s.cache_hits = s.bucket_hits = s.words_executed = s.window_width = s.window_fill = s.early_exits =
      0xFFFFFFFFu;
  s.elapsed_ns = s.interval_ns = s.hot_words = ~0ull;
  s.mean_heat = 1e300;  // saturates, never an undefined conversion
  s.jitter = -1.0;
  HeartbeatState* hb = heartbeat_state();
  hb->ticks = hb->trust = hb->variance = ~0ull;
  std::string full = row_of(vm, s, 2048);
  // The widest row a VM can have stays well inside the buffer ...
  EXPECT_LT(full.size(), 511u) << full;
  EXPECT_EQ(row_of(vm, s), full);
  // ... and a shorter buffer cuts the row at its size less one.
  EXPECT_EQ(row_of(vm, s, 100), full.substr(0, 99));
  heartbeat_init(62500000, 100);
  std::vector<std::string> f = fields(full);
  ASSERT_EQ(f.size(), TELEMETRY_COLUMNS);
  EXPECT_EQ(f[0], long_name);
  EXPECT_EQ(f[2], "4294967295");
  EXPECT_EQ(f[3], "18446744073709551615");
  EXPECT_EQ(f[9], "18446744073709551615");
  EXPECT_EQ(f[13], std::to_string(0xBFF0000000000000ull));  // the bits of -1.0
  // A mean that is not a number gives 0.
  s.mean_heat = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(fields(row_of(vm, s, 2048))[9], "0");
}

TEST(TelemetryRow, FleetHeatByNameIgnoresCaseAndKnowsNoZedaru) {
  Session session;
  known_fleet(session.vm());
  EXPECT_EQ(heartbeat_fleet_heat_by_name("ARTEMIS"), vm_physics_heat_of(kArtemis));
  EXPECT_EQ(heartbeat_fleet_heat_by_name("hera"), vm_physics_heat_of(vm_id_mama()));
  EXPECT_EQ(heartbeat_fleet_heat_by_name("Zedaru"), 0u);
  EXPECT_EQ(heartbeat_fleet_heat_by_name(""), 0u);
  EXPECT_EQ(heartbeat_fleet_heat_by_name(nullptr), 0u);
}

// The rows of a stretch of console output. Each must start a line (after
// the line tag, which the console puts first on every line) and end with
// CR LF, as printed (the serial line puts its own CR before the LF).
struct Printed {
  int headers = 0;
  std::vector<std::string> rows;
  bool lines_ok = true;
};

Printed rows_in(const std::string& out) {
  static const std::regex esc("\x1b\\[[0-9;]*[A-Za-z]");
  Printed p;
  for (size_t at = out.find(kPrefix); at != std::string::npos; at = out.find(kPrefix, at + 1)) {
    size_t line = out.rfind('\n', at);
    line = line == std::string::npos ? 0 : line + 1;
    if (std::regex_replace(out.substr(line, at - line), esc, "") != "[Hera] ") p.lines_ok = false;
    size_t end = out.find("\r\n", at);
    if (end == std::string::npos) {
      p.lines_ok = false;
      break;
    }
    std::string text = out.substr(at + kPrefix.size(), end - at - kPrefix.size());
    while (!text.empty() && text.back() == '\r') text.pop_back();
    if (text == kHeader)
      p.headers++;
    else
      p.rows.push_back(text);
  }
  return p;
}

TEST(TelemetryWords, HbOnPrintsTheHeaderOnceAndRowsUntilHbOff) {
  fresh::run([] {
    Session session;
    VM* vm = session.vm();
    known_fleet(vm);
    EXPECT_FALSE(heartbeat_telemetry_on()) << "off at start";
    session.run(": T 300 0 DO LOOP ; T");
    EXPECT_TRUE(rows_in(fake::uart_output()).rows.empty()) << "no rows before HB-ON";

    // Output in progress on the line: the row still starts a line of its own.
    session.run("1 . HB-ON T");
    std::string out = fake::uart_output();
    Printed on = rows_in(out);
    EXPECT_TRUE(heartbeat_telemetry_on());
    EXPECT_EQ(on.headers, 1);
    ASSERT_GE(on.rows.size(), 1u) << out;
    EXPECT_TRUE(on.lines_ok) << out;
    EXPECT_LT(out.find("1 \r\n"), out.find(kPrefix)) << "the line in progress is ended first";
    // One row per heartbeat, numbered by the heat clock: the last is now.
    const uint64_t first_tick = std::stoull(fields(on.rows.front())[2]);
    for (size_t i = 0; i < on.rows.size(); i++) {
      std::vector<std::string> f = fields(on.rows[i]);
      ASSERT_EQ(f.size(), TELEMETRY_COLUMNS) << on.rows[i];
      EXPECT_EQ(f[0], "Hera");
      EXPECT_EQ(f[1], "0000000000000000-0000000000000000");
      EXPECT_EQ(f[2], std::to_string(first_tick + i));
      EXPECT_EQ(f[3], std::to_string((first_tick + i) * 10000));
      EXPECT_EQ(f[10], "4096");
      EXPECT_EQ(f[19], "0");
      EXPECT_EQ(f[26], "0");
    }
    EXPECT_EQ(first_tick + on.rows.size() - 1, vm->engine.heat_clock);

    session.run("HB-OFF T T");
    EXPECT_FALSE(heartbeat_telemetry_on());
    EXPECT_EQ(fake::uart_output().find(kPrefix), std::string::npos) << "no rows after HB-OFF";

    session.run("HB-ON T HB-OFF");
    Printed again = rows_in(fake::uart_output());
    EXPECT_EQ(again.headers, 0) << "no second header";
    EXPECT_GE(again.rows.size(), 1u);
    EXPECT_TRUE(again.lines_ok);
    EXPECT_FALSE(heartbeat_telemetry_on());

    // The switch is one for all VMs: HB-ON in Hera, rows for another VM's
    // heartbeats (a VM the registry does not know is "?").
    Session other;
    other.vm()->identity = VmId{5, 6};
    session.run("HB-ON");
    other.run(": U 300 0 DO LOOP ; U");
    Printed theirs = rows_in(fake::uart_output());
    ASSERT_GE(theirs.rows.size(), 1u);
    EXPECT_EQ(fields(theirs.rows.front())[0], "?");
    EXPECT_EQ(fields(theirs.rows.front())[1], "0000000000000005-0000000000000006");
    other.run("HB-OFF");
    EXPECT_FALSE(heartbeat_telemetry_on());
  });
}

}  // namespace
