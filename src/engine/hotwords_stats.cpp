// The hot-words cache's statistics: Q16 helpers, latency summaries, the
// speedup estimate, the cached lookup and the two reports.
//
// Products are formed in 128 bits; the one wide division (q16_muldiv) is done
// here by shifting, since the kernel links no compiler runtime. Quotients that
// would not fit saturate, and a zero divisor gives 0.
#include "hotwords_stats.h"

#include "drevalcore/rt/rt.h"
#include "forth/dictionary_index.h"
#include "forth/vm.h"
#include "heat.h"

namespace {

// Turns lookup timings into fixed-point statistics and prints them. The cached lookup times itself
// and hands whole-ns samples to the record functions, which keep only running sums, extremes and
// counts in HotWordsStats. Summaries derive mean, spread and intervals from those totals, the
// speedup estimate compares the hit and bucket summaries, and the reports convert the results to
// double. Sums and means carry 16 fraction bits while minima and maxima are whole ns, so the two
// must not be mixed without scaling.
constexpr int64_t EXP_CAP_ARG = 0x140000;     // 20.0: e^a is capped above it
constexpr int64_t EXP_CAP = 0x1000000;
constexpr int64_t EXP_FLOOR_ARG = -0x640000;  // -100.0: e^a is 0 below it
// Term and running sum are each held to 2^62, so adding them stays within 2^63 and cannot wrap the
// unsigned accumulator.
constexpr uint64_t EXP_SUM_LIMIT = 1ull << 62;
constexpr int64_t EXP_SATURATED = 0x7FFFFFFFFFFFFFFE;
constexpr uint32_t EXP_TERMS = 39;
constexpr uint32_t SQRT_ROUNDS = 20;

// The subtraction is done unsigned because negating INT64_MIN would overflow; here it yields 2^63.
uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }

// The negative side reaches one further than the positive: a magnitude of 2^63 is exactly
// INT64_MIN, and returning it directly avoids negating a value that int64_t cannot hold.
int64_t signed_saturated(uint64_t m, bool negative) {
  if (negative) return m >= (1ull << 63) ? INT64_MIN : -static_cast<int64_t>(m);
  return m > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(m);
}

