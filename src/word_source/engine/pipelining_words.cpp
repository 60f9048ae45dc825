// The pipelining word set: reports over the words' transition blocks, and
// their reset. The step that records transitions is compiled out of this
// system, so every block keeps its zero counts and the reports mostly print
// their "no data" lines; PIPELINING-ENABLE only says so.
//
// Names are ( c-addr u ) pairs in VM memory; the whole name must lie inside
// it, else the word sets the error flag and prints nothing. Stack underflow
// sets the error flag too. A count outside 1..20 and a name not found are
// reported as text with the error flag clear. Each report line is one printf
// of the line's format; the looked-up name goes out with fwrite between them.
// Every percentage is taken over a count checked non-zero first.
#include "drevalcore/rt/rt.h"
#include "engine/heat.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr int32_t TOP_MAX = 20;

// The name of a popped ( c-addr u ) pair, checked over its whole length.
struct Name {
  const char* text;
  uint64_t len;
};

// The name at addr, u bytes long; false (error flag set) unless addr and
// all of the name lie inside VM memory.
bool take_name(VM* vm, Cell addr, Cell u, Name* out) {
  const uint64_t a = static_cast<uint64_t>(addr);
  if (u < 0 || a >= VM_MEMORY_SIZE || !vm_range_ok(vm, a, static_cast<uint64_t>(u))) {
    vm_set_error(vm);
    return false;
  }
  out->text = reinterpret_cast<const char*>(vm->memory + a);
  out->len = static_cast<uint64_t>(u);
  return true;
}

// Pops u, then c-addr. False when the word must stop: an underflow (vm_pop
// sets the error flag) or a name outside VM memory (the flag is set here).
bool pop_name(VM* vm, Name* out) {
  Cell u = vm_pop(vm);
  if (vm->error) return false;
  Cell addr = vm_pop(vm);
  if (vm->error) return false;
  return take_name(vm, addr, u, out);
}

// The name as the reports echo it: no dictionary name is longer than
// VM_MAX_NAME, so no more of a longer text is shown.
void write_name(const Name& n) {
  rt::fwrite(n.text, 1, n.len < VM_MAX_NAME ? n.len : VM_MAX_NAME, nullptr);
}

