// Execution heat and word metadata: decay, temperature, latency, the per-name
// defaults and the state bits.
#include "heat.h"

#include "drevalcore/rt/rt.h"
#include "engine_state.h"
#include "forth/vm.h"
#include "profiler.h"

namespace {

// One row of the name table; a null name ends the scan. physics_byte is stored in the entry's
// class_byte and word_class in its class_value.
struct NameDefaults {
  const char* name;
  uint16_t temperature_q8;
  uint32_t avg_latency_ns;
  uint8_t physics_byte;
  uint8_t word_class;
};

// A zero leaves that field as it was.
constexpr NameDefaults kDefaults[] = {
    {"IF", 256, 400, 0, 0},         {"ELSE", 256, 400, 0, 0},        {"THEN", 256, 350, 0, 0},
    {"BEGIN", 288, 450, 0, 0},      {"WHILE", 288, 450, 0, 0},       {"REPEAT", 288, 450, 0, 0},
    {"DO", 384, 500, 0, 0},         {"LOOP", 384, 500, 0, 0},        {"+LOOP", 512, 520, 0, 0},
    {"LEAVE", 512, 520, 0, 0},      {".", 128, 300, 0, 0},           {"EMIT", 384, 800, 0, 2},
    {"TYPE", 384, 900, 0, 2},       {"BLOCK", 512, 950, 0, 4},       {"BUFFER", 448, 900, 0, 4},
    {"SAVE-BUFFERS", 608, 1400, 0, 4}, {"FLUSH", 576, 1200, 0, 4},   {"LOAD", 544, 1100, 0, 4},
    {"LIST", 512, 1000, 0, 4},      {"SAVE-SYSTEM", 640, 2000, 128, 8}, {nullptr, 0, 0, 0, 0},
};

// Clamps instead of truncating: 0x100000005 becomes 0xFFFFFFFF, where a plain cast would give 5.
uint32_t sat32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

}  // namespace

// Leaves execution_heat alone. The state byte is computed from the entry's flags, so these must be
// set before the call.
void heat_word_fields_init(DictEntry* e, uint64_t alloc_size) {
  if (!e) return;
  e->temperature_q8 = 0;
  e->last_exec_ns = 0;
  e->last_touch_ns = 0;
  e->heat_clock_stamp = 0;
  e->mass_bytes = sat32(alloc_size);
  e->avg_latency_ns = 0;
  e->state_byte = heat_state_bits(e);
  e->class_byte = 0;
  e->class_value = 0;
}

// Matches the whole name, case included, and changes nothing when no row fits. It has to follow
// heat_word_fields_init, which zeroes the same fields.
void heat_apply_name_defaults(DictEntry* e) {
  if (!e || e->name_len == 0) return;
  const char* name = dict_entry_name(e);
  for (const NameDefaults* row = kDefaults; row->name; row++) {
    uint64_t n = rt::strlen(row->name);
    if (n != e->name_len || rt::memcmp(row->name, name, n) != 0) continue;
    if (row->temperature_q8) e->temperature_q8 = row->temperature_q8;
    if (row->avg_latency_ns) e->avg_latency_ns = row->avg_latency_ns;
    if (row->physics_byte) e->class_byte = row->physics_byte;
    if (row->word_class) e->class_value = row->word_class;
    return;
  }
}

// Packs four dictionary flags into one byte: an immediate colon word that is neither pinned nor
// hidden gives 1 + 8 = 9.
uint8_t heat_state_bits(const DictEntry* e) {
  if (!e) return 0;
  uint8_t bits = 0;
  if (e->flags & DICT_IMMEDIATE) bits |= 1;
  if (e->flags & DICT_HEAT_PINNED) bits |= 2;
  if (e->flags & DICT_HIDDEN) bits |= 4;
  if (e->flags & DICT_COLON) bits |= 8;
  return bits;
}

// The state byte is a copy, so it goes stale when the flags change until this runs again.
void heat_refresh_state_bits(DictEntry* e) {
  if (e) e->state_byte = heat_state_bits(e);
}

