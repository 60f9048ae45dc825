// The rolling window: recording, the publication protocol, diversity, the
// adaptive size check and the copies.
#include "rolling_window.h"

#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "engine_state.h"
#include "forth/vm.h"
#include "heat.h"

namespace {
constexpr uint64_t RING_BYTES = WINDOW_SLOTS * sizeof(uint32_t);

// Clears the pointers as well, so that publication, which tests the ring, and the readers, which
// test the copy they are given, see a window without arrays instead of freed memory.
void free_arrays(RollingWindow* w) {
  vm_obj_free(w->ring);
  vm_obj_free(w->snapshot[0]);
  vm_obj_free(w->snapshot[1]);
  w->ring = w->snapshot[0] = w->snapshot[1] = nullptr;
}

// The published ids in recording order (oldest first); count of them.
uint32_t published_in_order(RollingWindow* w, uint32_t* dest) {
  rolling_window_sync(w);
  RollingWindowSnapshot v;
  rolling_window_snapshot(w, &v);
  if (!v.ring || v.total == 0) return 0;
  // Until the ring has filled, recording has gone from slot 0 upwards, so the ids already lie
  // oldest first.
  if (v.total < WINDOW_SLOTS) {
    rt::memcpy(dest, v.ring, v.total * sizeof(uint32_t));
    return static_cast<uint32_t>(v.total);
  }
  // In a full ring the position is the next slot to be overwritten and so holds the oldest id.
  // With position 10, dest starts with slot 10 and ends with slot 9. The mask works as a modulo
  // because 4096 is a power of two.
  for (uint32_t i = 0; i < WINDOW_SLOTS; i++) dest[i] = v.ring[(v.position + i) & (WINDOW_SLOTS - 1)];
  return WINDOW_SLOTS;
}
}  // namespace

int32_t rolling_window_init_record(RollingWindow* w) {
  if (!w) return -1;
  // Overwrites the record without freeing anything, so it must not own arrays at this point.
  rt::memset(w, 0, sizeof *w);
  w->ring = static_cast<uint32_t*>(vm_obj_calloc(WINDOW_SLOTS, sizeof(uint32_t)));
  w->snapshot[0] = static_cast<uint32_t*>(vm_obj_calloc(WINDOW_SLOTS, sizeof(uint32_t)));
  w->snapshot[1] = static_cast<uint32_t*>(vm_obj_calloc(WINDOW_SLOTS, sizeof(uint32_t)));
  if (!w->ring || !w->snapshot[0] || !w->snapshot[1]) {
    free_arrays(w);
    return -1;
  }
  w->window_size = WINDOW_SLOTS;
  w->active = 0;
  w->dirty = 1;
  w->snap_size[0] = w->snap_size[1] = WINDOW_SLOTS;
  rolling_window_publish(w);
  return 0;
}

void rolling_window_free_record(RollingWindow* w) {
  if (w) free_arrays(w);
}

int32_t rolling_window_init(VmEngineState* es) {
  if (!es) return -1;
  auto* w = static_cast<RollingWindow*>(vm_obj_calloc(1, sizeof(RollingWindow)));
  if (!w) return -1;
  if (rolling_window_init_record(w) != 0) {
    vm_obj_free(w);
    return -1;
  }
  es->window = w;
  return 0;
}

void rolling_window_free(VmEngineState* es) {
  if (!es || !es->window) return;
  rolling_window_free_record(es->window);
  vm_obj_free(es->window);
  es->window = nullptr;
}