// 100 x part / whole, 0 for a whole of 0.
double percent(uint64_t part, uint64_t whole) {
  return whole ? 100.0 * static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

// The counts are printed with the formats' 32-bit conversions (%lu, %ld);
// each value is passed at that width.
uint32_t u32(uint64_t v) { return static_cast<uint32_t>(v); }
int32_t s32(int64_t v) { return static_cast<int32_t>(v); }

void w_show_stats(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Name n;
  if (!pop_name(vm, &n)) return;
  DictEntry* e = vm_find_word(vm, n.text, n.len);
  if (!e) {
    rt::printf("(word not found: ");
    write_name(n);
    rt::printf(")\n");
    return;
  }
  const TransitionMetrics* tm = e->transitions;
  if (!tm) {
    rt::printf("(no transition metrics for: ");
    write_name(n);
    rt::printf(")\n");
    return;
  }
  rt::printf("\nTransition Metrics for: ");
  write_name(n);
  rt::printf("\n");
  rt::printf("====================\n");
  rt::printf("Total Transitions Observed: %lu\n", u32(tm->total));
  rt::printf("Prefetch Attempts:          %lu\n", u32(tm->attempts));
  rt::printf("Prefetch Hits:              %lu\n", u32(tm->hits));
  rt::printf("Prefetch Misses:            %lu\n", u32(tm->misses));
  rt::printf("Latency Saved (ns):         %ld\n", s32(tm->latency_saved >> 16));
  rt::printf("Misprediction Cost (ns):    %ld\n", s32(tm->mispredict_cost >> 16));
  if (tm->total != 0) rt::printf("Hit Rate:                   %.1f%%\n", percent(tm->hits, tm->attempts));
  rt::printf("Most Likely Next Word ID:   %u\n", tm->best_successor);
  rt::printf("Probability (Q48.16):       0x%lx\n", u32(static_cast<uint64_t>(tm->best_probability)));
  rt::printf("\n");
}

struct TopRow {
  uint32_t id;
  uint64_t count;
};

// Inserts (id, count) into rows kept in descending count order, just after
// the last row whose count is at least count: equal counts keep ascending id
// order. An insertion point at or past the end drops the id.
void top_insert(TopRow* rows, uint32_t n, uint32_t id, uint64_t count) {
  uint32_t at = 0;
  while (at < n && rows[at].count >= count) at++;
  if (at >= n) return;
  for (uint32_t k = n - 1; k > at; k--) rows[k] = rows[k - 1];
  rows[at] = TopRow{id, count};
}

void w_show_top_transitions(VM* vm) {
  if (vm->dsp < 1) return vm_set_error(vm);
  Cell count = vm_pop(vm);
  Cell u = vm_pop(vm);
  if (vm->error) return;
  Cell addr = vm_pop(vm);
  if (vm->error) return;
  if (count < 1 || count > TOP_MAX) {
    rt::printf("(invalid count: must be 1-20)\n");
    return;
  }
  Name n;
  if (!take_name(vm, addr, u, &n)) return;
  DictEntry* e = vm_find_word(vm, n.text, n.len);
  const TransitionMetrics* tm = e ? e->transitions : nullptr;
  if (!tm) {
    rt::printf("(word not found or no metrics)\n");
    return;
  }
  if (tm->total == 0) {
    rt::printf("(no transitions recorded yet)\n");
    return;
  }
  rt::printf("\nTop %ld transitions from: ", s32(count));
  write_name(n);
  rt::printf("\n");
  rt::printf("====================\n");
  rt::printf("Rank  Next Word ID  Count    Probability\n");
  rt::printf("--------------------\n");
  if (!tm->counts) {
    rt::printf("(no transition data)\n");
    return;
  }
  const uint32_t rows_n = static_cast<uint32_t>(count);
  auto* rows = static_cast<TopRow*>(rt::calloc(rows_n, sizeof(TopRow)));
  if (!rows) return;
  for (uint32_t id = 0; id < TRANSITION_IDS; id++)
    if (tm->counts[id] != 0) top_insert(rows, rows_n, id, tm->counts[id]);
  for (uint32_t i = 0; i < rows_n; i++) {
    if (rows[i].count == 0) continue;
    rt::printf("%2d.   %4u         %5lu    %.1f%%\n", static_cast<int32_t>(i + 1), rows[i].id, u32(rows[i].count),
               percent(rows[i].count, tm->total));
  }
  rt::printf("\n");
  rt::free(rows);
}

void w_reset_all(VM* vm) {
  int32_t reset = 0;
  for (DictEntry* e = vm->latest; e; e = e->link) {
    if (!e->transitions) continue;
    transition_metrics_reset(e->transitions);
    reset++;
  }
  rt::printf("(reset %d word metrics)\n", reset);
}

void w_enable(VM*) {
  rt::printf("(pipelining metrics: ");
  rt::printf("disabled - recompile with ENABLE_PIPELINING=1)\n");
}

void w_stats(VM* vm) {
  rt::printf("\n");
  rt::printf("Pipelining Statistics (Aggregate)\n");
  rt::printf("====================\n");
  int32_t entries = 0, with_block = 0;
  uint64_t total = 0, attempts = 0, hits = 0, misses = 0;
  for (DictEntry* e = vm->latest; e; e = e->link) {
    entries++;
    const TransitionMetrics* tm = e->transitions;
    if (!tm) continue;
    with_block++;
    total += tm->total;
    attempts += tm->attempts;
    hits += tm->hits;
    misses += tm->misses;
  }
  rt::printf("Total Words in Dictionary:     %d\n", entries);
  rt::printf("Words with Metrics:            %d (%.1f%%)\n", with_block,
             percent(static_cast<uint64_t>(with_block), static_cast<uint64_t>(entries ? entries : 1)));
  rt::printf("Total Transitions Observed:    %lu\n", u32(total));
  rt::printf("Total Prefetch Attempts:       %lu\n", u32(attempts));
  rt::printf("Total Prefetch Hits:           %lu\n", u32(hits));
  rt::printf("Total Prefetch Misses:         %lu\n", u32(misses));
  if (attempts != 0) rt::printf("Overall Hit Rate:              %.1f%%\n", percent(hits, attempts));
  rt::printf("\n");
}

void w_analyze_word(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Name n;
  if (!pop_name(vm, &n)) return;
  DictEntry* e = vm_find_word(vm, n.text, n.len);
  if (!e) {
    rt::printf("(word not found)\n");
    return;
  }
  const TransitionMetrics* tm = e->transitions;
  if (!tm || tm->total == 0) {
    rt::printf("(no transition data)\n");
    return;
  }
  rt::printf("\nAnalysis: ");
  write_name(n);
  rt::printf("\n");
  rt::printf("====================\n");
  uint64_t largest = 0;
  if (tm->counts)
    for (uint32_t id = 0; id < TRANSITION_IDS; id++)
      if (tm->counts[id] > largest) largest = tm->counts[id];
  rt::printf("Execution Pattern:\n");
  const double mean = static_cast<double>(tm->total) / static_cast<double>(TRANSITION_IDS);
  const double top = static_cast<double>(largest);
  if (top > 10.0 * mean)
    rt::printf("  → Highly predictable (strong preferred successor)\n");
  else if (top > 5.0 * mean)
    rt::printf("  → Moderately predictable (clear pattern)\n");
  else if (top > 2.0 * mean)
    rt::printf("  → Somewhat variable (multiple paths)\n");
  else
    rt::printf("  → Highly variable (many different successors)\n");
  rt::printf("Max Transition Count:  %lu (%.1f%% of total)\n", u32(largest), percent(largest, tm->total));
  rt::printf("Word ID with Max:      %u\n", tm->best_successor);
  rt::printf("Predictability (IQR):  %.1f%%\n", 100.0 * static_cast<double>(tm->best_probability) / 65536.0);
  if (tm->attempts != 0) {
    rt::printf("\nPrefetch Analysis:\n");
    rt::printf("  Hit Rate: %.1f%% (%lu / %lu)\n", percent(tm->hits, tm->attempts), u32(tm->hits), u32(tm->attempts));
    const int64_t net = (tm->latency_saved - tm->mispredict_cost) >> 16;
    if (net > 0)
      rt::printf("  Net Benefit: +%ld ns\n", s32(net));
    else
      rt::printf("  Net Loss: %ld ns\n", s32(net));
  } else {
    rt::printf("\nNo prefetch attempts yet (Phase 3 implementation pending)\n");
  }
  rt::printf("\n");
}

struct Word {
  const char* name;
  WordHandler handler;
};

constexpr Word SET[] = {
    {"PIPELINING-SHOW-STATS", w_show_stats},
    {"PIPELINING-SHOW-TOP-TRANSITIONS", w_show_top_transitions},
    {"PIPELINING-RESET-ALL", w_reset_all},
    {"PIPELINING-ENABLE", w_enable},
    {"PIPELINING-STATS", w_stats},
    {"PIPELINING-ANALYZE-WORD", w_analyze_word},
};

}  // namespace

// Made with vm_create_word directly, so no "Registered word" line is traced.
void register_pipelining_words(VM* vm) {
  for (const Word& w : SET) {
    if (!vm_create_word(vm, w.name, rt::strlen(w.name), w.handler))
      log_message(LOG_ERROR, "Failed to register word: %s", w.name);
  }
}
