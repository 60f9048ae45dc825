// The inference engine (statistics over a VM's recent heat trajectory) and
// the inference step of the heat clock that adopts its results.
//
// The step runs from vm_tick once 1000 heat-clock ticks passed since the last
// completed run and the rolling window is warm (a cold window leaves the clock
// at the last inference alone, so the next tick tries again). After a valid
// full run the window width becomes the rolling window's size and the slope
// the VM's decay slope; an early exit (a stable workload) lengthens the VM
// tick by a quarter, anything else shortens it by a fifth, within
// 2500..40000 ns. Hera's tick also sets the kernel heartbeat interval (1000
// times the tick).
#include "inference.h"

#include "drevalcore/log/log.h"
#include "drevalcore/math/q48.h"
#include "drevalcore/rt/rt.h"
#include "engine_state.h"
#include "forth/vm.h"
#include "heartbeat.h"
#include "heat.h"
#include "rolling_window.h"

namespace {

constexpr uint64_t VM_TICK_MIN_NS = 2500;
constexpr uint64_t VM_TICK_MAX_NS = 40000;
constexpr uint64_t KERNEL_NS_PER_VM_TICK_NS = 10000000 / 10000;

uint64_t abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// A work array of n values: on the stack up to 64 (the window search's block
// counts stay below that), else from the kernel heap; ok() is false when that
// allocation failed. The kernel heap's first fit is slow enough that the
// step's own arrays must not come from it.
class Scratch {
 public:
  explicit Scratch(uint64_t n)
      : p_(n <= LOCAL ? local_ : static_cast<uint64_t*>(rt::malloc(n * sizeof(uint64_t)))) {}
  ~Scratch() {
    if (p_ != local_) rt::free(p_);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  bool ok() const { return p_ != nullptr; }
  uint64_t* get() { return p_; }

 private:
  static constexpr uint64_t LOCAL = 64;
  uint64_t local_[LOCAL];
  uint64_t* p_;
};

// The run's copy of the window and its heats: one each (a run is never
// nested in another; one core, foreground only).
uint32_t run_ids[WINDOW_SLOTS];
uint64_t run_heats[WINDOW_SLOTS];

// The window's ids and their heats into the caller's arrays (WINDOW_SLOTS
// each); the count of heats.
uint64_t collect_into(RollingWindow* window, VM* vm, uint32_t* ids, uint64_t* heats) {
  uint32_t m = rolling_window_copy_chronological(window, ids, WINDOW_SLOTS);
  uint32_t r = window->warm ? window->window_size : m;
  if (r > m) r = m;
  rt::lock_acquire(&vm->dict_lock);
  for (uint32_t k = 0; k < r; k++) {
    uint32_t id = ids[m - r + k];
    DictEntry* e = id < VM_WORD_IDS ? vm_dictionary_entry_by_id(vm, static_cast<int32_t>(id)) : nullptr;
    heats[k] = e ? static_cast<uint64_t>(e->execution_heat) : 0;
  }
  rt::lock_release(&vm->dict_lock);
  return r;
}

// The L8 flags that gate the two searches; a VM without a config runs both.
bool window_inference_on(const VM* vm) { return !vm->engine.l8_config || vm->engine.l8_config->flag[4]; }
bool slope_inference_on(const VM* vm) { return !vm->engine.l8_config || vm->engine.l8_config->flag[5]; }

struct DictTotals {
  uint64_t stale, total, entries;
};

// Heats 1..9 count as stale; the sum wraps as unsigned (negative heats, set
// through the heat words, subtract).
DictTotals dict_totals(VM* vm) {
  DictTotals t{};
  rt::lock_acquire(&vm->dict_lock);
  for (DictEntry* e = vm->latest; e; e = e->link) {
    if (e->execution_heat >= 1 && e->execution_heat <= 9) t.stale++;
    t.total += static_cast<uint64_t>(e->execution_heat);
    t.entries++;
  }
  rt::lock_release(&vm->dict_lock);
  return t;
}

}  // namespace

// ---- Conversions and order statistics -----------------------------------------

uint64_t q48_from_double(double x) {
  if (!(x > 0.0)) return 0;
  if (x >= 281474976710656.0) return ~0ull;  // 2^48 and above: no Q48.16 value
  return static_cast<uint64_t>(x * 65536.0);
}

double q48_to_double(uint64_t q) { return static_cast<double>(q) / 65536.0; }

uint64_t infer_median(const uint64_t* values, uint64_t n) {
  if (!values || n == 0) return 0;
  if (n == 1) return values[0];
  Scratch scratch(n);
  if (!scratch.ok()) return 0;
  uint64_t* copy = scratch.get();
  rt::memcpy(copy, values, n * sizeof(uint64_t));
  for (uint64_t i = 0; i + 1 < n; i++)
    for (uint64_t j = 0; j + 1 < n - i; j++)
      if (copy[j] > copy[j + 1]) {
        uint64_t t = copy[j];
        copy[j] = copy[j + 1];
        copy[j + 1] = t;
      }
  return copy[n / 2];
}

uint64_t infer_mean_q(const uint64_t* values, uint64_t n) {
  if (!values || n == 0) return 0;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; i++) sum += values[i] >> 16;
  return (sum / n) << 16;
}