int64_t clamp64(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int64_t add_sat(int64_t a, int64_t b) { return clamp64(static_cast<__int128>(a) + b); }

// n / d for a 128-bit n; UINT64_MAX when the quotient needs more than 64 bits.
uint64_t udiv_wide(unsigned __int128 n, uint64_t d) {
  if (d == 0) return 0;
  uint64_t hi = static_cast<uint64_t>(n >> 64), lo = static_cast<uint64_t>(n);
  if (hi == 0) return lo / d;
  // The quotient fits in 64 bits exactly when the high half is below the divisor. Passing this
  // test also sets up the loop's invariant that hi, the running remainder, is less than d.
  if (hi >= d) return UINT64_MAX;
  // Binary long division: each round shifts the next numerator bit from the top of lo into the
  // remainder, and the freed low bit of lo receives a quotient bit. After 64 rounds lo holds only
  // the quotient.
  for (int i = 0; i < 64; i++) {
    // With d above 2^63 the doubled remainder can need a 65th bit. The carry records it; the true
    // value then exceeds d, and the wrapping subtraction below still leaves the right remainder.
    uint64_t carry = hi >> 63;
    hi = (hi << 1) | (lo >> 63);
    lo <<= 1;
    if (carry || hi >= d) {
      hi -= d;
      lo |= 1;
    }
  }
  return lo;
}

// a x b / c, truncated toward zero; 0 for c = 0; saturated when out of range.
int64_t q16_muldiv(int64_t a, int64_t b, int64_t c) {
  if (c == 0) return 0;
  // The quotient is negative when the sign of a x b differs from that of c. Dividing magnitudes
  // and applying the sign afterwards gives truncation toward zero: -3 x 1 / 2 is -1.
  bool negative = (a < 0) != (b < 0) ? c > 0 : c < 0;
  unsigned __int128 p = static_cast<unsigned __int128>(magnitude(a)) * magnitude(b);
  return signed_saturated(udiv_wide(p, magnitude(c)), negative && p != 0);
}

// The series of e^m for m >= 0, with at most 39 terms.
int64_t exp_series(uint64_t m) {
  uint64_t term = Q16_ONE, result = Q16_ONE;
  for (uint32_t i = 1; i <= EXP_TERMS; i++) {
    // Each term comes from the one before as term x m / i; the Q16_ONE in the divisor removes the
    // extra 16 fraction bits of the product. For m = 1.0 the terms run 65536, 32768, 10922, 2730
    // and so on, down to 0 at i = 9.
    term = udiv_wide(static_cast<unsigned __int128>(term) * m, static_cast<uint64_t>(Q16_ONE) * i);
    // Later terms are multiples of this one, so after a zero nothing more can be added.
    if (term == 0) break;
    if (term > EXP_SUM_LIMIT) return EXP_SATURATED;
    result += term;
    if (result > EXP_SUM_LIMIT) return EXP_SATURATED;
  }
  return static_cast<int64_t>(result);
}

// sd / n / mean, a Q16 ratio; a mean of 0 or less counts as one unit.
int64_t relative_error(const LatencySummary& s) {
  if (s.n == 0) return 0;
  // The count is capped before the cast, since a larger one would turn negative. The division is
  // on Q16 values: 10.0 ns over 100 samples is 655360 / 100 = 6553, and against a mean of 50.0 ns
  // the result is 131, about 0.002.
  int64_t per = s.std_dev / static_cast<int64_t>(s.n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : s.n);
  return q16_muldiv(per, Q16_ONE, s.mean > 0 ? s.mean : 1);
}

// P(speedup > threshold) from the normal approximation; with no spread it is
// 1, 0 or one half.
int64_t probability_above(int64_t point, int64_t sigma, int64_t threshold) {
  // The normal distribution function is (1 + erf(d / (sigma x sqrt 2))) / 2, so the root of two is
  // folded into the divisor here. A point below the threshold gives a negative z and a probability
  // under one half.
  int64_t spread = q16_muldiv(sigma, Q16_SQRT2, Q16_ONE);
  if (spread <= 0) return point > threshold ? Q16_ONE : point < threshold ? 0 : Q16_ONE / 2;
  int64_t z = q16_muldiv(add_sat(point, -threshold), Q16_ONE, spread);
  return (Q16_ONE + q16_erf(z)) / 2;
}

// Adds one sample to either set of totals. There is no special case for the first sample, so lo
// must start high: a lo of 0 would stay 0, as v is not negative. A 200 ns sample adds 13107200 to
// sum and 40000 x 65536 to sumsq.
void record(int64_t& sum, int64_t& sumsq, uint64_t& samples, int64_t& lo, int64_t& hi, uint64_t latency_ns) {
  int64_t v = latency_ns > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(latency_ns);
  sum = add_sat(sum, clamp64(static_cast<__int128>(v) * Q16_ONE));
  unsigned __int128 sq = static_cast<unsigned __int128>(v) * static_cast<uint64_t>(v);
  // A square with bits above 64 is saturated before scaling, because the multiplication by 65536
  // could overflow even 128 bits. Scaled squares reach the int64_t limit from 2^47 ns^2, so a
  // single sample of about 11.9 ms already fills sumsq.
  int64_t sq_q = sq >> 64 ? INT64_MAX : clamp64(static_cast<__int128>(static_cast<uint64_t>(sq)) * Q16_ONE);
  sumsq = add_sat(sumsq, sq_q);
  samples++;
  if (v < lo) lo = v;
  if (v > hi) hi = v;
}

double pct(uint64_t part, uint64_t total) {
  return total ? static_cast<double>(part) * 100.0 / static_cast<double>(total) : 0.0;
}

// a / b as doubles, 0 when b is 0.
double ratio(double a, double b) { return b != 0.0 ? a / b : 0.0; }

const char* const kFrameTop = "\n╔════════════════════════════════════════════════════════════════╗\n";
const char* const kFrameBottom = "╚════════════════════════════════════════════════════════════════╝\n\n";
const char* const kClosing = "\n════════════════════════════════════════════════════════════════\n\n";

void print_rule() {
  // Room for 65 characters of three bytes each, plus the newline and the terminator.
  char rule[65 * 3 + 2];
  uint32_t k = 0;
  for (uint32_t i = 0; i < 65; i++) {
    rule[k++] = static_cast<char>(0xE2);
    rule[k++] = static_cast<char>(0x94);
    rule[k++] = static_cast<char>(0x80);
  }
  rule[k++] = '\n';
  rule[k] = 0;
  rt::printf("%s", rule);
}

// lo and hi are whole ns and are cast directly; the mean and deviation are Q16 and must go through
// the conversion.
void print_latency_block(const char* title, uint64_t samples, const LatencySummary& s, int64_t lo, int64_t hi) {
  rt::printf("  %s (%llu samples):\n", title, samples);
  rt::printf("    Min:  %.3f ns\n", static_cast<double>(lo));
  rt::printf("    Avg:  %.3f ns\n", hotwords_q_to_double(s.mean));
  rt::printf("    Max:  %.3f ns\n", static_cast<double>(hi));
  rt::printf("    StdDev: %.3f ns\n", hotwords_q_to_double(s.std_dev));
}

void print_summary(const char* title, const LatencySummary& s) {
  rt::printf("%s (N=%llu):\n", title, s.n);
  rt::printf("  Mean:           %.2f ns\n", hotwords_q_to_double(s.mean));
  rt::printf("  Std Dev:        %.2f ns\n", hotwords_q_to_double(s.std_dev));
  rt::printf("  95%% Credible:   [%.2f, %.2f] ns\n", hotwords_q_to_double(s.ci95_low),
             hotwords_q_to_double(s.ci95_high));
  rt::printf("  99%% Credible:   [%.2f, %.2f] ns\n\n", hotwords_q_to_double(s.ci99_low),
             hotwords_q_to_double(s.ci99_high));
}

}  // namespace

