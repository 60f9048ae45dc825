// Four demonstration words of the engine's "thermal" view of the most
// recently executed word: its metrics, the knobs a scheduler could derive
// from its temperature, a burn that runs it many times, and the whole
// feedback loop step by step.
//
// Dormant: nothing calls register_physics_demo_words, so no dictionary holds
// them. PHYSICS-BURN calls a word's handler directly, past the interpreter's
// ACL gate; that is one more reason it stays unregistered.
//
// The word's thermal pressure is p = (temperature_q8 - 0x2000) / 57343,
// clamped to 0..1: 0 at or below the baseline, 1 at 0xFFFF.
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr double TEMPERATURE_BASELINE = 8192.0;
constexpr double TEMPERATURE_SPAN = 57343.0;

// The entry with the largest last-execution stamp, scanning from LATEST (an
// older entry wins only with a strictly larger stamp); null when none ran.
DictEntry* most_recent(VM* vm) {
  DictEntry* best = nullptr;
  for (DictEntry* e = vm->latest; e; e = e->link)
    if (e->last_exec_ns != 0 && (!best || e->last_exec_ns > best->last_exec_ns)) best = e;
  return best;
}

double pressure(const DictEntry* e) {
  const double p = (static_cast<double>(e->temperature_q8) - TEMPERATURE_BASELINE) / TEMPERATURE_SPAN;
  return p < 0.0 ? 0.0 : (p > 1.0 ? 1.0 : p);
}

struct Knobs {
  int32_t priority;     // 0 .. -20
  uint32_t sampling;    // percent, 100 .. 10
  uint32_t stack_limit; // 256 .. 16
  bool pinned;          // core 0
};

Knobs knobs_of(double p) {
  return Knobs{static_cast<int32_t>(p * -20.0), static_cast<uint32_t>(100.0 - 90.0 * p),
               static_cast<uint32_t>(256.0 - 240.0 * p), p > 0.5};
}

DictEntry* active_word(VM* vm) {
  DictEntry* e = most_recent(vm);
  if (!e) rt::printf("No words executed yet.\n");
  return e;
}

void rule(uint32_t n, const char* before, const char* after) {
  rt::printf("%s", before);
  for (uint32_t i = 0; i < n; i += 16) {
    char bars[16 * 3 + 1];
    uint32_t k = n - i < 16 ? n - i : 16;
    for (uint32_t j = 0; j < k; j++) rt::memcpy(bars + 3 * j, "\xE2\x95\x90", 3);
    bars[3 * k] = 0;
    rt::printf("%s", bars);
  }
  rt::printf("%s", after);
}

void w_word_metrics(VM* vm) {
  if (vm->error) return;
  DictEntry* e = active_word(vm);
  if (!e) return;
  const double p = pressure(e);
  rt::printf("\n=== Physics Metrics: %s ===\n", dict_entry_name(e));
  rt::printf("Temperature (Q8):    0x%04x\n", static_cast<uint32_t>(e->temperature_q8));
  rt::printf("Execution Heat:      %lld\n", static_cast<long long>(e->execution_heat));
  rt::printf("Avg Latency:         %u ns\n", e->avg_latency_ns);
  rt::printf("Mass (bytes):        %u\n", e->mass_bytes);
  rt::printf("Last Active:         %llu ns\n", static_cast<unsigned long long>(e->last_exec_ns));
  rt::printf("\nDerived:\n");
  rt::printf("Thermal Pressure:    %.3f (0.0=cold, 1.0=hot)\n", p);
  rt::printf("Normalized Temp:     %.2f%% (0%%=baseline, 100%%=max)\n", 100.0 * p);
}

