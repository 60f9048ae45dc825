// The L8 configuration learner: arms and priors, the bandit, the regime
// classifier, and the heartbeat step that feeds one of them and writes the
// VM's L8Config.
//
// An arm's flag pattern is arm x 2 + 1, so L7 is set in every arm. A fresh
// bandit sits on arm 8 with every value at its arm's prior; since an arm not
// yet tried in a context scores the maximum, a new context tries every arm
// once in index order before the values and the exploration bonus decide.
// The VM's flags stay 0 until the first heartbeat's step.
#include "l8_learner.h"

#include "drevalcore/log/log.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "heat.h"
#include "rolling_window.h"

namespace {

constexpr uint32_t PRIOR_PREFERRED = 0xFFFF * 80 / 100;  // 52428
constexpr uint32_t PRIOR_L1_AND_L4 = 0xFFFF * 5 / 100;   // 3276
constexpr uint32_t PRIOR_L1_OR_L4 = 0xFFFF * 10 / 100;   // 6553
constexpr uint32_t PRIOR_OTHER = 0xFFFF * 40 / 100;      // 26214
constexpr uint8_t PREFERRED_PATTERNS[] = {17, 23, 35, 39, 49};  // arms 8, 11, 17, 19, 24
constexpr uint64_t LN2_Q16 = 45426;
constexpr uint64_t SQRT2_Q16 = 92682;
constexpr uint32_t MAX_SCORE = 0xFFFF;
constexpr uint32_t METRICS_MAX_IDS = 64;
constexpr uint32_t MAX_ARMS = 256;  // ids and the current arm are 8-bit

constexpr const char* MODE_NAMES[L8_MODES] = {
    "C0_MINIMAL",      "C1_DECAY_INF",          "C2_WINDOW_INF",          "C3_VOLATILE",
    "C4_TEMPORAL",     "C5_TEMPORAL_DECAY_INF", "C6_TEMPORAL_WINDOW_INF", "C7_FULL_INFERENCE",
    "C8_DIVERSE",      "C9_DIVERSE_DECAY_INF",  "C10_DIVERSE_WINDOW_INF", "C11_DIVERSE_INFERENCE",
    "C12_DIVERSE_TEMPORAL", "C13_COMPLEX",      "C14_FULL_ADAPTIVE_NO_DECAY_INF", "C15_FULL_ADAPTIVE",
};

inline uint32_t pattern_bit(uint8_t pattern, uint32_t bit) { return (pattern >> bit) & 1u; }

// L1 is bit 6 of a pattern, L7 bit 0.
inline uint32_t pattern_flag(uint8_t pattern, L8Flag f) { return pattern_bit(pattern, 6 - f); }

void write_pattern(L8Config* config, uint8_t pattern) {
  for (uint32_t f = L8_L1; f <= L8_L7; f++) config->flag[f] = static_cast<uint8_t>(pattern_flag(pattern, L8Flag(f)));
}

inline uint64_t abs_diff(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

void free_tables(L8Learner* l) {
  kfree(l->arms);
  kfree(l->values);
  kfree(l->counts);
  kfree(l->visits);
  kfree(l->roots);
}

}  // namespace

L8Params l8_default_params() {
  return L8Params{32, 8, 0xC000, 9830, 0x8000, 64, 8, 0xFFFF, 0, 64881, 6554, 0x4000, 0xC000, 0x4000};
}

uint8_t l8_arm_flags(uint32_t arm) { return static_cast<uint8_t>((arm & 0x3F) * 2 + 1); }

uint32_t l8_pattern_mode(uint8_t p) {
  return pattern_flag(p, L8_L2) << 3 | pattern_flag(p, L8_L3) << 2 | pattern_flag(p, L8_L5) << 1 |
         pattern_flag(p, L8_L6);
}

const char* l8_mode_name(uint32_t mode) { return mode < L8_MODES ? MODE_NAMES[mode] : "UNKNOWN"; }

// ---- Arithmetic -----------------------------------------------------------------

uint64_t l8_ln_q16(uint64_t x) {
  if (x < 2) return 0;
  return static_cast<uint64_t>(63 - __builtin_clzll(x)) * LN2_Q16;
}

uint64_t l8_isqrt64(uint64_t x) {
  if (x == 0) return 0;
  // Newton's integer steps fall from any start at or above the root to the
  // root and stop there; 2^ceil(bits / 2) is one, a few steps above it.
  uint32_t bits = 64 - static_cast<uint32_t>(__builtin_clzll(x));
  uint64_t e = 1ull << ((bits + 1) / 2);
  for (;;) {
    uint64_t next = (e + x / e) / 2;
    if (next >= e) return e;
    e = next;
  }
}

uint32_t l8_isqrt32(uint32_t x) { return static_cast<uint32_t>(l8_isqrt64(x)); }

// ---- The bandit -----------------------------------------------------------------

int32_t l8_learner_create(L8Learner* l, const L8Params* p) {
  if (!l || !p) return -1;
  rt::memset(l, 0, sizeof *l);
  if (p->arms == 0 || p->contexts == 0 || p->arms > MAX_ARMS || p->contexts > MAX_ARMS) return -1;
  uint64_t cells = static_cast<uint64_t>(p->arms) * p->contexts;
  l->arms = static_cast<L8Arm*>(kmalloc(p->arms * sizeof(L8Arm)));
  l->values = static_cast<uint32_t*>(kmalloc(cells * sizeof(uint32_t)));
  l->counts = static_cast<uint32_t*>(kmalloc(cells * sizeof(uint32_t)));
  l->visits = static_cast<uint32_t*>(kmalloc(p->contexts * sizeof(uint32_t)));
  l->roots = static_cast<L8Root*>(kmalloc(cells * sizeof(L8Root)));
  if (!l->arms || !l->values || !l->counts || !l->visits || !l->roots) {
    l8_learner_free(l);
    return -1;
  }
  rt::memset(l->arms, 0, p->arms * sizeof(L8Arm));
  rt::memset(l->values, 0, cells * sizeof(uint32_t));
  rt::memset(l->counts, 0, cells * sizeof(uint32_t));
  rt::memset(l->visits, 0, p->contexts * sizeof(uint32_t));
  rt::memset(l->roots, 0, cells * sizeof(L8Root));  // count 0: never a kept root
  l->arm_count = p->arms;
  l->context_count = p->contexts;
  return 0;
}

void l8_learner_free(L8Learner* l) {
  if (!l) return;
  free_tables(l);
  rt::memset(l, 0, sizeof *l);
}

void l8_learner_seed(L8Learner* l, const L8Params*, const uint32_t* priors, uint8_t start_arm) {
  if (!l || !l->arms || !priors) return;
  for (uint32_t i = 0; i < l->arm_count; i++) {
    l->arms[i] = L8Arm{static_cast<uint8_t>(i), 0, 0, priors[i], 0, 0, 0};
    for (uint32_t c = 0; c < l->context_count; c++) {
      l->values[c * l->arm_count + i] = priors[i];
      l->counts[c * l->arm_count + i] = 0;
    }
  }
  l->current_arm = start_arm;
  l->current_context = 0;
  for (uint32_t c = 0; c < l->context_count; c++) l->visits[c] = 0;
}

void l8_learner_priors(L8Learner* l) {
  if (!l || !l->arms) return;
  uint32_t priors[MAX_ARMS];
  for (uint32_t i = 0; i < l->arm_count; i++) {
    uint8_t pattern = l8_arm_flags(i);
    bool preferred = false;
    for (uint8_t p : PREFERRED_PATTERNS) preferred |= p == pattern;
    uint32_t l1 = pattern_flag(pattern, L8_L1), l4 = pattern_flag(pattern, L8_L4);
    priors[i] = preferred ? PRIOR_PREFERRED : l1 && l4 ? PRIOR_L1_AND_L4 : l1 || l4 ? PRIOR_L1_OR_L4 : PRIOR_OTHER;
  }
  L8Params p = l8_default_params();
  l8_learner_seed(l, &p, priors, L8_START_ARM);
}

uint32_t l8_learner_value(const L8Learner* l, uint32_t context, uint32_t arm) {
  if (!l || !l->values || context >= l->context_count || arm >= l->arm_count) return 0;
  return l->values[context * l->arm_count + arm];
}

uint8_t l8_learner_step(L8Learner* l, const L8Params* p, uint32_t c, uint32_t r, uint32_t shaping, uint32_t w,
                        uint32_t e) {
  if (!l || !p || !l->arms || l->arm_count == 0) return 0;
  // A context outside the tables updates nothing and keeps the arm.
  if (c >= l->context_count || l->current_arm >= l->arm_count) return l->arms[l->current_arm % l->arm_count].id;
  l->current_context = static_cast<uint8_t>(c);
  const uint32_t n = l->arm_count;
  L8Arm& a = l->arms[l->current_arm];
  uint64_t reward = r;

  // Shaping: the further the workload moved since this arm's last update
  // (window size and repetition, as a distance in the unit square), the less
  // of the shaped reward's weight it keeps.
  if (shaping && a.updates > 0) {
    uint64_t rel = a.last_window ? abs_diff(a.last_window, w) * 65536 / a.last_window : 0;
    if (rel > L8_Q16_ONE) rel = L8_Q16_ONE;
    uint64_t dr = abs_diff(a.last_repetition, e);
    if (dr > L8_Q16_ONE) dr = L8_Q16_ONE;
    uint64_t dist = l8_isqrt64(rel * rel + dr * dr);
    uint64_t v = dist * 65536 / SQRT2_Q16;
    if (v > L8_Q16_ONE) v = L8_Q16_ONE;
    reward = (static_cast<uint64_t>(p->shaping_weight) * (L8_Q16_ONE - v) + reward * p->reward_weight) / 65536;
  }

  // Value: the reward's offset from 0.5 at the gain, plus the retained value.
  uint32_t& value = l->values[c * n + l->current_arm];
  int64_t t = (static_cast<int64_t>(reward) - 0x8000) * p->reward_gain / 0x8000 +
              static_cast<int64_t>(static_cast<uint64_t>(value) * p->retention / 65536);
  value = t < static_cast<int64_t>(p->value_min)   ? p->value_min
          : t > static_cast<int64_t>(p->value_max) ? p->value_max
                                                   : static_cast<uint32_t>(t);

  l->counts[c * n + l->current_arm]++;
  if (l->visits[c] != 0xFFFFFFFFu) l->visits[c]++;
  a.updates++;
  a.last_window = w;
  a.last_repetition = e;
  a.seen = 1;

  // Selection: value plus exploration bonus; an untried arm scores the
  // maximum; ties go to the lowest index.
  uint64_t ln = l8_ln_q16(l->visits[c] ? l->visits[c] : 1);
  uint32_t best = 0, best_score = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t count = l->counts[c * n + i];
    uint64_t score = MAX_SCORE;
    if (count != 0) {
      // ln moves at powers of two of the visits and count only for the
      // arm that ran: the root is kept between steps.
      uint32_t root;
      L8Root* kept = l->roots ? &l->roots[c * n + i] : nullptr;
      if (kept && kept->count == count && kept->ln == ln) {
        root = kept->root;
      } else {
        root = l8_isqrt32(static_cast<uint32_t>(ln / count));
        if (kept) *kept = L8Root{ln, count, root};
      }
      uint64_t bonus = static_cast<uint64_t>(root) * p->exploration / 256;
      score = l->values[c * n + i] + bonus;
      if (score > MAX_SCORE) score = MAX_SCORE;
    }
    if (i == 0 || score > best_score) {
      best = i;
      best_score = static_cast<uint32_t>(score);
    }
  }
  l->current_arm = static_cast<uint8_t>(best);
  return l->arms[best].id;
}