// ---- Q16 helpers ----------------------------------------------------------------

int64_t q16_sqrt(int64_t a) {
  // Newton's method on x = (x + a / x) / 2, with the quotient kept in Q16. For a = 4.0 the start
  // is 2.0, the quotient is 2.0 as well, and the first round returns 2.0.
  if (a <= 0) return 0;
  if (a == Q16_ONE) return Q16_ONE;
  int64_t x = a <= Q16_ONE ? Q16_ONE : a / 2;
  for (uint32_t round = 0; round < SQRT_ROUNDS; round++) {
    // The sum is formed in 128 bits, as x plus the quotient can pass the int64_t range before it
    // is halved.
    int64_t next = clamp64((static_cast<__int128>(x) + q16_muldiv(a, Q16_ONE, x)) >> 1);
    if (next <= 0) return x;
    int64_t d = next > x ? next - x : x - next;
    // A difference of one unit counts as converged, since integer truncation can make the
    // iteration alternate between two neighbouring values.
    if (d <= 1) return next;
    x = next;
  }
  return x;
}

int64_t q16_exp(int64_t a) {
  if (a == 0) return Q16_ONE;
  if (a > EXP_CAP_ARG) return EXP_CAP;
  if (a < EXP_FLOOR_ARG) return 0;
  // The series runs on the magnitude, so its terms are all positive and do not cancel. Its sum is
  // at least 1.0, which keeps the reciprocal below from dividing by zero.
  int64_t sum = exp_series(magnitude(a));
  if (a > 0) return sum;
  // Q16 reciprocal, 2^32 / sum. For a = -1.0 the sum is 178143 and the result 24109, about 0.368.
  // A saturated sum gives 0.
  return static_cast<int64_t>((static_cast<uint64_t>(Q16_ONE) * Q16_ONE) / static_cast<uint64_t>(sum));
}