void w_calc_knobs(VM* vm) {
  if (vm->error) return;
  DictEntry* e = active_word(vm);
  if (!e) return;
  const double p = pressure(e);
  const Knobs k = knobs_of(p);
  rt::printf("\n=== Knob Calculations: %s (p = %.3f) ===\n", dict_entry_name(e), p);
  rt::printf("Priority adjustment: %d %s\n", k.priority, p > 0.5 ? "(HIGH PRIORITY)" : "(normal)");
  rt::printf("  = (int)(p x -20)   base 0, maximum boost -20\n");
  rt::printf("Sampling rate:       %u%% %s\n", k.sampling, k.sampling < 50 ? "(LOW OVERHEAD)" : "");
  rt::printf("  = 100 - 90 p       normal 100%%, high temperature 10%%\n");
  rt::printf("Stack depth limit:   %u %s\n", k.stack_limit, k.stack_limit < 100 ? "(PREVENTS RUNAWAY)" : "(no limit)");
  rt::printf("  = 256 - 240 p      normal 256, minimum 16\n");
  rt::printf("Preferred core:      %s\n", k.pinned ? "0 (PINNED)" : "any (no preference)");
  rt::printf("  = core 0 when p > 0.5\n");
  rt::printf("\n=== SUMMARY ===\n");
  rt::printf("Priority boosted:    %s\n", p > 0.3 ? "YES" : "no");
  rt::printf("Sampling reduced:    %s\n", k.sampling < 80 ? "YES" : "no");
  rt::printf("Stack limited:       %s\n", k.stack_limit < 200 ? "YES" : "no");
  rt::printf("Core pinned:         %s\n", k.pinned ? "YES" : "no");
  rt::printf("\nEffect: %s execution with %s overhead.\n", p > 0.5 ? "OPTIMIZED" : "Normal",
             k.sampling < 50 ? "MINIMAL" : "standard");
}

void w_burn(VM* vm) {
  if (vm->error) return;
  if (vm->dsp < 0) {
    vm_set_error(vm);
    rt::printf("PHYSICS-BURN: Need count on stack\n");
    return;
  }
  const int64_t n = vm_pop(vm);
  if (n < 1) {
    rt::printf("PHYSICS-BURN: count must be >= 1\n");
    return;
  }
  DictEntry* e = most_recent(vm);
  if (!e || !e->handler) {
    rt::printf("PHYSICS-BURN: No word to burn\n");
    return;
  }
  rt::printf("\nBurning: %s \xC3\x97 %lld times\n", dict_entry_name(e), static_cast<long long>(n));
  const uint32_t start_temp = e->temperature_q8;
  const int64_t start_heat = e->execution_heat;
  const int64_t every = n <= 10 ? 1 : n / 10 + 1;
  for (int64_t i = 0; i < n; i++) {
    e->handler(vm);
    if (vm->error) {
      rt::printf("Error during burn iteration %lld\n", static_cast<long long>(i));
      vm->error = 0;
    }
    if ((i + 1) % every == 0) {
      rt::printf("  [%3lld/%lld] Temp: 0x%04x (\xCE\x94 %+.0f), Execution Heat: %lld (\xCE\x94 %lld)\n",
                 static_cast<long long>(i + 1), static_cast<long long>(n), static_cast<uint32_t>(e->temperature_q8),
                 static_cast<double>(e->temperature_q8) - start_temp, static_cast<long long>(e->execution_heat),
                 static_cast<long long>(e->execution_heat - start_heat));
    }
  }
  const int32_t change = static_cast<int32_t>(e->temperature_q8) - static_cast<int32_t>(start_temp);
  // A word that starts cold has no percentage to give: 0 rather than a division by zero.
  const double percent = start_temp ? 100.0 * change / start_temp : 0.0;
  rt::printf("\nBurn Complete:\n");
  rt::printf("  Start temp: 0x%04x\n", start_temp);
  rt::printf("  Final temp: 0x%04x\n", static_cast<uint32_t>(e->temperature_q8));
  rt::printf("  Change: %+d (\xCE\x94 %.1f%%)\n", change, percent);
  rt::printf("  Execution heat increased: %lld \xE2\x86\x92 %lld (\xCE\x94 %lld)\n", static_cast<long long>(start_heat),
             static_cast<long long>(e->execution_heat), static_cast<long long>(e->execution_heat - start_heat));
}

