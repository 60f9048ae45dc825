// The hot-words cache's latency statistics: summaries with credible
// intervals, the bucket-versus-cache speedup estimate, the two reports and
// the Q16 helpers (square root, exponential, error function) they use.
//
// Latencies are kept in Q48.16 nanoseconds (the minima and maxima in whole
// ns). Every routine takes a null record as empty and divides by a zero count
// or a zero mean as giving 0, so the reports never format an infinity or NaN.
// The cached lookup itself is built but switched off (ENGINE_HOTWORDS_CACHE):
// with it off nothing fills the statistics, and they change only by resets.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct DictEntry;
struct DictBucket;
struct HotWordsCache;
struct HotWordsStats;

// Q48.16 constants of the summaries.
constexpr int64_t Q16_ONE = 65536;
constexpr int64_t Q16_Z95 = 128431;    // 1.9597
constexpr int64_t Q16_Z99 = 168888;    // 2.577
constexpr int64_t Q16_SQRT2 = 92681;
constexpr int64_t Q16_ONE_POINT_ONE = 72090;
constexpr int64_t Q16_TWO = 0x20000;
constexpr int64_t Q16_ERF_A = 9633;    // 0.147
constexpr int64_t Q16_ERF_B = 83328;   // 1.2715
// An entry found by the bucket search is promoted above this heat.
constexpr int64_t HOTWORDS_PROMOTE_HEAT = 50;

struct LatencySummary {
  int64_t mean;       // Q48.16 ns
  int64_t std_dev;    // Q48.16 ns
  int64_t midrange;   // whole ns: (min + max) / 2
  int64_t ci95_low, ci95_high;
  int64_t ci99_low, ci99_high;
  uint64_t n;
};

struct SpeedupEstimate {
  int64_t point;      // Q48.16 ratio, bucket mean / hit mean
  int64_t ci95_low, ci95_high;
  int64_t p_above_1_1, p_above_2_0;  // Q48.16 probabilities
};

// Signed Q16: the square root (0 for a <= 0), e^a and erf(x).
int64_t q16_sqrt(int64_t a);
int64_t q16_exp(int64_t a);
int64_t q16_erf(int64_t x);
double hotwords_q_to_double(int64_t q);

// A summary of n samples from their sum (Q48.16), sum of squares (ns^2 x
// 65536), minimum and maximum (whole ns); all zero for n = 0.
LatencySummary hotwords_latency_summary(int64_t sum, int64_t sumsq, int64_t min, int64_t max, uint64_t n);
LatencySummary hotwords_hit_summary(const HotWordsStats* stats);
LatencySummary hotwords_bucket_summary(const HotWordsStats* stats);
SpeedupEstimate hotwords_speedup_estimate(const HotWordsStats* stats);
// The summaries of a VM's cache (all zero when it has none), for the BAYES words.
LatencySummary bayes_cache_summary(VM* vm);
LatencySummary bayes_bucket_summary(VM* vm);

// One latency sample, in whole ns, added to the hit or bucket statistics
// (the sums saturate instead of wrapping).
void hotwords_stats_record_hit(HotWordsStats* stats, uint64_t latency_ns);
void hotwords_stats_record_bucket(HotWordsStats* stats, uint64_t latency_ns);

// The cached lookup: the cache's entries first, then the bucket search, with
// the latency of each kind of hit recorded. Disabled or without a cache it is
// the plain bucket search. Entries that are no longer live headers of the VM
// are passed over. Nothing calls it while ENGINE_HOTWORDS_CACHE is off.
DictEntry* hotwords_cache_lookup(VM* vm, HotWordsCache* cache, const DictBucket* bucket, const char* name,
                                 uint64_t len);

// The two box-drawn reports, printed on the console.
void hotwords_cache_report(const HotWordsStats* stats);
void hotwords_bayesian_report(const HotWordsStats* with_cache, const HotWordsStats* baseline);