// Uses the closed approximation erf(x) = sqrt(1 - e^(-y r)) with y = x^2 and r = (B + A y) / (1 +
// A y), then restores the sign of x. For x = 1.0, r is about 1.237 and the result about 0.842.
int64_t q16_erf(int64_t x) {
  if (x == 0) return 0;
  // Dropping 8 bits first leaves 8 fraction bits, so h x h is x^2 directly in Q16. Inputs smaller
  // than 1/256 in magnitude become 0 and give erf 0.
  uint64_t h = magnitude(x) >> 8;
  // Above 100.0 the exponential below is 0 whatever the ratio (at least 1.0).
  constexpr uint64_t Y_LIMIT = static_cast<uint64_t>(-EXP_FLOOR_ARG) + 1;
  unsigned __int128 wide = static_cast<unsigned __int128>(h) * h;
  // The cap also keeps the product with Q16_ERF_A on the next line well inside 64 bits.
  int64_t y = wide > Y_LIMIT ? static_cast<int64_t>(Y_LIMIT) : static_cast<int64_t>(wide);
  int64_t ay = (Q16_ERF_A * y) >> 16;
  int64_t num = ay + Q16_ERF_B;
  int64_t den = Q16_ONE + ay;
  int64_t r = q16_muldiv(num, Q16_ONE, den != 0 ? den : 1);
  int64_t g = Q16_ONE - q16_exp(-q16_muldiv(y, r, Q16_ONE));
  if (g < 0) g = 0;
  if (g > Q16_ONE) g = Q16_ONE;
  int64_t root = q16_sqrt(g);
  return x < 0 ? -root : root;
}

double hotwords_q_to_double(int64_t q) { return static_cast<double>(q) / 65536.0; }

// ---- Summaries ---------------------------------------------------------------------

LatencySummary hotwords_latency_summary(int64_t sum, int64_t sumsq, int64_t min, int64_t max, uint64_t n) {
  LatencySummary s{};
  // Returning here avoids the division by zero and keeps the minimum and maximum of an empty
  // record out of the midrange.
  if (n == 0) return s;
  int64_t count = n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n);
  s.n = n;
  s.mean = sum / count;
  // The product of two Q16 values has 32 fraction bits; the shift brings it back to the scale of
  // sumsq / count.
  __int128 mean_sq = (static_cast<__int128>(s.mean) * s.mean) >> 16;
  __int128 variance = static_cast<__int128>(sumsq / count) - mean_sq;
  // The difference can be negative, for instance when sumsq has saturated while sum has not; it is
  // then taken as no spread.
  s.std_dev = q16_sqrt(variance < 0 ? 0 : clamp64(variance));
  __int128 both = static_cast<__int128>(min) + max;
  // A negative sum is negated around the shift so that it rounds toward zero: -3 gives -1, where a
  // plain shift would give -2.
  s.midrange = clamp64(both >= 0 ? both >> 1 : -((-both) >> 1));
  // The count is scaled to Q16 before the root. It is at least 1, so root_n is at least 1.0 and
  // can serve as a divisor.
  int64_t root_n = q16_sqrt(clamp64(static_cast<__int128>(count) * Q16_ONE));
  int64_t se = q16_muldiv(s.std_dev, Q16_ONE, root_n);
  int64_t w95 = q16_muldiv(Q16_Z95, se, Q16_ONE);
  int64_t w99 = q16_muldiv(Q16_Z99, se, Q16_ONE);
  s.ci95_low = add_sat(s.mean, -w95);
  s.ci95_high = add_sat(s.mean, w95);
  s.ci99_low = add_sat(s.mean, -w99);
  s.ci99_high = add_sat(s.mean, w99);
  // A latency cannot be negative, so the lower bounds stop at 0; the upper bounds are left alone
  // and the interval may be lopsided.
  if (s.ci95_low < 0) s.ci95_low = 0;
  if (s.ci99_low < 0) s.ci99_low = 0;
  return s;
}

LatencySummary hotwords_hit_summary(const HotWordsStats* st) {
  if (!st) return LatencySummary{};
  return hotwords_latency_summary(st->hit_sum, st->hit_sumsq, st->hit_min, st->hit_max, st->hit_samples);
}