// ---- Statistics -----------------------------------------------------------------

uint64_t infer_variance(const uint64_t* samples, uint64_t n) {
  if (!samples || n == 0) return 0;
  uint64_t sum = 0;
  for (uint64_t i = 0; i < n; i++) sum += samples[i];
  uint64_t mean = q48_div(sum << 16, n << 16);
  uint64_t total = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t d = abs_diff(samples[i] << 16, mean);
    total += q48_mul(d, d) >> 16;
  }
  return q48_div(total << 16, n << 16);
}

uint64_t infer_dispersion(const uint64_t* v, uint64_t n, uint64_t block_size) {
  if (!v || n <= 1) return 0;
  uint64_t med = infer_median(v, n);
  Scratch scratch(n);
  if (!scratch.ok()) return 0;
  uint64_t* dev = scratch.get();
  for (uint64_t i = 0; i < n; i++) dev[i] = abs_diff(v[i], med);
  uint64_t m = infer_mean_q(dev, n);
  uint64_t s = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t d = abs_diff(dev[i], m);
    s += q48_mul(d, d);
  }
  uint64_t numerator = q48_mul((n - 1) << 16, q48_mul(block_size << 16, s));
  uint64_t denominator = q48_mul(n << 16, infer_variance(dev, n));
  return denominator ? q48_div(numerator, denominator) : 0;
}

uint32_t infer_window_search(const uint64_t* samples, uint64_t n, uint64_t) {
  if (!samples || n == 0) return INFER_EMPTY_WINDOW;
  uint32_t limit = n < INFER_MAX_BLOCK ? static_cast<uint32_t>(n) : INFER_MAX_BLOCK;
  for (uint32_t b = INFER_MIN_BLOCK; b <= limit; b += INFER_BLOCK_STEP) {
    uint64_t blocks = n / b;
    if (blocks <= 2) continue;
    Scratch scratch(blocks);
    if (!scratch.ok()) continue;
    uint64_t* variances = scratch.get();
    for (uint64_t k = 0; k < blocks; k++) variances[k] = infer_variance(samples + b * k, b);
    uint64_t d = infer_dispersion(variances, blocks, b);
    if (d <= INFER_WINDOW_THRESHOLD) return b;
  }
  return limit;
}