void l8_learner_set_arm(L8Learner* l, uint8_t arm) {
  // An unsigned bound: a negative reading of the byte would let 128..255 in.
  if (l && l->arms && arm < l->arm_count) l->current_arm = arm;
}

// ---- Pattern metrics --------------------------------------------------------------

L8PatternMetrics l8_pattern_metrics(const uint32_t* ids, uint32_t n, uint32_t lag) {
  L8PatternMetrics m{0, 0, 0};
  if (!ids || n == 0) return m;
  if (n > METRICS_MAX_IDS) n = METRICS_MAX_IDS;

  // One pass: each id's distinct slot through a small open-addressing table,
  // its count, and whether it occurred within the lag before (the last
  // position it was seen at).
  uint32_t k = lag < n ? lag : n;
  uint32_t distinct_id[METRICS_MAX_IDS], occurrences[METRICS_MAX_IDS], last_at[METRICS_MAX_IDS];
  constexpr uint32_t TABLE = 2 * METRICS_MAX_IDS;
  static_assert((TABLE & (TABLE - 1)) == 0, "the table's index wraps by a mask");
  uint8_t slot_of[TABLE];
  rt::memset(slot_of, 0xFF, sizeof slot_of);
  uint32_t distinct = 0, repeats = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint32_t id = ids[i];
    uint32_t h = (id * 0x9E3779B1u) >> 25;
    static_assert(TABLE == 128, "the hash takes 7 bits");
    while (slot_of[h] != 0xFF && distinct_id[slot_of[h]] != id) h = (h + 1) & (TABLE - 1);
    uint32_t d = slot_of[h];
    if (d == 0xFF) {
      d = distinct++;
      slot_of[h] = static_cast<uint8_t>(d);
      distinct_id[d] = id;
      occurrences[d] = 0;
    } else if (i >= k && last_at[d] + k >= i) {
      repeats++;  // ids[last_at[d]] == ids[i] with last_at[d] in [i - k, i)
    }
    occurrences[d]++;
    last_at[d] = i;
  }
  m.distinct_ratio = static_cast<uint32_t>(static_cast<uint64_t>(distinct) * 65536 / n);

  int64_t mean = static_cast<int64_t>(n) * 256 / distinct;  // Q8, at least 256
  uint64_t sum = 0;
  for (uint32_t d = 0; d < distinct; d++) {
    int64_t dev = static_cast<int64_t>(occurrences[d]) * 256 - mean;
    sum += static_cast<uint64_t>(dev * dev);
  }
  uint64_t sd = l8_isqrt64(sum / distinct);
  uint64_t cv = sd * 65536 / static_cast<uint64_t>(mean);
  m.cv = cv > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(cv);

  if (k > 0 && k < n) {
    m.repetition = static_cast<uint32_t>(static_cast<uint64_t>(repeats) * 65536 / (n - k));
  }
  return m;
}

