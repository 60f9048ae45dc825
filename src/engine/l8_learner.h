// The L8 configuration learner: at every heartbeat it decides which of the
// engine's adaptive features are on for a VM, by writing the VM's L8Config.
//
// A contextual bandit chooses one of 64 arms (each arm a 7-bit flag pattern)
// in 8 workload contexts with an upper-confidence rule; its reward is 1.0
// when inference ran in that heartbeat and found the workload stable, 0 when
// it ran and did not, 0.5 when it did not run. When the bandit's tables
// cannot be allocated, a regime classifier with five-in-a-row hysteresis
// picks one of 16 named modes instead.
//
// vm_init makes the state (l8_mode_init, then l8_init, which builds the
// bandit); vm_destroy frees it (l8_free). All values, thresholds and rates
// of the bandit are Q16 fractions (0..0xFFFF). Every operation returns at
// once on a null record.
#pragma once

#include "drevalcore/rt/types.h"
#include "engine_state.h"

// The flags of L8Config, by index.
enum L8Flag : uint32_t {
  L8_L1 = 0,  // hot-words cache
  L8_L2 = 1,  // rolling-window recording
  L8_L3 = 2,  // heat decay
  L8_L4 = 3,  // transition step
  L8_L5 = 4,  // window inference
  L8_L6 = 5,  // decay-slope inference
  L8_L7 = 6,  // read by nothing
};

// The classifier's modes: bit 3 diverse (L2), bit 2 temporal (L3), bit 1
// window inference (L5), bit 0 decay inference (L6).
enum L8Mode : uint32_t {
  L8_C0_MINIMAL = 0,
  L8_C1_DECAY_INF,
  L8_C2_WINDOW_INF,
  L8_C3_VOLATILE,
  L8_C4_TEMPORAL,
  L8_C5_TEMPORAL_DECAY_INF,
  L8_C6_TEMPORAL_WINDOW_INF,
  L8_C7_FULL_INFERENCE,
  L8_C8_DIVERSE,
  L8_C9_DIVERSE_DECAY_INF,
  L8_C10_DIVERSE_WINDOW_INF,
  L8_C11_DIVERSE_INFERENCE,
  L8_C12_DIVERSE_TEMPORAL,
  L8_C13_COMPLEX,
  L8_C14_FULL_ADAPTIVE_NO_DECAY_INF,
  L8_C15_FULL_ADAPTIVE,
  L8_MODES
};

constexpr uint32_t L8_Q16_ONE = 0x10000;
constexpr uint32_t L8_START_ARM = 8;          // pattern 17: heat decay and L7
constexpr uint32_t L8_CLASSIFIER_AGREEMENT = 5;  // equal regimes before a mode change

// The learner's parameters; l8_default_params gives the one block in use.
struct L8Params {
  uint32_t sample_count;          // 32 window ids per step
  uint32_t repetition_lag;        // 8
  uint32_t entropy_threshold;     // 0xC000 (0.75)
  uint32_t cv_threshold;          // 9830 (0.15)
  uint32_t repetition_threshold;  // 0x8000 (0.5)
  uint32_t arms;                  // 64
  uint32_t contexts;              // 8
  uint32_t value_max;             // 0xFFFF
  uint32_t value_min;             // 0
  uint32_t retention;             // 64881 (about 0.99)
  uint32_t exploration;           // 6554 (0.1)
  uint32_t reward_gain;           // 0x4000 (0.25)
  uint32_t shaping_weight;        // 0xC000 (0.75): weight of the shaped reward
  uint32_t reward_weight;         // 0x4000 (0.25): weight of the plain reward
};
static_assert(sizeof(L8Params) == 14 * 4, "fourteen 32-bit parameters");

struct L8Arm {
  uint8_t id;                // the arm's index
  uint8_t seen;              // 1 after its first update
  uint16_t reserved;         // 0
  uint32_t prior;            // Q16
  uint32_t updates;
  uint32_t last_window;      // window size at its last update
  uint32_t last_repetition;  // repetition rate at its last update, Q16
};
static_assert(sizeof(L8Arm) == 20, "arm record layout");

