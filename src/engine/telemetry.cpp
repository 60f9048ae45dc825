// Heartbeat telemetry rows: one CSV row per VM heartbeat while HB-ON holds.
//
// vm_heartbeat_tick fills the VM's metrics snapshot and calls
// heartbeat_emit_telemetry last. The first row of the system is preceded by
// the header line; HB-OFF and HB-ON again print no second header. Names are
// looked up in the VM registry ignoring ASCII case; a name with no record
// gives 0 in its heat and readiness columns.
#include "telemetry.h"

#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "engine_state.h"
#include "forth/vm.h"
#include "heartbeat.h"
#include "vm_physics.h"

namespace {

constinit uint32_t telemetry_on = 0;
constinit uint32_t header_printed = 0;

constexpr char PREFIX[] = "\033[36m[ROZAZ][DOE ]\033[0m ";
constexpr char LINE_END[] = "\r\n";
constexpr char HEADER[] =
    "vm_name,vm_id_hex,tick_number,elapsed_ns,tick_interval_ns,cache_hits_delta,bucket_hits_delta,"
    "word_executions_delta,hot_word_count,avg_word_heat_q48,window_width,actual_window_size,predicted_label_hits,"
    "jitter_bits,apic_ticks,time_trust_q48,variance_q48,vm_call_depth_max,hera_heat_q48,zedaru_heat_q48,"
    "artemis_heat_q48,fleet_k_q48,fleet_conserved,switch_count_cumulative,switch_current_slot,switch_hera_readiness,"
    "switch_zedaru_readiness,switch_artemis_readiness,switch_ticks_since";
// %u takes 32 bits and %llu 64 bits in this formatter; every argument below
// is passed at exactly that width.
constexpr char ROW_FORMAT[] =
    "%s,%s,%u,%llu,%llu,%u,%u,%u,%llu,%llu,%u,%u,%u,%llu,%llu,%llu,%llu,%u,%llu,%llu,%llu,%llu,%u,%llu,%u,%u,%u,%u,%u";

// Ticks since the named VM last ran, from its switch-signal slot.
uint32_t readiness_by_name(const char* name) {
  VmRecord r;
  if (capsule_vm_lookup_name_ci(name, &r) != 0) return 0;
  return switch_signal_ticks_of_vm(r.id);
}

// The mean heat as a fraction of 65536, back in units: a double out of
// range (never expected: heats are positive counts) gives 0 or the largest
// value, not an undefined conversion.
uint64_t mean_heat_q48(double fraction) {
  double v = fraction * 65536.0;
  if (!(v >= 0.0)) return 0;  // negative or NaN
  if (v >= 18446744073709551615.0) return ~0ull;
  return static_cast<uint64_t>(v);
}

uint64_t double_bits(double d) {
  uint64_t bits;
  rt::memcpy(&bits, &d, sizeof bits);
  return bits;
}

void print_line(const char* text) {
  // A row must start its own line, also when it interrupts a VM's output.
  console_request_newline();
  console_print(PREFIX);
  console_print(text);
  console_print(LINE_END);
}

}  // namespace

void heartbeat_telemetry_set(int32_t on) { telemetry_on = on ? 1 : 0; }
bool heartbeat_telemetry_on() { return telemetry_on != 0; }

uint64_t heartbeat_fleet_heat_by_name(const char* name) {
  VmRecord r;
  if (!name || capsule_vm_lookup_name_ci(name, &r) != 0) return 0;
  return vm_physics_heat_of(r.id);
}

int32_t heartbeat_telemetry_format_row(VM* vm, const VmMetricsSnapshot* s, char* out, uint64_t size) {
  if (!s || !out || size == 0) return 0;
  const char* name = "?";
  VmId id = vm_id_mama();  // all zeros without a VM
  uint32_t depth = 0;
  if (vm) {
    id = vm->identity;
    if (const VmRecord* r = capsule_vm_find(id)) name = r->name;
    if (vm->state_stack.deepest > 0) depth = static_cast<uint32_t>(vm->state_stack.deepest);
  }
  char id_hex[40];
  rt::snprintf(id_hex, sizeof id_hex, "%016llx-%016llx", id.lo, id.hi);
  const HeartbeatState* hb = heartbeat_state();
  return rt::snprintf(
      out, size, ROW_FORMAT, name, id_hex, s->tick, s->elapsed_ns, s->interval_ns, s->cache_hits, s->bucket_hits,
      s->words_executed, s->hot_words, mean_heat_q48(s->mean_heat), s->window_width, s->window_fill, s->early_exits,
      double_bits(s->jitter), heartbeat_ticks(), heartbeat_trust(), hb ? hb->variance : 0ull, depth,
      heartbeat_fleet_heat_by_name("Hera"), heartbeat_fleet_heat_by_name("Zedaru"),
      heartbeat_fleet_heat_by_name("Artemis"), vm_physics_heat_sum(), vm_physics_conserved() ? 1u : 0u,
      switch_signal_switch_count(), static_cast<uint32_t>(switch_signal_current_slot()), readiness_by_name("Hera"),
      readiness_by_name("Zedaru"), readiness_by_name("Artemis"), switch_signal_ticks_since_switch());
}

void heartbeat_emit_telemetry(VM* vm, const VmMetricsSnapshot* s) {
  if (!telemetry_on || !s) return;
  if (!header_printed) {
    header_printed = 1;
    print_line(HEADER);
  }
  char row[TELEMETRY_ROW_BYTES];
  heartbeat_telemetry_format_row(vm, s, row, sizeof row);
  print_line(row);
}