// ---- The classifier ---------------------------------------------------------------

void l8_classify_regime(const L8Features* f, L8State* s) {
  if (!f || !s) return;
  uint32_t regime = 0;
  if (f->entropy >= 0.75) regime += 8;
  if (f->temporal >= 0.5) regime += 4;
  if (f->cv >= 0.15) regime += 2;
  if (f->cv >= 0.15 && f->temporal >= 0.3) regime += 1;
  if (regime == s->candidate) {
    if (++s->agreement >= L8_CLASSIFIER_AGREEMENT) {
      s->mode = regime;
      s->agreement = 0;
    }
  } else {
    s->candidate = regime;
    s->agreement = 1;
  }
}

void l8_apply_regime(const L8State* s, L8Config* config) {
  if (!s || !config) return;
  config->flag[L8_L2] = (s->mode >> 3) & 1;
  config->flag[L8_L3] = (s->mode >> 2) & 1;
  config->flag[L8_L5] = (s->mode >> 1) & 1;
  config->flag[L8_L6] = s->mode & 1;
}

// ---- The bandit's step ------------------------------------------------------------

void l8_update_config(L8Learner* l, L8Config* config, const L8Features* f, uint32_t window_size,
                      uint32_t repetition) {
  if (!l || !f) return;
  uint8_t flags = l8_arm_flags(l->current_arm);
  uint32_t reward = !f->inference_ran ? 0x8000 : f->inference_stable ? L8_Q16_ONE : 0;
  uint32_t shaping = pattern_flag(flags, L8_L5) || pattern_flag(flags, L8_L6);
  L8Params p = l8_default_params();
  uint8_t arm = l8_learner_step(l, &p, l->current_context, reward, shaping, window_size, repetition);
  if (config) write_pattern(config, l8_arm_flags(arm));
}

