// The word profiler. Level 1 counts calls and lookups; 2 adds timing (and
// counts calls only at exit); 3 adds stack and memory counters. One word is
// timed at a time: a nested word's entry replaces the outer one.
#include "profiler.h"

#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "heat.h"

// Collects call counts, latencies and global counters for executed words and prints them in two
// reports. profiler_init allocates the table and raises the flag that the hooks test first, so a
// hook called before it or after profiler_shutdown records nothing. At level 1 profiler_word_count
// adds the calls; from level 2 on, profiler_word_enter starts the clock and profiler_word_exit
// books both the time and the call. Both paths reach their record through profiler_stats_for, and
// the reports sort the table in place.
constinit uint32_t profiler_enabled = 0;

namespace {
constinit int32_t level = 0;
constinit ProfilerStats* stats = nullptr;
constinit uint32_t tracked = 0;
constinit uint64_t lookups = 0, stack_ops = 0, bytes_read = 0, bytes_written = 0;
constinit DictEntry* current = nullptr;
constinit uint64_t current_start = 0;

void clear_numbers(ProfilerStats& s) {
  s.calls = 0;
  s.total_ns = 0;
  // All ones, so that the first timing is below it and becomes the minimum; with 0 here no later
  // timing could replace it.
  s.min_ns = ~0ull;
  s.max_ns = 0;
}

void print_padded_name(const DictEntry* e) {
  profiler_print_word_name(e);
  // Six is the length of the <null> text printed for a missing entry. A three-letter name gets 17
  // spaces; a name of 20 or more gets none.
  uint32_t n = e ? e->name_len : 6;
  for (; n < 20; n++) rt::putchar(' ');
}

void print_rule(char c, int32_t n) {
  // Room for 80 characters and the terminator, so n must lie between 0 and 80.
  char line[81];
  for (int32_t i = 0; i < n; i++) line[i] = c;
  line[n] = 0;
  rt::printf("%s\n", line);
}
}  // namespace

int32_t profiler_init(int32_t lv) {
  if (lv == 0) return 0;
  level = lv;
  profiler_enabled = 1;
  stats = static_cast<ProfilerStats*>(rt::calloc(PROFILER_TRACKED, sizeof(ProfilerStats)));
  if (!stats) {
    profiler_enabled = 0;
    return -1;
  }
  tracked = 0;
  lookups = stack_ops = bytes_read = bytes_written = 0;
  current = nullptr;
  return 0;
}

void profiler_shutdown() {
  rt::free(stats);
  stats = nullptr;
  profiler_enabled = 0;
  tracked = 0;
  current = nullptr;
}

// Only changes what the hooks record from now on; it neither allocates the table nor raises the
// enabled flag, which profiler_init does.
void profiler_set_level(int32_t lv) { level = lv; }

void profiler_reset() {
  if (!profiler_enabled) return;
  // The slots keep their words, so a reset frees no room in the table; the reports skip such words
  // until they are called again.
  for (uint32_t i = 0; i < tracked; i++) clear_numbers(stats[i]);
  lookups = stack_ops = bytes_read = bytes_written = 0;
}

uint64_t profiler_now() { return rt::time_monotonic_ns(); }

ProfilerStats* profiler_stats_for(DictEntry* e) {
  if (!stats || !e) return nullptr;
  for (uint32_t i = 0; i < tracked; i++)
    if (stats[i].word == e) return &stats[i];
  // With 256 words tracked, a 257th gets no record, while the words already in the table go on
  // counting.
  if (tracked >= PROFILER_TRACKED) return nullptr;
  ProfilerStats& s = stats[tracked++];
  s.word = e;
  clear_numbers(s);
  return &s;
}

void profiler_word_count(DictEntry* e) {
  // From level 2 on profiler_word_exit counts the call, so counting here as well would double it.
  if (!profiler_enabled || !e || level >= 2) return;
  if (ProfilerStats* s = profiler_stats_for(e)) s->calls++;
}

void profiler_word_enter(DictEntry* e) {
  if (!profiler_enabled || !e || level <= 1) return;
  current = e;
  current_start = profiler_now();
}

void profiler_word_exit(DictEntry* e) {
  // An empty current means no timing is open. If A enters, then B, B's exit records B and clears
  // current, so A's exit stops here and adds neither time nor call.
  if (!profiler_enabled || !e || level <= 1 || !current) return;
  uint64_t elapsed = profiler_now() - current_start;
  if (ProfilerStats* s = profiler_stats_for(e)) {
    s->calls++;
    s->total_ns += elapsed;
    if (elapsed < s->min_ns) s->min_ns = elapsed;
    if (elapsed > s->max_ns) s->max_ns = elapsed;
  }
  // Runs even when the table was full and no record was found.
  heat_update_latency(e, elapsed);
  current = nullptr;
}

void profiler_count_lookup() {
  if (profiler_enabled && level > 0) lookups++;
}
void profiler_count_stack_op() {
  if (profiler_enabled && level > 2) stack_ops++;
}
void profiler_count_read(uint64_t n) {
  if (profiler_enabled && level > 2) bytes_read += n;
}
void profiler_count_write(uint64_t n) {
  if (profiler_enabled && level > 2) bytes_written += n;
}

int32_t profiler_cmp_total(const void* a, const void* b) {
  uint64_t x = static_cast<const ProfilerStats*>(a)->total_ns, y = static_cast<const ProfilerStats*>(b)->total_ns;
  // Puts the larger value first. Comparing rather than subtracting keeps a 64-bit difference from
  // being cut to the 32-bit result.
  return x < y ? 1 : x > y ? -1 : 0;
}