// Brings the copy that is not active up to date and then makes it the active one. The two copies
// take turns, so the one written here has also missed the previous publication; the catch-up
// therefore starts from that copy's own position and total, not from those of the active copy.
void rolling_window_publish(RollingWindow* w) {
  if (!w || !w->ring) return;
  int32_t b = (w->active & 1) ^ 1;
  // Records since copy b was made wrote the slots from its position on, one
  // each; the rest of the ring is as the copy holds it.
  uint64_t since = w->total - w->snap_total[b];
  // The short copy is right only if no reset came in between, fewer than 4096 ids were added and
  // the position moved by the same number; otherwise the whole ring is copied.
  if (w->snap_resets[b] == w->resets && w->total >= w->snap_total[b] && since < WINDOW_SLOTS &&
      ((w->snap_position[b] + since) & (WINDOW_SLOTS - 1)) == w->position) {
    uint32_t from = w->snap_position[b];
    // Splits the new slots where the ring wraps. With from at 4090 and 10 new ids, 6 go to slots
    // 4090 to 4095 and the other 4 to slots 0 to 3.
    uint32_t first = since < WINDOW_SLOTS - from ? static_cast<uint32_t>(since) : WINDOW_SLOTS - from;
    rt::memcpy(w->snapshot[b] + from, w->ring + from, first * sizeof(uint32_t));
    rt::memcpy(w->snapshot[b], w->ring, (since - first) * sizeof(uint32_t));
  } else {
    rt::memcpy(w->snapshot[b], w->ring, RING_BYTES);
  }
  w->snap_resets[b] = w->resets;
  w->snap_position[b] = w->position;
  w->snap_total[b] = w->total;
  w->snap_size[b] = w->window_size;
  w->snap_warm[b] = w->warm;
  // The release store comes after the ids and their figures, so a reader that loads this index
  // with acquire also sees the finished copy. Storing it earlier would let a reader in on a
  // half-written one.
  __atomic_store_n(&w->active, b, __ATOMIC_RELEASE);
  __atomic_store_n(&w->dirty, 0, __ATOMIC_RELEASE);
}

