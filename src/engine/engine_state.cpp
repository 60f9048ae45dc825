// The engine's per-VM state, the heat clock and the heartbeat chain.
//
// The heat clock moves only through vm_tick: once per heartbeat (every 256
// executed words or interpreted tokens) and once per tick WAIT asks for.
// Every elapsed time of the engine (decay, the inference interval) counts
// these ticks.
#include "engine_state.h"

#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "heat.h"
#include "vm_physics.h"

namespace {

constexpr uint32_t SWEEP_ENTRIES = 64;
// The sweep follows the links, one cache miss after the other unless the
// entries ahead are already on their way: word ids are mostly given out in
// creation order, so the entry with the id this many below is usually that
// far down the chain, and it is prefetched (a wrong guess costs nothing).
constexpr int32_t SWEEP_AHEAD = 16;
constexpr uint64_t INFERENCE_INTERVAL = 1000;
constexpr uint64_t METRICS_TICK_NS = 10000;

// The previous values of the metrics deltas, shared by all VMs.
struct MetricsPrevious {
  uint64_t clock, cache_hits, bucket_hits, words_executed, early_exits;
};
constinit MetricsPrevious previous = {};

// current - previous, or current itself when the counter went backwards.
uint64_t guarded_delta(uint64_t current, uint64_t& prev) {
  uint64_t d = current >= prev ? current - prev : current;
  prev = current;
  return d;
}

// The lines of an entry's header the sweep reads and writes. (A prefetch is
// a hint that never faults, a null id slot included.)
inline void sweep_prefetch(const DictEntry* e) {
  __builtin_prefetch(e, 1);
  __builtin_prefetch(reinterpret_cast<const uint8_t*>(e) + 64, 1);
}

}  // namespace

bool engine_available() { return true; }

void vm_engine_fields_init(VM* vm) {
  if (!vm) return;
  VmEngineState& es = vm->engine;
  es.heat_clock = 0;
  es.clock_at_inference = 0;
  es.words_since_tick = 0;
  es.engine_on = 1;
  es.vm_tick_ns = 10000;
  es.snapshot_index = 0;
  es.external_tick = nullptr;
  es.decay_cursor = -1;
  es.prefetch_attempts = es.prefetch_hits = 0;
  es.decay_slope = HEAT_DEFAULT_SLOPE;
  es.last_total_heat = 0;
  es.last_stale_count = 0;
  es.slope_direction = 0;
  es.lookup_strategy = 0;
  es.last_reorganisation_ns = 0;
  es.prng_seed = 1;
  es.beat_now = 0;
  es.beat_clock = ~0ull;  // no heartbeat yet
}

void vm_tuning_snapshot_publish(VM* vm) {
  if (vm) vm_tuning_snapshot_publish_at(vm, vm_host_time(vm));
}

void vm_tuning_snapshot_publish_at(VM* vm, uint64_t now) {
  if (!vm) return;
  VmEngineState& es = vm->engine;
  uint32_t i = (es.snapshot_index & 1) ^ 1;
  es.snapshots[i] = TuningSnapshot{es.heat_clock,    now,              es.window ? es.window->window_size : 0,
                                   es.decay_slope,   es.hot_words,     es.last_stale_count,
                                   es.last_total_heat};
  es.snapshot_index = i;
}

void vm_tuning_snapshot_read(VM* vm, TuningSnapshot* out) {
  if (!vm || !out) return;
  *out = vm->engine.snapshots[vm->engine.snapshot_index & 1];
}


void vm_tick(VM* vm) {
  if (!vm || !vm->engine.engine_on) return;
  VmEngineState& es = vm->engine;
  es.heat_clock++;
  if (es.heat_clock - es.clock_at_inference >= INFERENCE_INTERVAL) vm_inference_step(vm);
  vm_physics_tick();
}

namespace {

// The sweep's walk from e: SWEEP_ENTRIES entries along the links, each one's
// decay (kDecays: heat_decay's steps, its VM-wide tests taken by the caller)
// and stamps; the entry after the last one swept, or null.
template <bool kDecays>
DictEntry* sweep_walk(DictEntry* e, DictEntry* const* by_id, uint64_t clock, uint64_t slope, uint64_t now) {
  for (uint32_t n = 0; e && n < SWEEP_ENTRIES; n++, e = e->link) {
    if (e->word_id >= SWEEP_AHEAD) sweep_prefetch(by_id[e->word_id - SWEEP_AHEAD]);
    if constexpr (kDecays) {
      uint64_t d = ((clock - e->heat_clock_stamp) * slope) >> 16;
      if (d != 0 && !(e->flags & DICT_HEAT_FROZEN)) {
        if (d >= static_cast<uint64_t>(INT64_MAX) || static_cast<int64_t>(d) >= e->execution_heat)
          e->execution_heat = 0;
        else
          e->execution_heat -= static_cast<int64_t>(d);
      }
    }
    e->heat_clock_stamp = clock;
    e->last_touch_ns = now;
  }
  return e;
}

}  // namespace