LatencySummary hotwords_bucket_summary(const HotWordsStats* st) {
  if (!st) return LatencySummary{};
  return hotwords_latency_summary(st->bucket_sum, st->bucket_sumsq, st->bucket_min, st->bucket_max,
                                  st->bucket_samples);
}

// Reads the totals inside the VM's cache and returns a copy of the derived figures; a null VM or
// one without a cache gives zeros.
LatencySummary bayes_cache_summary(VM* vm) {
  return vm && vm->engine.hotwords ? hotwords_hit_summary(&vm->engine.hotwords->stats) : LatencySummary{};
}

LatencySummary bayes_bucket_summary(VM* vm) {
  return vm && vm->engine.hotwords ? hotwords_bucket_summary(&vm->engine.hotwords->stats) : LatencySummary{};
}

SpeedupEstimate hotwords_speedup_estimate(const HotWordsStats* st) {
  // With either kind of sample missing, the answer is a neutral ratio of 1.0 with zero bounds and
  // zero probabilities.
  SpeedupEstimate e{Q16_ONE, 0, 0, 0, 0};
  if (!st || st->hit_samples == 0 || st->bucket_samples == 0) return e;
  LatencySummary c = hotwords_hit_summary(st);
  LatencySummary b = hotwords_bucket_summary(st);
  // Bucket mean over hit mean, so above 1.0 means the cache is faster: 200 ns against 50 ns gives
  // 262144, or 4.0.
  e.point = q16_muldiv(b.mean, Q16_ONE, c.mean > 0 ? c.mean : 1);
  int64_t rb = relative_error(b), rc = relative_error(c);
  // The relative errors of the two means are combined as the root of the sum of their squares, the
  // usual rule for a quotient of independent quantities. Multiplying by the point turns the result
  // back into an absolute sigma.
  int64_t spread_sq = add_sat(q16_muldiv(rb, rb, Q16_ONE), q16_muldiv(rc, rc, Q16_ONE));
  int64_t sigma = q16_muldiv(e.point, q16_sqrt(spread_sq), Q16_ONE);
  int64_t w = q16_muldiv(Q16_Z95, sigma, Q16_ONE);
  e.ci95_low = add_sat(e.point, -w);
  if (e.ci95_low < 0) e.ci95_low = 0;
  e.ci95_high = add_sat(e.point, w);
  e.p_above_1_1 = probability_above(e.point, sigma, Q16_ONE_POINT_ONE);
  e.p_above_2_0 = probability_above(e.point, sigma, Q16_TWO);
  return e;
}

void hotwords_stats_record_hit(HotWordsStats* st, uint64_t latency_ns) {
  if (st) record(st->hit_sum, st->hit_sumsq, st->hit_samples, st->hit_min, st->hit_max, latency_ns);
}

void hotwords_stats_record_bucket(HotWordsStats* st, uint64_t latency_ns) {
  if (st) record(st->bucket_sum, st->bucket_sumsq, st->bucket_samples, st->bucket_min, st->bucket_max, latency_ns);
}

// ---- The cached lookup ----------------------------------------------------------------