int32_t profiler_cmp_count(const void* a, const void* b) {
  uint64_t x = static_cast<const ProfilerStats*>(a)->calls, y = static_cast<const ProfilerStats*>(b)->calls;
  return x < y ? 1 : x > y ? -1 : 0;
}

void profiler_print_word_name(const DictEntry* e) {
  if (!e) {
    rt::printf("<null>");
    return;
  }
  const char* name = dict_entry_name(e);
  for (uint32_t i = 0; i < e->name_len && i < 32; i++) rt::putchar(name[i]);
}

uint32_t profiler_tracked() { return tracked; }
uint64_t profiler_lookups() { return lookups; }

void profiler_report() {
  if (!profiler_enabled) {
    rt::printf("Profiler not enabled\n");
    return;
  }
  rt::printf("\n");
  print_rule('=', 40);
  rt::printf("     Quillmoth Profiler Report\n");
  print_rule('=', 40);
  rt::printf("\n");
  if (level > 0) {
    rt::printf("Global Statistics:\n");
    rt::printf("  Dictionary lookups:  %lu\n", lookups);
    if (level > 2) {
      rt::printf("  Stack operations:    %lu\n", stack_ops);
      rt::printf("  Memory reads:        %lu bytes\n", bytes_read);
      rt::printf("  Memory writes:       %lu bytes\n", bytes_written);
    }
    rt::printf("\n");
  }
  if (tracked > 0 && level > 1) {
    rt::printf("Top Words by Execution Time:\n");
    rt::printf("%-20s %10s %15s %12s %12s\n", "Word", "Calls", "Total (\xc2\xb5s)", "Avg (ns)", "Max (ns)");
    print_rule('-', 80);
    // Sorting moves the records themselves, so a pointer got earlier from profiler_stats_for may
    // now point at another word's numbers.
    rt::qsort(stats, tracked, sizeof(ProfilerStats), profiler_cmp_total);
    for (uint32_t i = 0; i < tracked && i < 20; i++) {
      const ProfilerStats& s = stats[i];
      // Words with no calls since a reset are still tracked; skipping them also keeps the average
      // below from dividing by zero.
      if (s.calls == 0) continue;
      print_padded_name(s.word);
      // The total goes from nanoseconds to microseconds and the average is cut to whole
      // nanoseconds: 2500 ns over 3 calls prints 2.50 and 833.
      rt::printf(" %10lu %15.2f %12lu %12lu\n", s.calls, static_cast<double>(s.total_ns) / 1000.0,
                 s.total_ns / s.calls, s.max_ns);
    }
    rt::printf("\n");
  }
  if (tracked > 0 && level > 0) {
    rt::printf("Most Frequently Called Words:\n");
    rt::printf("%-20s %10s\n", "Word", "Calls");
    print_rule('-', 40);
    rt::qsort(stats, tracked, sizeof(ProfilerStats), profiler_cmp_count);
    for (uint32_t i = 0; i < tracked && i < 15; i++) {
      if (stats[i].calls == 0) continue;
      print_padded_name(stats[i].word);
      rt::printf(" %10lu\n", stats[i].calls);
    }
    rt::printf("\n");
  }
  print_rule('=', 40);
  rt::printf("\n");
}

void profiler_hot_word_report() {
  if (!profiler_enabled || tracked == 0) {
    rt::printf("No profiling data available\n");
    return;
  }
  rt::printf("\n");
  print_rule('=', 40);
  rt::printf("     Hot Word Analysis & Optimization\n");
  print_rule('=', 40);
  rt::printf("\n");
  rt::qsort(stats, tracked, sizeof(ProfilerStats), profiler_cmp_count);
  uint64_t executions = 0;
  for (uint32_t i = 0; i < tracked; i++) executions += stats[i].calls;
  // Without this return the shares below would divide by zero, as after a reset with no calls
  // since.
  if (executions == 0) {
    rt::printf("No word executions recorded\n");
    return;
  }
  rt::printf("Top 25 Most Frequently Called Words:\n");
  rt::printf("%-20s %12s %10s  %s\n", "Word", "Calls", "% Total", "Optimization Suggestion");
  print_rule('-', 80);
  for (uint32_t i = 0; i < tracked && i < 25; i++) {
    const ProfilerStats& s = stats[i];
    if (s.calls == 0) continue;
    double share = 100.0 * static_cast<double>(s.calls) / static_cast<double>(executions);
    print_padded_name(s.word);
    rt::printf(" %12lu %9.2f%%  ", s.calls, share);
    // The thresholds are tested from the highest down, so the first match wins: 30 of 1000 calls
    // is 3.0 % and gets the second hint.
    const char* hint = share >= 5.0   ? "\xe2\x9a\xa1 HIGH PRIORITY: Inline assembly candidate"
                       : share >= 2.0 ? "\xf0\x9f\x94\xa5 Consider assembly optimization"
                       : share >= 1.0 ? "\xf0\x9f\x92\xa1 Monitor for optimization"
                       : share >= 0.5 ? "\xf0\x9f\x93\x8a Profile for PGO"
                                      : "\xe2\x80\x94";
    rt::printf("%s\n", hint);
  }
  uint64_t top = 0;
  // Relies on the sort by calls above: the first ten records are the ten most called. With ten or
  // fewer words tracked the coverage is 100 %.
  for (uint32_t i = 0; i < tracked && i < 10; i++) top += stats[i].calls;
  rt::printf("\n");
  rt::printf("Summary:\n");
  rt::printf("  Total word executions: %lu\n", executions);
  rt::printf("  Unique words tracked:  %lu\n", static_cast<uint64_t>(tracked));
  rt::printf("  Top 10 coverage:       %.1f%%\n", 100.0 * static_cast<double>(top) / static_cast<double>(executions));
  rt::printf("\n");
  print_rule('=', 40);
  rt::printf("\n");
}