void heat_decay_sweep(VM* vm, uint64_t now) {
  if (!vm) return;
  VmEngineState& es = vm->engine;
  rt::lock_acquire(&vm->dict_lock);
  DictEntry* e = es.decay_cursor != -1 ? vm_dictionary_entry_by_id(vm, es.decay_cursor) : nullptr;
  if (!e) e = vm->latest;
  // With the learner's decay flag off (or a slope of 0) no entry decays:
  // only the stamps move.
  const uint64_t slope = !es.l8_config || es.l8_config->flag[2] ? es.decay_slope : 0;
  DictEntry* const* by_id = vm->word_ids.by_id;
  if (e && e->word_id >= 0)
    for (int32_t k = 1; k < SWEEP_AHEAD && k <= e->word_id; k++) sweep_prefetch(by_id[e->word_id - k]);
  e = slope ? sweep_walk<true>(e, by_id, es.heat_clock, slope, now)
            : sweep_walk<false>(e, by_id, es.heat_clock, slope, now);
  es.decay_cursor = e && e->word_id != -1 ? e->word_id : -1;
  rt::lock_release(&vm->dict_lock);
}

void vm_heartbeat_tick(VM* vm) {
  if (!vm || !vm->engine.engine_on) return;
  vm_tick(vm);
  // One host-time read serves the sweep, the snapshot and (after a plain
  // heartbeat) the fast inner loop's next stretch.
  VmEngineState& es = vm->engine;
  uint64_t now = vm_host_time(vm);
  es.beat_now = now;
  es.beat_clock = es.heat_clock;
  heat_decay_sweep(vm, now);
  rolling_window_tick(es.window);
  dict_tune_lookup_strategy(vm);
  l8_heartbeat_step(vm);
  vm_tuning_snapshot_publish_at(vm, now);
  // Without a telemetry row to print, the snapshot's dictionary walk feeds
  // nothing: only the deltas' previous values move on, as they would.
  if (heartbeat_telemetry_on()) {
    VmMetricsSnapshot s;
    vm_metrics_snapshot(vm, &s);
    heartbeat_emit_telemetry(vm, &s);
  } else {
    vm_metrics_advance(vm);
  }
}

void vm_metrics_advance(VM* vm) {
  if (!vm) return;
  const VmEngineState& es = vm->engine;
  previous.clock = es.heat_clock;
  if (es.hotwords) {
    previous.cache_hits = es.hotwords->stats.cache_hits;
    previous.bucket_hits = es.hotwords->stats.bucket_hits;
  } else {
    previous.cache_hits = previous.bucket_hits = 0;
  }
  previous.words_executed = es.words_executed;
  previous.early_exits = es.inference_early_exits;
}

void vm_metrics_snapshot(VM* vm, VmMetricsSnapshot* s) {
  if (!vm || !s) return;
  VmEngineState& es = vm->engine;
  uint64_t clock = es.heat_clock;
  uint64_t advance = clock - previous.clock;  // no guard: wraps after a VM with a larger clock
  previous.clock = clock;
  s->tick = static_cast<uint32_t>(clock);
  s->elapsed_ns = clock * METRICS_TICK_NS;
  s->interval_ns = advance * METRICS_TICK_NS;
  uint64_t hits = es.hotwords ? es.hotwords->stats.cache_hits : 0;
  uint64_t buckets = es.hotwords ? es.hotwords->stats.bucket_hits : 0;
  s->cache_hits = static_cast<uint32_t>(guarded_delta(hits, previous.cache_hits));
  s->bucket_hits = static_cast<uint32_t>(guarded_delta(buckets, previous.bucket_hits));
  s->words_executed = static_cast<uint32_t>(guarded_delta(es.words_executed, previous.words_executed));
  uint64_t hot = 0, positive = 0;
  int64_t sum = 0;
  for (DictEntry* e = vm->latest; e; e = e->link) {
    if (e->execution_heat > 0) {
      sum += e->execution_heat;
      positive++;
    }
    if (e->execution_heat >= 10) hot++;
  }
  s->hot_words = hot;
  s->mean_heat = positive ? static_cast<double>(sum) / static_cast<double>(positive) / 65536.0 : 0.0;
  uint32_t width = es.window ? es.window->window_size : 0;
  uint64_t total = es.window ? es.window->total : 0;
  s->window_width = width;
  s->window_fill = total < width ? static_cast<uint32_t>(total) : width;
  s->early_exits = static_cast<uint32_t>(guarded_delta(es.inference_early_exits, previous.early_exits));
  s->jitter = advance <= 1 ? 0.0 : static_cast<double>(advance - 1) * static_cast<double>(METRICS_TICK_NS);
}

void vm_metrics_print_csv(void*, const VmMetricsSnapshot* s) {
  if (!s) return;
  rt::printf("%u,%lu,%lu,%u,%u,%u,%lu,%.6f,%u,%u,%u,%.2f\n", s->tick, s->elapsed_ns, s->interval_ns, s->cache_hits,
             s->bucket_hits, s->words_executed, s->hot_words, s->mean_heat, s->window_width, s->window_fill,
             s->early_exits, s->jitter);
}

void vm_metrics_reset_previous() { previous = MetricsPrevious{}; }