DictEntry* hotwords_cache_lookup(VM* vm, HotWordsCache* c, const DictBucket* bucket, const char* name, uint64_t len) {
  // The clock starts before the cache scan, so a bucket sample includes the time spent searching
  // the cache in vain.
  uint64_t t0 = rt::time_monotonic_ns();
  // This path leaves all counters and samples untouched and promotes nothing.
  if (!c || !c->enabled) return dict_bucket_search(bucket, name, len);
  // A length of 0 must be refused before the loop, which reads name[len - 1].
  if (!name || len == 0) return nullptr;
  HotWordsStats& st = c->stats;
  st.lookups++;
  for (uint32_t i = 0; i < c->used; i++) {
    DictEntry* e = c->entries[i];
    // FORGET does not purge the cache: only live headers of this VM are read.
    if (!e || !vm_dictionary_contains(vm, e)) continue;
    // The equal length is established first, so the last-character test and the comparison stay
    // within the entry's name. Hidden and smudged entries are skipped even when cached.
    if (e->name_len != len || (e->flags & (DICT_HIDDEN | DICT_SMUDGED)) != 0) continue;
    const char* n = dict_entry_name(e);
    // Comparing the last character is a cheap rejection before the full comparison.
    if (n[len - 1] != name[len - 1] || rt::memcmp(n, name, len) != 0) continue;
    st.cache_hits++;
    hotwords_stats_record_hit(&st, rt::time_monotonic_ns() - t0);
    return e;
  }
  DictEntry* found = dict_bucket_search(bucket, name, len);
  if (!found) {
    // A miss is counted but contributes no latency sample to either summary.
    st.misses++;
    return nullptr;
  }
  st.bucket_hits++;
  hotwords_stats_record_bucket(&st, rt::time_monotonic_ns() - t0);
  // Strictly above the limit: a heat of 50 stays out, 51 is promoted. Promotion follows the
  // recording, so its cost is not part of the sample.
  if (found->execution_heat > HOTWORDS_PROMOTE_HEAT) hotwords_cache_promote(c, found);
  return found;
}

// ---- Reports ------------------------------------------------------------------------------

void hotwords_cache_report(const HotWordsStats* st) {
  rt::printf("%s", kFrameTop);
  rt::printf("║      Hot-Words Cache Statistics (64-bit Fixed-Point Q48.16)    ║\n");
  rt::printf("%s", kFrameBottom);
  // The total is rebuilt from the three outcomes and not read from the lookups counter. A null
  // record also gives 0, so the return below protects every later use of st.
  uint64_t total = st ? st->cache_hits + st->bucket_hits + st->misses : 0;
  if (total == 0) {
    rt::printf("No lookups performed.\n");
    return;
  }
  rt::printf("LOOKUPS (Statistically Valid Sample Size):\n");
  rt::printf("  Total:         %llu\n", total);
  rt::printf("  Cache hits:    %llu (%.2f%%)\n", st->cache_hits, pct(st->cache_hits, total));
  rt::printf("  Bucket hits:   %llu (%.2f%%)\n", st->bucket_hits, pct(st->bucket_hits, total));
  rt::printf("  Misses:        %llu (%.2f%%)\n", st->misses, pct(st->misses, total));
  rt::printf("\nLATENCY STATISTICS (64-bit Fixed-Point Precision):\n");
  LatencySummary hit = hotwords_hit_summary(st);
  LatencySummary bucket = hotwords_bucket_summary(st);
  if (st->hit_samples)
    print_latency_block("Cache Hits", st->hit_samples, hit, st->hit_min, st->hit_max);
  if (st->bucket_samples) {
    print_latency_block("Bucket Searches", st->bucket_samples, bucket, st->bucket_min,
                        st->bucket_max);
    // The speedup line needs samples of both kinds; it is the plain ratio of the means, without
    // the interval of the Bayesian report.
    if (st->hit_samples)
      rt::printf("  Speedup:        %.2f× (bucket vs cache)\n",
                 ratio(hotwords_q_to_double(bucket.mean), hotwords_q_to_double(hit.mean)));
  }
  rt::printf("\nCACHE MANAGEMENT:\n");
  rt::printf("  Promotions:    %llu\n", st->promotions);
  rt::printf("  Evictions:     %llu\n", st->evictions);
  rt::printf("  Reorders:      %llu\n", st->reorders);
  rt::printf("%s", kClosing);
}

