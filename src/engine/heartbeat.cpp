// Heartbeat tick and deferred service. The interrupt part is a counter read,
// three stores and the switch-signal step; sampling runs in the foreground.
// Every 1000 samples the last 1024 (oldest first) are fitted: stable samples
// (an early exit of the fit) lengthen the interval by a quarter, others
// shorten it by a fifth, always within 2.5 .. 40 ms; each fit logs the
// interval it leaves (at debug level).
#include "heartbeat.h"

#include "drevalcore/console/console_break.h"
#include "drevalcore/log/log.h"
#include "drevalcore/math/v4_infer.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/vm/fleet/switch_signal.h"

namespace {
constinit HeartbeatState state = {};
constinit volatile uint64_t interval_ns = HEARTBEAT_INTERVAL_NS;
constinit uint64_t samples[HEARTBEAT_RING] = {};
constinit uint64_t ordered[HEARTBEAT_RING] = {};
constinit InferResult fit = {};  // kept from fit to fit, and over heartbeat_init
constinit uint64_t sample_count = 0;
constinit uint64_t fit_count = 0;
constinit HeartbeatSampleSource sample_source = nullptr;
}  // namespace

void heartbeat_init(uint64_t frequency, uint64_t ticks_per_second) {
  state.ticks = 0;
  state.last_counter = 0;
  state.serviced = 0;
  state.variance = 0;
  state.trust = 65536;
  state.ticks_per_interval = (frequency && ticks_per_second) ? frequency / ticks_per_second : 10000000;
  state.pending = 0;
  interval_ns = HEARTBEAT_INTERVAL_NS;
  sample_count = 0;
  fit_count = 0;
}

void heartbeat_tick() {
  state.stamp = timer_read_counter();
  state.ticks = state.ticks + 1;
  state.pending = 1;
  switch_signal_tick();
  console_break_tick();
}

void heartbeat_service() {
  if (!state.pending) return;
  uint64_t stamp = state.stamp;
  state.pending = 0;
  state.serviced++;
  heartbeat_sample();
  if (state.serviced > 1) state.trust = 65536;
  state.last_counter = stamp;
}

void heartbeat_sample() {
  if (!sample_source) return;
  uint64_t v;
  if (!sample_source(&v)) return;
  samples[sample_count % HEARTBEAT_RING] = v;
  sample_count++;
  if (sample_count % HEARTBEAT_FIT_EVERY != 0) return;
  uint64_t n = sample_count < HEARTBEAT_RING ? sample_count : HEARTBEAT_RING;
  uint64_t first = sample_count - n;
  for (uint64_t i = 0; i < n; i++) ordered[i] = samples[(first + i) % HEARTBEAT_RING];
  v4_infer_run(ordered, static_cast<uint32_t>(n), 0, 0, &fit);
  fit_count++;
  uint64_t now = interval_ns;
  heartbeat_set_interval_ns(fit.early_exit ? now * 125 / 100 : now * 80 / 100);
  log_message(LOG_DEBUG, "Heartbeat: fit %llu, interval %llu -> %llu ns", fit_count, now,
              static_cast<uint64_t>(interval_ns));
}

void heartbeat_set_sample_source(HeartbeatSampleSource source) { sample_source = source; }

void heartbeat_set_interval_ns(uint64_t ns) {
  if (ns < HEARTBEAT_MIN_INTERVAL_NS) ns = HEARTBEAT_MIN_INTERVAL_NS;
  if (ns > HEARTBEAT_MAX_INTERVAL_NS) ns = HEARTBEAT_MAX_INTERVAL_NS;
  interval_ns = ns;
}

uint64_t heartbeat_interval_ns() { return interval_ns; }
uint64_t heartbeat_ticks() { return state.ticks; }
uint64_t heartbeat_trust() { return state.trust; }
HeartbeatState* heartbeat_state() { return &state; }
uint64_t heartbeat_sample_count() { return sample_count; }
uint64_t heartbeat_fit_count() { return fit_count; }
const InferResult* heartbeat_fit_result() { return &fit; }