uint64_t infer_decay_slope(const uint64_t* samples, uint64_t n) {
  if (!samples || n < 2) return 0;
  // A window holds the heats of a few hundred words at most, so the
  // logarithms are remembered in a small direct-mapped table (0 marks a free
  // slot: zero samples are skipped).
  constexpr uint32_t LN_SLOTS = 64;
  uint64_t seen[LN_SLOTS] = {}, ln_of[LN_SLOTS];
  uint64_t a = 0, b = 0;
  for (uint64_t i = 0; i < n; i++) {
    uint64_t x = samples[i];
    if (x == 0) continue;
    uint32_t slot = static_cast<uint32_t>((x * 0x9E3779B97F4A7C15ull) >> 58);
    if (seen[slot] != x) {
      seen[slot] = x;
      ln_of[slot] = q48_ln(x);
    }
    uint64_t l = ln_of[slot];
    a += q48_mul(i << 16, l);
    b += l;
  }
  uint64_t c = q48_mul(n << 16, a);
  uint64_t s1 = n * (n - 1) / 2;
  uint64_t g = q48_mul(s1 << 16, b);
  // h = n * sum(i^2) - (sum i)^2 over all n indices. It leaves 64 bits once n
  // passes about 2^16 (a word's array can), so it is formed exactly in 128
  // bits, dividing out the 2 and the 3 of sum(i^2) = n (n - 1) (2n - 1) / 6
  // first; a divisor of 2^64 or more leaves a magnitude of 0.
  using u128 = unsigned __int128;
  uint64_t f[3] = {n, n - 1, 2 * n - 1};
  for (uint64_t& x : f)
    if (x % 2 == 0) {
      x /= 2;
      break;
    }
  for (uint64_t& x : f)
    if (x % 3 == 0) {
      x /= 3;
      break;
    }
  u128 half_n = n % 2 == 0 ? static_cast<u128>(n / 2) * (n - 1) : static_cast<u128>(n) * ((n - 1) / 2);
  u128 h = static_cast<u128>(n) * (static_cast<u128>(f[0]) * f[1] * f[2]) - half_n * half_n;
  if (h == 0) h = 1;
  int64_t diff = static_cast<int64_t>(c - g);
  uint64_t magnitude = diff < 0 ? 0 - static_cast<uint64_t>(diff) : static_cast<uint64_t>(diff);
  if (h >> 64) return 0;
  return magnitude / static_cast<uint64_t>(h);
}

uint64_t infer_fit_quality(const uint64_t*, uint64_t n) { return n > 1 ? INFER_FIT_QUALITY : Q48_ONE; }

uint32_t infer_variance_stable(uint64_t new_variance, uint64_t old_variance) {
  if (old_variance == 0) return 0;
  return q48_div(abs_diff(new_variance, old_variance), old_variance) < INFER_STABLE_BELOW ? 1 : 0;
}

// ---- Runs -----------------------------------------------------------------------

uint64_t* infer_collect_heats(RollingWindow* window, VM* vm, uint64_t* count) {
  if (count) *count = 0;
  if (!window || !vm || !count) return nullptr;
  auto* ids = static_cast<uint32_t*>(rt::malloc(WINDOW_SLOTS * sizeof(uint32_t)));
  auto* heats = static_cast<uint64_t*>(rt::malloc(WINDOW_SLOTS * sizeof(uint64_t)));
  uint64_t r = ids && heats ? collect_into(window, vm, ids, heats) : 0;
  rt::free(ids);
  if (r == 0) {
    rt::free(heats);
    return nullptr;
  }
  *count = r;
  return heats;
}

void infer_run(const InferenceInput* input, InferenceOutputs* out) {
  if (!input || !out || !input->window || !input->vm) return;
  uint64_t* heats = run_heats;
  uint64_t n = collect_into(input->window, input->vm, run_ids, heats);
  if (n > 1) {
    uint64_t v = infer_variance(heats, n);
    if (infer_variance_stable(v, out->window_variance_q48)) {
      out->early_exit = 1;
    } else {
      uint32_t w = out->adaptive_window_width;
      if (window_inference_on(input->vm)) w = infer_window_search(heats, n, v);
      uint64_t s = out->adaptive_decay_slope;
      if (slope_inference_on(input->vm)) s = infer_decay_slope(heats, n);
      out->adaptive_window_width = w;
      out->adaptive_decay_slope = s;
      out->window_variance_q48 = v;
      out->slope_fit_quality_q48 = infer_fit_quality(heats, n);
      out->early_exit = 0;
    }
  } else {
    out->early_exit = 1;
  }
}

uint32_t infer_outputs_valid(const InferenceOutputs* o) {
  if (!o) return 0;
  if (o->adaptive_window_width < INFER_MIN_BLOCK || o->adaptive_window_width > INFER_MAX_BLOCK) return 0;
  if (o->adaptive_decay_slope == 0 || o->adaptive_decay_slope > INFER_MAX_SLOPE) return 0;
  return o->slope_fit_quality_q48 <= Q48_ONE ? 1 : 0;
}