void l8_table_step(L8State* s, const L8Features* f, L8Config* config, uint32_t window_size, const uint32_t* ids,
                   uint32_t n) {
  if (!s || !s->learner || !f) return;
  L8Params p = l8_default_params();
  L8PatternMetrics m = l8_pattern_metrics(ids, n, p.repetition_lag);
  uint32_t context = (f->entropy >= 0.75 ? 4 : 0) + (f->cv >= 0.15 ? 2 : 0) + (m.repetition >= 0x8000 ? 1 : 0);
  s->learner->current_context = static_cast<uint8_t>(context);
  l8_update_config(s->learner, config, f, window_size, m.repetition);
  s->mode = l8_pattern_mode(l8_arm_flags(s->learner->current_arm));
}

void l8_config_from_arm(L8State* s, L8Config* config) {
  if (!s || !s->learner || !config) return;
  write_pattern(config, l8_arm_flags(s->learner->current_arm));
}

void l8_force_arm(L8State* s, L8Config* config, uint32_t pattern) {
  if (!s || !s->learner || !config) return;
  l8_learner_set_arm(s->learner, static_cast<uint8_t>((pattern >> 1) & 0x3F));
  l8_config_from_arm(s, config);
}

// ---- The VM's state -----------------------------------------------------------------

uint64_t l8_state_size() { return sizeof(L8State); }