void w_show_feedback(VM* vm) {
  if (vm->error) return;
  DictEntry* e = active_word(vm);
  if (!e) return;
  const double p = pressure(e);
  const Knobs k = knobs_of(p);
  rule(64, "\n\xE2\x95\x94", "\xE2\x95\x97\n");
  rt::printf("\xE2\x95\x91           Live Feedback Loop Demonstration                   \xE2\x95\x91\n");
  rule(64, "\xE2\x95\x9A", "\xE2\x95\x9D\n");

  rt::printf("\nSTEP 1: GRAB INPUTS\n");
  rule(64, "", "\n");
  rt::printf("Word:                %s\n", dict_entry_name(e));
  rt::printf("Temperature (Q8):    0x%04x\n", static_cast<uint32_t>(e->temperature_q8));
  rt::printf("Execution Heat:      %lld\n", static_cast<long long>(e->execution_heat));
  rt::printf("Avg Latency:         %u ns\n", e->avg_latency_ns);

  rt::printf("\nSTEP 2: APPLY MATHEMATICS\n");
  rule(64, "", "\n");
  rt::printf("p = (temp - baseline) / max = (0x%04x - 0x2000) / 57343 = %.3f\n",
             static_cast<uint32_t>(e->temperature_q8), p);

  rt::printf("\nSTEP 3: CALCULATE KNOB ADJUSTMENTS\n");
  rule(64, "", "\n");
  rt::printf("priority    = (int)(p x -20)  = %d\n", k.priority);
  rt::printf("sampling    = 100 - 90 p      = %u%%\n", k.sampling);
  rt::printf("stack limit = 256 - 240 p     = %u\n", k.stack_limit);
  rt::printf("core        = %s\n", k.pinned ? "0 (PINNED)" : "any (no preference)");

  rt::printf("\nSTEP 4: TUNE THE KNOBS\n");
  rule(64, "", "\n");
  rt::printf("Priority:    0 -> %d %s\n", k.priority, k.priority < -10 ? "(BOOSTED)" : "");
  rt::printf("Sampling:    100%% -> %u%% %s\n", k.sampling, k.sampling < 50 ? "(REDUCED)" : "");
  rt::printf("Stack limit: 256 -> %u %s\n", k.stack_limit, k.stack_limit < 128 ? "(LIMITED)" : "");

  rt::printf("\nSTEP 5: OBSERVE EFFECT\n");
  rule(64, "", "\n");
  if (p > 0.7) {
    rt::printf("\xE2\x9C\x93 Word is VERY HOT (%.1f%% thermal load)\n", 100.0 * p);
    rt::printf("  It runs first, is sampled rarely and cannot run away with the stack.\n");
  } else if (p > 0.4) {
    rt::printf("\xE2\x9C\x93 Word is WARM (%.1f%% thermal load)\n", 100.0 * p);
    rt::printf("  It gets a small priority boost and lighter sampling.\n");
  } else {
    rt::printf("\xE2\x9C\x93 Word is COOL (%.1f%% thermal load)\n", 100.0 * p);
    rt::printf("  It runs with the normal settings.\n");
  }
  rule(64, "\n", "\n");
  rt::printf("FEEDBACK LOOP COMPLETE\n");
  rule(64, "", "\n");
}

}  // namespace

void register_physics_demo_words(VM* vm) {
  vm_register_word(vm, "PHYSICS-WORD-METRICS", w_word_metrics);
  vm_register_word(vm, "PHYSICS-CALC-KNOBS", w_calc_knobs);
  vm_register_word(vm, "PHYSICS-BURN", w_burn);
  vm_register_word(vm, "PHYSICS-SHOW-FEEDBACK", w_show_feedback);
}