const char* infer_format_outputs(const InferenceOutputs* o) {
  static char text[256];
  if (!o) return "(null)";
  rt::snprintf(text, sizeof text, "window=%u var=%.6f slope=%.6f quality=%.6f %s", o->adaptive_window_width,
               q48_to_double(o->window_variance_q48), q48_to_double(o->adaptive_decay_slope),
               q48_to_double(o->slope_fit_quality_q48), o->early_exit ? "(cached)" : "(full)");
  return text;
}

InferenceOutputs* inference_outputs_ensure(VM* vm) {
  if (!vm) return nullptr;
  VmEngineState& es = vm->engine;
  if (!es.inference) es.inference = static_cast<InferenceOutputs*>(vm_host_calloc(vm, 1, sizeof(InferenceOutputs)));
  return es.inference;
}

void inference_outputs_free(VM* vm, InferenceOutputs* outputs) {
  if (outputs) vm_host_free(vm, outputs);
}

// ---- The inference step ---------------------------------------------------------

void vm_inference_step(VM* vm) {
  if (!vm || !vm->engine.engine_on) return;
  VmEngineState& es = vm->engine;
  if (!rolling_window_warm(es.window)) return;
  es.inference_runs++;
  rolling_window_tick(es.window);

  rt::lock_acquire(&es.tuning_lock);
  InferenceOutputs* out = inference_outputs_ensure(vm);
  rt::lock_release(&es.tuning_lock);
  if (!out) {
    log_message(LOG_ERROR, "INFERENCE: Failed to allocate InferenceOutputs");
    return;
  }

  DictTotals totals = dict_totals(vm);
  InferenceInput input{vm, es.window};
  infer_run(&input, out);

  if (out->early_exit) {
    es.inference_early_exits++;
    VM_TRACE("INFERENCE: Early-exit (variance stable <5%%), using cached outputs");
  } else if (!infer_outputs_valid(out)) {
    log_message(LOG_INFO, "INFERENCE: Output validation failed, ignoring results");
  } else {
    RollingWindow* w = es.window;
    if (out->adaptive_window_width != 0 && out->adaptive_window_width != w->window_size) {
      log_message(LOG_INFO, "INFERENCE[window]: %u \u2192 %u (variance=%.6f Q48.16)", w->window_size,
                  out->adaptive_window_width, q48_to_double(out->window_variance_q48));
      w->window_size = out->adaptive_window_width;
    }
    rt::lock_acquire(&es.tuning_lock);
    if (out->adaptive_decay_slope != 0 && out->adaptive_decay_slope != es.decay_slope) {
      log_message(LOG_INFO, "INFERENCE[slope]: %.3f \u2192 %.3f (fit_quality=%.6f Q48.16)", q48_to_double(es.decay_slope),
                  q48_to_double(out->adaptive_decay_slope), q48_to_double(out->slope_fit_quality_q48));
      es.decay_slope = out->adaptive_decay_slope;
    }
    rt::lock_release(&es.tuning_lock);
  }

  es.clock_at_inference = es.heat_clock;

  rt::lock_acquire(&es.tuning_lock);
  es.last_total_heat = totals.total;
  es.last_stale_count = totals.stale;
  es.word_count = static_cast<uint32_t>(totals.entries);
  rt::lock_release(&es.tuning_lock);

  // A stable workload slows the heartbeat, a changing one speeds it up.
  uint64_t t = es.vm_tick_ns;
  bool stable = out->early_exit != 0;
  uint64_t next = stable ? t * 125 / 100 : t * 80 / 100;
  if (stable && next > VM_TICK_MAX_NS) next = VM_TICK_MAX_NS;
  if (!stable && next < VM_TICK_MIN_NS) next = VM_TICK_MIN_NS;
  if (next != t) {
    es.vm_tick_ns = next;
    if (es.external_tick) *es.external_tick = next;
    if (stable) VM_TRACE("HEARTBEAT[rate]: stable \u2192 slower tick %llu \u2192 %llu ns", t, next);
    else VM_TRACE("HEARTBEAT[rate]: volatile \u2192 faster tick %llu \u2192 %llu ns", t, next);
  }
  if (vm_id_is_mama(vm->identity)) heartbeat_set_interval_ns(es.vm_tick_ns * KERNEL_NS_PER_VM_TICK_NS);
}

// ---- The dormant tuners -----------------------------------------------------------