void l8_mode_init(L8State* s, int32_t mode) {
  if (!s) return;
  s->mode = s->candidate = static_cast<uint32_t>(mode);
  s->agreement = 0;
  s->learner = nullptr;
}

void l8_init(L8State* s) {
  if (!s) return;
  s->learner = nullptr;
  auto* l = static_cast<L8Learner*>(kmalloc(sizeof(L8Learner)));
  if (!l) return;
  L8Params p = l8_default_params();
  if (l8_learner_create(l, &p) != 0) {
    kfree(l);
    return;
  }
  l8_learner_priors(l);
  s->learner = l;
}

void l8_free(L8State* s) {
  if (!s || !s->learner) return;
  l8_learner_free(s->learner);
  kfree(s->learner);
  s->learner = nullptr;
}

int32_t l8_learner_context(const L8State* s) {
  return s && s->learner ? static_cast<int32_t>(s->learner->current_context) : -1;
}

// ---- The heartbeat step -------------------------------------------------------------

namespace {

// The window size the step reports: 0 until the window recorded anything.
uint32_t recorded_window_size(const RollingWindow* w) { return w && w->total > 0 ? w->window_size : 0; }

}  // namespace

L8Features l8_heartbeat_features(VM* vm) {
  L8Features f{0.0, 0.5, 0.0, 0.1, 0, 0};
  if (!vm) return f;
  const VmEngineState& es = vm->engine;
  f.entropy = recorded_window_size(es.window) / 4096.0;
  if (es.prefetch_attempts)
    f.cv = 1.0 - static_cast<double>(es.prefetch_hits) / static_cast<double>(es.prefetch_attempts);
  if (es.decay_slope) {
    f.temporal = 65536.0 / static_cast<double>(es.decay_slope);
    if (f.temporal > 1.0) f.temporal = 1.0;
  }
  f.inference_stable = inference_outputs_early_exit(vm) ? 1 : 0;
  f.stability = f.inference_stable ? 0.9 : 0.1;
  f.inference_ran = es.heat_clock == es.clock_at_inference ? 1 : 0;
  return f;
}

void l8_heartbeat_step(VM* vm) {
  if (!vm || !vm->engine.learner) return;
  VmEngineState& es = vm->engine;
  L8State* s = es.learner;
  L8Config* config = es.l8_config;
  L8Features f = l8_heartbeat_features(vm);

  if (s->learner) {
    L8Learner* l = s->learner;
    uint32_t old_arm = l->current_arm;
    L8Params p = l8_default_params();
    uint32_t ids[32];
    static_assert(sizeof ids / sizeof ids[0] == 32, "the step reads the last 32 ids");
    uint32_t n = rolling_window_copy_last(es.window, p.sample_count, ids);
    l8_table_step(s, &f, config, recorded_window_size(es.window), ids, n);
    if (l->current_arm != old_arm) {
      const L8Config none{};
      const L8Config& c = config ? *config : none;
      log_message(LOG_INFO, "L8[TABLE]: Config %u \xe2\x86\x92 %u regime=%u score=%u L1=%d L2=%d L3=%d L4=%d L5=%d L6=%d L7=%d",
                  old_arm, static_cast<uint32_t>(l->current_arm), static_cast<uint32_t>(l->current_context),
                  l8_learner_value(l, l->current_context, l->current_arm), c.flag[0], c.flag[1], c.flag[2],
                  c.flag[3], c.flag[4], c.flag[5], c.flag[6]);
    }
  } else {
    uint32_t old_mode = s->mode;
    l8_classify_regime(&f, s);
    if (s->mode != old_mode) {
      l8_apply_regime(s, config);
      log_message(LOG_INFO, "L8[TELVARON]: Mode %s \xe2\x86\x92 %s (entropy=%.2f, cv=%.2f, temporal=%.2f)",
                  l8_mode_name(old_mode), l8_mode_name(s->mode), f.entropy, f.cv, f.temporal);
    }
  }

  if (es.hotwords && config) hotwords_cache_enable(es.hotwords, config->flag[L8_L1]);
}
