// The heartbeat: the kernel's coarse clock. The timer interrupt counts the
// tick, stamps the raw counter, marks deferred work pending and runs the
// switch-signal tick; heartbeat_service does the deferred part from the
// foreground wait loops (one sample from the installed sample source into a
// 1024-entry ring, fitted every 1000 samples to adapt the interval). Ticks and
// the stamp are written only by the interrupt; the pending flag by both;
// everything else only by the foreground.
#pragma once

#include "drevalcore/rt/types.h"

struct InferResult;

struct HeartbeatState {
  volatile uint64_t ticks;
  uint64_t last_counter;
  uint64_t ticks_per_interval;
  uint64_t variance;  // Q48.16
  uint64_t trust;     // Q16
  uint64_t serviced;
  volatile uint32_t pending;
  volatile uint64_t stamp;
};

constexpr uint64_t HEARTBEAT_INTERVAL_NS = 10000000;
constexpr uint64_t HEARTBEAT_MIN_INTERVAL_NS = 2500000;
constexpr uint64_t HEARTBEAT_MAX_INTERVAL_NS = 40000000;
constexpr uint32_t HEARTBEAT_RING = 1024;
constexpr uint32_t HEARTBEAT_FIT_EVERY = 1000;

typedef int32_t (*HeartbeatSampleSource)(uint64_t* out);

void heartbeat_init(uint64_t frequency, uint64_t ticks_per_second);
void heartbeat_tick();
void heartbeat_service();
void heartbeat_sample();
void heartbeat_set_sample_source(HeartbeatSampleSource source);
void heartbeat_set_interval_ns(uint64_t ns);
uint64_t heartbeat_interval_ns();
// Heartbeat ticks since start-up; 0 until the heartbeat timer is armed.
uint64_t heartbeat_ticks();
uint64_t heartbeat_trust();
HeartbeatState* heartbeat_state();
uint64_t heartbeat_sample_count();
uint64_t heartbeat_fit_count();
// The fit's result, kept from fit to fit.
const InferResult* heartbeat_fit_result();