uint64_t vm_decay_slope(VM* vm) { return vm ? static_cast<uint64_t>(vm->engine.decay_slope) : 0; }

// The slope is Q48.16, so the shift keeps whole heat units: 10 ticks at 21845 give 218450 >> 16 =
// 3, taking a heat of 10 to 7 and a heat of 2 to 0.
void heat_decay(DictEntry* e, uint64_t elapsed, VM* vm) {
  if (!e || !vm || (e->flags & DICT_HEAT_FROZEN) || elapsed == 0) return;
  const L8Config* cfg = vm->engine.l8_config;
  if (cfg && !cfg->flag[2]) return;
  uint64_t d = (elapsed * vm_decay_slope(vm)) >> 16;
  if (d == 0) return;
  // d above INT64_MAX exceeds any heat: the signed comparison must not see it negative.
  if (d >= static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(d) >= e->execution_heat)
    e->execution_heat = 0;
  else
    e->execution_heat -= static_cast<int64_t>(d);
}

void heat_count_execution(DictEntry* e) {
  if (e) e->execution_heat++;
}

// The heat is a parameter, not read from the entry. From temperature 0, a heat of 2 gives (0 +
// 512) / 4 = 128, then (384 + 512) / 4 = 224.
void heat_update_temperature(DictEntry* e, int64_t heat, uint64_t now_ns) {
  if (!e) return;
  e->temperature_q8 = heat_temperature_ema(heat, e->temperature_q8);
  e->last_exec_ns = now_ns;
  e->last_touch_ns = now_ns;
}

// An average of 0 means no sample yet, so the first is taken whole. Later ones weigh a quarter:
// 400 with a sample of 800 gives 500. The 64-bit product keeps three times a large average from
// wrapping.
void heat_update_latency(DictEntry* e, uint64_t sample_ns) {
  if (!e) return;
  uint64_t s = sat32(sample_ns);
  e->avg_latency_ns = e->avg_latency_ns == 0 ? static_cast<uint32_t>(s)
                                             : static_cast<uint32_t>((3ull * e->avg_latency_ns + s) / 4);
}

void heat_set_mass(DictEntry* e, uint32_t mass) {
  if (e) e->mass_bytes = mass;
}

void heat_on_execute(VM* vm, DictEntry* e, DictEntry* previous) {
  if (!vm || !e) return;
  VmEngineState& es = vm->engine;
  uint64_t now = rt::time_monotonic_ns();
  // Decay comes before the stamp moves, since it needs the old one, and before the increment, so
  // this execution is not charged for earlier ticks.
  heat_decay(e, es.heat_clock - e->heat_clock_stamp, vm);
  e->heat_clock_stamp = es.heat_clock;
  e->last_exec_ns = now;
  e->last_touch_ns = now;
  e->execution_heat++;
  // Negative ids are rejected before the cast to unsigned, which would turn them into huge ones.
  if (e->word_id >= 0 && e->word_id < static_cast<int32_t>(VM_WORD_IDS)) {
    if (!es.l8_config || es.l8_config->flag[1]) rolling_window_record(es.window, static_cast<uint32_t>(e->word_id));
    if (ENGINE_PIPELINING && (!es.l8_config || es.l8_config->flag[3])) transition_step(vm, previous, e);
  }
}

// Runs after heat_on_execute, so the temperature already follows the heat that includes this
// execution.
void heat_after_execute(VM* vm, DictEntry* e) {
  if (!vm || !e) return;
  VmEngineState& es = vm->engine;
  heat_update_temperature(e, e->execution_heat, rt::time_monotonic_ns());
  if (profiler_active()) profiler_word_exit(e);
  es.words_executed++;
  // With an external tick the counter stands still; otherwise every 256th word runs the VM's
  // heartbeat from here.
  if (!es.external_tick && ++es.words_since_tick > 255) {
    vm_heartbeat_tick(vm);
    es.words_since_tick = 0;
  }
}