void rolling_window_sync(RollingWindow* w) {
  if (!w) return;
  int32_t expected = w->dirty;
  // A failed exchange loads the flag's present value into expected and tries again, so after the
  // loop expected holds the value that was swapped for 0. Only a non-zero one publishes, which
  // makes a sync of an unchanged window cheap.
  while (!__atomic_compare_exchange_n(&w->dirty, &expected, 0, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
  }
  if (expected != 0) rolling_window_publish(w);
}

void rolling_window_snapshot(const RollingWindow* w, RollingWindowSnapshot* v) {
  if (!v) return;
  if (!w) {
    *v = RollingWindowSnapshot{};
    return;
  }
  int32_t b = __atomic_load_n(&w->active, __ATOMIC_ACQUIRE) & 1;
  // The view points into the copy and duplicates no ids. The next publication writes the other
  // copy and the one after it writes this one, so a view must not be kept across two publications.
  v->ring = w->snapshot[b];
  v->position = w->snap_position[b];
  v->total = w->snap_total[b];
  v->window_size = w->snap_size[b];
  v->warm = w->snap_warm[b];
}

uint32_t rolling_window_copy_last(RollingWindow* w, uint32_t n, uint32_t* dest) {
  if (!w || !dest || n == 0) return 0;
  rolling_window_sync(w);
  RollingWindowSnapshot v;
  rolling_window_snapshot(w, &v);
  if (!v.ring) return 0;
  uint64_t count = v.total < WINDOW_SLOTS ? v.total : WINDOW_SLOTS;
  if (count > n) count = n;
  // The ids wanted end just before the position. With position 2 and count 5 they come from slots
  // 4093, 4094, 4095, 0 and 1.
  for (uint64_t i = 0; i < count; i++)
    dest[i] = v.ring[(v.position + WINDOW_SLOTS - count + i) & (WINDOW_SLOTS - 1)];
  return static_cast<uint32_t>(count);
}

// Takes from the old end: with a full ring and n of 100 it gives the 100 oldest ids, where
// rolling_window_copy_last gives the 100 newest.
uint32_t rolling_window_copy_chronological(RollingWindow* w, uint32_t* dest, uint32_t n) {
  if (!w || !dest || n == 0) return 0;
  rolling_window_sync(w);
  RollingWindowSnapshot v;
  rolling_window_snapshot(w, &v);
  if (!v.ring) return 0;
  if (v.total < WINDOW_SLOTS) {
    uint32_t count = v.total < n ? static_cast<uint32_t>(v.total) : n;
    rt::memcpy(dest, v.ring, count * sizeof(uint32_t));
    return count;
  }
  // Wrapped: oldest first from the position; never past the destination.
  uint32_t count = n < WINDOW_SLOTS ? n : WINDOW_SLOTS;
  for (uint32_t i = 0; i < count; i++) dest[i] = v.ring[(v.position + i) & (WINDOW_SLOTS - 1)];
  return count;
}

namespace {

// Neighbours that differ in p[0..n).
uint64_t changes_in(const uint32_t* p, uint32_t n) {
  uint64_t changes = 0;
  for (uint32_t i = 1; i < n; i++) changes += p[i] != p[i - 1];
  return changes;
}

}  // namespace

uint64_t rolling_window_count_changes(const RollingWindowSnapshot* v) {
  if (!v || !v->ring || v->total < 2) return 0;
  uint32_t count = v->warm ? v->window_size : WINDOW_SLOTS;
  if (count > WINDOW_SLOTS) count = WINDOW_SLOTS;
  // The last count ids, oldest first, lie in at most two runs of the ring:
  // from first to the end and from the start on, joined by the pair of the
  // ring's last and first slots.
  uint32_t first = (v->position + WINDOW_SLOTS - count) & (WINDOW_SLOTS - 1);
  // With position 100 and count 256, first is 3940, so head is 156 and the other 100 ids lie in
  // slots 0 to 99.
  uint32_t head = count < WINDOW_SLOTS - first ? count : WINDOW_SLOTS - first;
  uint64_t changes = changes_in(v->ring + first, head);
  if (head < count) changes += changes_in(v->ring, count - head) + (v->ring[WINDOW_SLOTS - 1] != v->ring[0]);
  return changes;
}

uint64_t rolling_window_diversity(RollingWindow* w) {
  if (!w) return 0;
  rolling_window_sync(w);
  RollingWindowSnapshot v;
  rolling_window_snapshot(w, &v);
  return rolling_window_count_changes(&v);
}

void rolling_window_tick(RollingWindow* w) { rolling_window_check_if_requested(w); }

void rolling_window_check_if_requested(RollingWindow* w) {
  if (!w) return;
  rolling_window_sync(w);
  if (!w->check_requested) return;
  RollingWindowSnapshot v;
  rolling_window_snapshot(w, &v);
  rolling_window_adapt_size(w, &v);
  // A request on a cold window is dropped here too, without a check having been made.
  w->check_requested = 0;
}

void rolling_window_adapt_size(RollingWindow* w, const RollingWindowSnapshot* v) {
  if (!w || !v || !v->ring || !v->warm) return;
  uint64_t diversity = rolling_window_count_changes(v);
  w->checks++;
  log_message(LOG_DEBUG, "ADAPTIVE_WINDOW[Check #%lu] total_execs=%lu window_size=%u diversity=%lu", w->checks,
              v->total, w->window_size, diversity);
  // A last diversity of 0 means there is no baseline yet; taking this branch also keeps the rate
  // below from dividing by zero.
  if (w->last_diversity == 0) {
    log_message(LOG_DEBUG, "ADAPTIVE_WINDOW[Baseline] Recording initial diversity=%lu as baseline", diversity);
  } else {
    uint64_t last = w->last_diversity;
    // A fall in diversity counts as no growth, so it leads to the shrinking branch just as a
    // standstill does.
    uint64_t delta = diversity > last ? diversity - last : 0;
    // The growth as a fraction of 65536. From 400 to 420 gives 20 * 65536 / 400 = 3276, which just
    // reaches the threshold and grows the window; from 400 to 415 gives 2457 and shrinks it.
    uint64_t rate = delta * 65536 / last;
    log_message(LOG_DEBUG, "ADAPTIVE_WINDOW[Calc] delta=%lu last=%lu growth_rate_q48=%lx threshold_q48=%lx", delta,
                last, rate, WINDOW_GROWTH_Q16);
    uint32_t size = w->window_size;
    if (rate < WINDOW_GROWTH_Q16) {
      if (size <= WINDOW_MIN_SIZE) {
        log_message(LOG_DEBUG, "ADAPTIVE_WINDOW[Floor Reached] already at minimum size %u, cannot shrink further",
                    size);
      } else {
        uint32_t next = size * 50 / 100;
        if (next < WINDOW_MIN_SIZE) next = WINDOW_MIN_SIZE;
        log_message(LOG_DEBUG, "ADAPTIVE_WINDOW[SHRINK] %u \xe2\x86\x92 %u (growth_rate=%lu < %lu threshold, diversity_delta=%lu)",
                    size, next, rate, WINDOW_GROWTH_Q16, delta);
        // Readers get the new size with the next publication; the view in v keeps the old one.
        w->window_size = next;
      }
    } else if (size >= WINDOW_SLOTS) {
      log_message(LOG_DEBUG, "ADAPTIVE_WINDOW[Ceiling Reached] already at maximum size %u, cannot grow further", size);
    } else {
      uint32_t next = size * 200 / 100;
      if (next > WINDOW_SLOTS) next = WINDOW_SLOTS;
      log_message(LOG_DEBUG, "ADAPTIVE_WINDOW[GROW] %u \xe2\x86\x92 %u (growth_rate=%lu >= %lu threshold, diversity_delta=%lu)",
                  size, next, rate, WINDOW_GROWTH_Q16, delta);
      w->window_size = next;
    }
  }
  w->last_diversity = diversity;
}

void rolling_window_request_check(RollingWindow* w) {
  if (!w) return;
  w->check_requested = 1;
  rolling_window_check_if_requested(w);
}

uint32_t rolling_window_warm(const RollingWindow* w) { return w ? w->warm : 0; }

void rolling_window_reset(RollingWindow* w) {
  if (!w) return;
  if (w->ring) rt::memset(w->ring, 0, RING_BYTES);
  // Makes both copies too old for the short copy in rolling_window_publish. Without it, a copy
  // made at total 10 would look usable after a reset and 20 new records: total and position both
  // fit, only slots 10 to 19 would be copied, and slots 0 to 9 would keep ids from before the
  // reset.
  w->resets++;
  w->position = 0;
  w->total = 0;
  w->warm = 0;
  w->dirty = 1;
}

uint32_t rolling_window_most_frequent(RollingWindow* w, uint32_t bound) {
  if (!w || !w->warm || bound == 0) return 0;
  rolling_window_sync(w);
  RollingWindowSnapshot v;
  rolling_window_snapshot(w, &v);
  if (!v.ring) return 0;
  auto* counts = static_cast<uint32_t*>(vm_obj_calloc(bound, sizeof(uint32_t)));
  if (!counts) return 0;
  for (uint32_t i = 0; i < WINDOW_SLOTS; i++)
    if (v.ring[i] < bound) counts[v.ring[i]]++;
  // The strict comparison below gives a tie to the lowest id. An answer of 0 can also mean a cold
  // window, a zero bound or a failed allocation.
  uint32_t best = 0, best_count = 0;
  for (uint32_t id = 0; id < bound; id++)
    if (counts[id] > best_count) {
      best_count = counts[id];
      best = id;
    }
  vm_obj_free(counts);
  return best;
}

uint32_t rolling_window_bigram_count(RollingWindow* w, uint32_t a, uint32_t b) {
  if (!w || !w->warm) return 0;
  rolling_window_sync(w);
  RollingWindowSnapshot v;
  rolling_window_snapshot(w, &v);
  if (!v.ring) return 0;
  uint32_t n = 0;
  for (uint32_t i = 0; i < WINDOW_SLOTS; i++)
    if (v.ring[i] == a && v.ring[(i + 1) & (WINDOW_SLOTS - 1)] == b) n++;
  return n;
}

double rolling_window_ngram_diversity(RollingWindow* w, uint32_t n) {
  if (!w || n == 0) return 0.0;
  auto* ids = static_cast<uint32_t*>(vm_obj_calloc(WINDOW_SLOTS, sizeof(uint32_t)));
  if (!ids) return 0.0;
  uint32_t count = published_in_order(w, ids);
  if (count < 2) {
    vm_obj_free(ids);
    return 0.0;
  }
  uint32_t nonzero = 0;
  for (uint32_t p = 0; p + 1 < count; p++) {
    uint32_t h = 0;
    // Takes up to n ids back from p. The test k <= p stops it at the first id: with n of 3 and p
    // of 1, only ids[1] and ids[0] go in before the follower ids[p + 1].
    for (uint32_t k = 0; k < n && k <= p; k++) h = (h * 31 + ids[p - k]) % 0x7FFFFFFFu;
    h = (h * 31 + ids[p + 1]) % 0x7FFFFFFFu;
    if (h != 0) nonzero++;
  }
  vm_obj_free(ids);
  double r = static_cast<double>(nonzero) / static_cast<double>(count - 1) * 100.0;
  return r > 100.0 ? 100.0 : r;
}

char* rolling_window_status_text(RollingWindow* w) {
  char* text = static_cast<char*>(rt::malloc(1024));
  if (!text) return nullptr;
  RollingWindowSnapshot v{};
  if (w) {
    rolling_window_sync(w);
    rolling_window_snapshot(w, &v);
  }
  rt::snprintf(text, 1024,
               "Rolling Window of Truth:\n  Total Executions: %lu\n  Window Size: %u\n  Status: %s\n  Current Position: "
               "%u/%u\n",
               v.total, WINDOW_SLOTS, v.warm ? "WARM (representative)" : "COLD (warming up)", v.position, WINDOW_SLOTS);
  return text;
}

void rolling_window_seed_hot_cache(RollingWindow* w, VM* vm) {
  if (!w || !vm || !w->warm || !vm->engine.hotwords) return;
  rolling_window_sync(w);
  RollingWindowSnapshot v;
  rolling_window_snapshot(w, &v);
  if (!v.ring) return;
  auto* counts = static_cast<uint32_t*>(vm_obj_calloc(VM_WORD_IDS, sizeof(uint32_t)));
  if (!counts) return;
  uint64_t total = 0, distinct = 0;
  for (uint32_t i = 0; i < WINDOW_SLOTS; i++)
    if (v.ring[i] < VM_WORD_IDS) {
      if (counts[v.ring[i]]++ == 0) distinct++;
      total++;
    }
  // With 4096 ids of 100 kinds the average is 40, and only words seen at least 41 times are
  // seeded. The average is never below 1, so ids that do not occur are skipped as well.
  uint64_t average = distinct ? total / distinct : 1;
  uint32_t seeded = 0;
  for (uint32_t id = 0; id < VM_WORD_IDS; id++) {
    if (counts[id] <= average) continue;
    DictEntry* e = vm_dictionary_entry_by_id(vm, static_cast<int32_t>(id));
    if (!e) continue;
    // The window count replaces the heat the entry had; it is not added to it.
    e->execution_heat = counts[id];
    hotwords_cache_promote(vm->engine.hotwords, e);
    seeded++;
  }
  vm_obj_free(counts);
  log_message(LOG_INFO, "Seeded hot-words cache with %u words from rolling window POST execution", seeded);
}

void rolling_window_seed_pipelining(RollingWindow*, VM*) {
  // The body runs only with ENGINE_PIPELINING, which this system leaves off.
}