void hotwords_bayesian_report(const HotWordsStats* with, const HotWordsStats* base) {
  if (!with || !base) return;
  rt::printf("%s", kFrameTop);
  rt::printf("║         Bayesian Performance Analysis: Cache Impact            ║\n");
  rt::printf("%s", kFrameBottom);

  LatencySummary hit = hotwords_hit_summary(with);
  LatencySummary bucket = hotwords_bucket_summary(with);
  rt::printf("WITH CACHE ENABLED:\n");
  print_rule();
  print_summary("Cache Hits", hit);
  print_summary("Bucket Searches", bucket);

  LatencySummary baseline = hotwords_bucket_summary(base);
  // Without baseline samples the mean is borrowed from the bucket searches of the cached run. The
  // deviation and interval stay 0, so the block below prints a mean with an empty interval.
  if (base->bucket_samples == 0) baseline.mean = bucket.mean;
  rt::printf("WITHOUT CACHE (Baseline):\n");
  print_rule();
  rt::printf("All Lookups (N=%llu):\n", base->cache_hits + base->bucket_hits);
  rt::printf("  Mean:           %.2f ns\n", hotwords_q_to_double(baseline.mean));
  rt::printf("  Std Dev:        %.2f ns\n", hotwords_q_to_double(baseline.std_dev));
  rt::printf("  95%% Credible:   [%.2f, %.2f] ns\n\n", hotwords_q_to_double(baseline.ci95_low),
             hotwords_q_to_double(baseline.ci95_high));

  // Both sides of this estimate come from the cached run; the baseline record enters only the
  // overall figures further down.
  SpeedupEstimate sp = hotwords_speedup_estimate(with);
  rt::printf("SPEEDUP ESTIMATE (Bucket vs Cache):\n");
  print_rule();
  rt::printf("  Point Estimate:         %.2f×\n", hotwords_q_to_double(sp.point));
  rt::printf("  95%% Credible Interval: [%.2f×, %.2f×]\n", hotwords_q_to_double(sp.ci95_low),
             hotwords_q_to_double(sp.ci95_high));
  rt::printf("  P(Speedup > 1.1×):      %.1f%%  (credible improvement exists)\n",
             hotwords_q_to_double(sp.p_above_1_1) * 100.0);
  rt::printf("  P(Speedup > 2.0×):      %.1f%%  (significant speedup)\n\n",
             hotwords_q_to_double(sp.p_above_2_0) * 100.0);

  uint64_t total = with->cache_hits + with->bucket_hits + with->misses;
  rt::printf("CACHE EFFECTIVENESS:\n");
  print_rule();
  rt::printf("  Total Lookups:          %llu\n", total);
  rt::printf("  Cache Hits:             %llu (%.1f%%)\n", with->cache_hits, pct(with->cache_hits, total));
  rt::printf("  Bucket Hits:            %llu (%.1f%%)\n", with->bucket_hits, pct(with->bucket_hits, total));
  rt::printf("  Misses:                 %llu (%.1f%%)\n\n", with->misses, pct(with->misses, total));

  // Without any hit the weighted mean has no weight, and without a baseline
  // mean there is nothing to compare: those figures print as 0.
  double hits = static_cast<double>(with->cache_hits), bucket_hits = static_cast<double>(with->bucket_hits);
  // Mean time per successful lookup, weighted by how often each path was taken; misses are left
  // out. With 80 hits at 50 ns and 20 bucket hits at 200 ns it is 80 ns, which against a 200 ns
  // baseline prints 2.50× and 120 ns (60.0%) saved.
  double with_ns = ratio(hits * hotwords_q_to_double(hit.mean) + bucket_hits * hotwords_q_to_double(bucket.mean),
                         hits + bucket_hits);
  double base_ns = hotwords_q_to_double(baseline.mean);
  // Negative when the cached run is slower than the baseline, and printed that way.
  double saved = with_ns != 0.0 && base_ns != 0.0 ? base_ns - with_ns : 0.0;
  rt::printf("OVERALL PERFORMANCE (WITH vs WITHOUT CACHE):\n");
  print_rule();
  rt::printf("  Baseline (all bucket):  %.2f ns/lookup\n", base_ns);
  rt::printf("  With cache:             %.2f ns/lookup\n", with_ns);
  rt::printf("  Overall Speedup:        %.2f×\n", ratio(base_ns, with_ns));
  rt::printf("  Time Saved per Lookup:  %.2f ns (%.1f%%)\n\n", saved, ratio(100.0 * saved, base_ns));
  rt::printf("%s", kClosing);
}