void vm_tune_decay_slope(VM* vm) {
  if (!vm) return;
  VmEngineState& es = vm->engine;
  uint64_t hot = 0, stale = 0, sum = 0, n = 0;
  rt::lock_acquire(&vm->dict_lock);
  for (DictEntry* e = vm->latest; e; e = e->link) {
    if (e->execution_heat > 50) hot++;
    if (e->execution_heat >= 1 && e->execution_heat <= 9) stale++;
    sum += static_cast<uint64_t>(e->execution_heat);
    n++;
  }
  rt::lock_release(&vm->dict_lock);
  double ratio = n ? static_cast<double>(stale) / static_cast<double>(n) : 0.0;
  double average = n ? static_cast<double>(static_cast<int64_t>(sum)) / static_cast<double>(n) : 0.0;

  rt::lock_acquire(&es.tuning_lock);
  int32_t direction = 0;
  if (es.word_count == 0) {
    log_message(LOG_INFO, "HEARTBEAT[slope]: baseline measurement - hot_words=%llu, stale_ratio=%.2f%%, avg_heat=%.1f",
                hot, ratio * 100.0, average);
  } else {
    int64_t delta = static_cast<int64_t>(stale - es.last_stale_count);
    if (delta > 5) {
      log_message(LOG_INFO, "HEARTBEAT[slope]: stale_delta=%lld, decay TOO SLOW, increase slope", delta);
      direction = 1;
    } else if (delta >= -5) {
      log_message(LOG_INFO, "HEARTBEAT[slope]: stale_delta=%lld (stable), hold slope", delta);
    } else if (average < 5.0) {
      log_message(LOG_INFO, "HEARTBEAT[slope]: stale_delta=%lld, avg_heat=%.1f, decay TOO FAST, decrease slope", delta,
                  average);
      direction = -1;
    } else {
      log_message(LOG_INFO, "HEARTBEAT[slope]: stale_delta=%lld, decay working, hold slope", delta);
    }
  }
  if (direction != 0 && direction != es.slope_direction) {
    es.slope_direction = direction;
    uint64_t old = es.decay_slope;
    uint64_t step = old * 5 / 100;
    if (step == 0) step = 1;
    if (direction > 0) es.decay_slope = old + step;
    else es.decay_slope = step < old ? old - step : 1;
    log_message(LOG_INFO, "HEARTBEAT[slope]: ADJUSTED slope from %.3f to %.3f (direction=%d)", q48_to_double(old),
                q48_to_double(es.decay_slope), direction);
  }
  es.hot_words = hot;
  es.last_total_heat = sum;
  es.last_stale_count = stale;
  es.word_count = static_cast<uint32_t>(n);
  rt::lock_release(&es.tuning_lock);
}

void vm_tune_window_by_prefetch(VM* vm) {
  if (!ENGINE_PIPELINING || !vm) return;
  VmEngineState& es = vm->engine;
  RollingWindow* w = es.window;
  if (!rolling_window_warm(w) || es.prefetch_attempts == 0) return;
  double accuracy = static_cast<double>(es.prefetch_hits) / static_cast<double>(es.prefetch_attempts);
  uint32_t size = w->window_size;
  uint32_t next = size;
  if (es.prefetch_window_checks == 0) {
    next = size * 75 / 100;
  } else if (accuracy > es.prefetch_last_accuracy + 0.01) {
    next = size * 75 / 100 < WINDOW_MIN_SIZE ? WINDOW_MIN_SIZE : size * 75 / 100;
  } else if (accuracy < es.prefetch_last_accuracy - 0.01) {
    next = size * 133 / 100 > WINDOW_SLOTS ? WINDOW_SLOTS : size * 133 / 100;
  }
  if (next != size) {
    log_message(LOG_INFO, "HEARTBEAT[window]: %u \u2192 %u (accuracy %.2f%%, %llu/%llu prefetch hits)", size, next,
                accuracy * 100.0, es.prefetch_hits, es.prefetch_attempts);
    w->window_size = next;
  }
  es.prefetch_last_window = w->window_size;
  es.prefetch_last_accuracy = accuracy;
  es.prefetch_window_checks++;
}

uint32_t inference_outputs_early_exit(const VM* vm) {
  const InferenceOutputs* o = vm ? vm->engine.inference : nullptr;
  return o ? o->early_exit : 0;
}