struct L8Root {
  uint64_t ln;
  uint32_t count;
  uint32_t root;
};

struct L8Learner {
  L8Arm* arms;
  uint32_t* values;    // contexts x arms, Q16, one row per context
  uint32_t* counts;    // contexts x arms
  uint32_t* visits;    // per context
  // contexts x arms: the exploration root isqrt(ln / count) last computed
  // for each arm, with the ln and count it was computed from (null: none kept).
  L8Root* roots;
  uint32_t arm_count;
  uint32_t context_count;
  uint8_t current_arm;
  uint8_t current_context;
};

// What one heartbeat's step sees of the workload.
struct L8Features {
  double entropy;             // window size / 4096, 0 before anything was recorded
  double cv;                  // 1 - prefetch hit rate; 0.5 without prefetch attempts
  double temporal;            // 1 / decay slope, at most 1.0; 0 for a zero slope
  double stability;           // 0.9 when inference found the workload stable, else 0.1
  uint32_t inference_ran;     // inference completed in this heartbeat
  uint32_t inference_stable;  // the VM's inference outputs have their early-exit flag
};

// The per-VM mode state (engine_state.h knows it as L8State).
struct L8State {
  uint32_t mode;        // 0..15
  uint32_t agreement;   // consecutive classifications equal to the candidate
  uint32_t candidate;
  L8Learner* learner;   // null: the classifier path serves
};
using L8ModeState = L8State;

L8Params l8_default_params();
// The arm's 7-bit flag pattern, bit 6 = L1 down to bit 0 = L7.
uint8_t l8_arm_flags(uint32_t arm);
// The classifier mode of a flag pattern: L2, L3, L5, L6 as bits 3..0.
uint32_t l8_pattern_mode(uint8_t pattern);
const char* l8_mode_name(uint32_t mode);

int32_t l8_learner_create(L8Learner* learner, const L8Params* params);
void l8_learner_free(L8Learner* learner);
void l8_learner_priors(L8Learner* learner);
void l8_learner_seed(L8Learner* learner, const L8Params* params, const uint32_t* priors, uint8_t start_arm);
// One update of the current arm with the reward, then the choice of the next
// arm; returns its id (0 for a learner without arms).
uint8_t l8_learner_step(L8Learner* learner, const L8Params* params, uint32_t context, uint32_t reward,
                        uint32_t shaping, uint32_t window_size, uint32_t repetition);
void l8_learner_set_arm(L8Learner* learner, uint8_t arm);
// The value of an arm in a context (0 outside the tables).
uint32_t l8_learner_value(const L8Learner* learner, uint32_t context, uint32_t arm);

struct L8PatternMetrics {
  uint32_t distinct_ratio;  // Q16
  uint32_t cv;              // Q16, coefficient of variation of the id counts
  uint32_t repetition;      // Q16
};
L8PatternMetrics l8_pattern_metrics(const uint32_t* ids, uint32_t n, uint32_t lag);

uint64_t l8_ln_q16(uint64_t x);
uint64_t l8_isqrt64(uint64_t x);
uint32_t l8_isqrt32(uint32_t x);

// The classifier path.
void l8_classify_regime(const L8Features* features, L8State* state);
void l8_apply_regime(const L8State* state, L8Config* config);

// The bandit path.
void l8_table_step(L8State* state, const L8Features* features, L8Config* config, uint32_t window_size,
                   const uint32_t* ids, uint32_t n);
void l8_update_config(L8Learner* learner, L8Config* config, const L8Features* features, uint32_t window_size,
                      uint32_t repetition);
void l8_config_from_arm(L8State* state, L8Config* config);
// The arm (pattern >> 1) AND 0x3F becomes current and its flags are written.
void l8_force_arm(L8State* state, L8Config* config, uint32_t pattern);

// The features a heartbeat of this VM gives the learner.
L8Features l8_heartbeat_features(VM* vm);
