// The inference engine: statistics over the heat trajectory of the words a VM
// executed recently (the heats of the ids in its rolling window, oldest first)
// and the results the inference step adopts.
//
// infer_run derives the trajectory's variance, the window width over which it
// is homogeneous and the slope at which heat decays, and keeps them in the
// VM's InferenceOutputs. A run whose variance moved by less than 5 % since the
// last full run is an early exit: it keeps the previous results and only sets
// the flag. Arithmetic is Q48.16 fixed point on unsigned 64-bit values; the
// samples themselves are plain integers (heats).
//
// vm_inference_step (declared in engine_state.h) is the heat clock's stage
// that runs the engine every 1000 ticks on a warm window, adopts a valid
// result and retunes the VM tick (and, for Hera, the heartbeat interval).
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct RollingWindow;

// One per VM, allocated zeroed at the first inference and kept for its life.
struct InferenceOutputs {
  uint32_t adaptive_window_width;  // samples, 256..4096 when valid
  uint64_t adaptive_decay_slope;   // Q48.16, |least-squares slope of ln(heat)|
  uint64_t window_variance_q48;    // Q48.16, at the last full run; 0 = none yet
  uint64_t slope_fit_quality_q48;  // Q48.16, 52429 (0.8) after a full run
  uint32_t early_exit;             // 1: the last run kept the cached results
};

struct InferenceInput {
  VM* vm;
  RollingWindow* window;
};

constexpr uint64_t INFER_WINDOW_THRESHOLD = 425984;   // 6.5
constexpr uint64_t INFER_FIT_QUALITY = 52429;         // 0.8
constexpr uint64_t INFER_STABLE_BELOW = 3277;         // 5 % relative change
constexpr uint64_t INFER_MAX_SLOPE = 6553600;         // 100.0
constexpr uint32_t INFER_EMPTY_WINDOW = 2048;         // the width for no samples
constexpr uint32_t INFER_MIN_BLOCK = 256;
constexpr uint32_t INFER_MAX_BLOCK = 4096;
constexpr uint32_t INFER_BLOCK_STEP = 64;

// Conversions and order statistics.
inline uint64_t infer_int_to_q(uint64_t n) { return n << 16; }
inline int64_t infer_q_to_int(int64_t q) { return q >> 16; }
inline uint64_t infer_add(uint64_t a, uint64_t b) { return a + b; }
// x * 65536 truncated toward zero (x must fit: 0 <= x < 2^48).
uint64_t q48_from_double(double x);
double q48_to_double(uint64_t q);
// The element at n / 2 of an ascending copy; 0 for n = 0 or when the copy
// cannot be allocated.
uint64_t infer_median(const uint64_t* values, uint64_t n);
// The mean of the integer parts, back in Q48.16; 0 for n = 0.
uint64_t infer_mean_q(const uint64_t* values, uint64_t n);

// Statistics of n unsigned 64-bit values.
uint64_t infer_variance(const uint64_t* samples, uint64_t n);
uint64_t infer_dispersion(const uint64_t* block_variances, uint64_t n, uint64_t block_size);
// The variance argument is not read (kept for the callers' symmetry).
uint32_t infer_window_search(const uint64_t* samples, uint64_t n, uint64_t variance);
uint64_t infer_decay_slope(const uint64_t* samples, uint64_t n);
uint64_t infer_fit_quality(const uint64_t* samples, uint64_t n);
uint32_t infer_variance_stable(uint64_t new_variance, uint64_t old_variance);

// The heats of the most recent ids in the window (the live size when warm,
// else all recorded), oldest first; an rt::malloc array the caller frees, or
// null with *count 0.
uint64_t* infer_collect_heats(RollingWindow* window, VM* vm, uint64_t* count);
void infer_run(const InferenceInput* input, InferenceOutputs* outputs);
uint32_t infer_outputs_valid(const InferenceOutputs* outputs);
// One static 256-byte text, overwritten by each call; nothing calls it.
const char* infer_format_outputs(const InferenceOutputs* outputs);

// The VM's outputs, allocated zeroed through its host on first use; null when
// that allocation fails. inference_outputs_free (engine_state.h) frees it.
InferenceOutputs* inference_outputs_ensure(VM* vm);

// The two dormant tuners: present, called by nothing.
void vm_tune_window_by_prefetch(VM* vm);
void vm_tune_decay_slope(VM* vm);
