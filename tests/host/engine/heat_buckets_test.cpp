// Heat-sorted lookup: the percentiles, the reorganisation of the shared index
// by heat, the tuning's once-a-second limit and its choice of strategy, the
// same lookup result under both strategies over redefined names, and a
// reorganisation after another VM freed the headers the index was built from.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/heat_buckets.h"
#include "engine/rolling_window.h"
#include "fixtures/vm_session.h"
#include "forth/dictionary_index.h"

#if defined(__SANITIZE_ADDRESS__)
#define HEAT_BUCKETS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAT_BUCKETS_ASAN 1
#endif
#endif
#if defined(HEAT_BUCKETS_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using vmtest::Session;

// A settable monotonic clock behind the HAL's ticks slot.
uint64_t g_now = 0;
uint64_t fake_now() { return g_now; }

class FakeClock {
 public:
  explicit FakeClock(uint64_t start) : saved_(hal_get_ops()->ticks) {
    g_now = start;
    hal_get_ops()->ticks = fake_now;
  }
  ~FakeClock() { hal_get_ops()->ticks = saved_; }

 private:
  uint64_t (*saved_)();
};

DictEntry* make_word(VM* vm, const std::string& name) {
  DictEntry* e = vm_create_word(vm, name.data(), name.size(), nullptr);
  EXPECT_NE(e, nullptr) << name;
  return e;
}

// The VM's newest visible entry of that name, by walking its chain.
DictEntry* chain_find(VM* vm, const std::string& name) {
  for (DictEntry* e = vm->latest; e; e = e->link)
    if (e->name_len == name.size() && !(e->flags & (DICT_HIDDEN | DICT_SMUDGED)) &&
        std::memcmp(dict_entry_name(e), name.data(), name.size()) == 0)
      return e;
  return nullptr;
}

std::vector<int64_t> bucket_heats(VM* vm, char c) {
  dict_index_refresh(vm);
  DictBucket* b = dict_index_bucket_at(static_cast<uint8_t>(c));
  std::vector<int64_t> heats;
  for (uint64_t i = 0; i < b->count; i++) heats.push_back(b->items[i]->execution_heat);
  return heats;
}

TEST(HeatPercentiles, FromTheNewest1024HeatsOfTheChain) {
  struct Row {
    std::vector<int64_t> heats;  // newest first
    int64_t p25, p50, p75;
  };
  const std::vector<Row> rows = {
      {{1, 2, 3, 4}, 2, 3, 4},  // indices 1, 2, 3
      {{4, 3, 2, 1}, 2, 3, 4},
      {{}, 0, 0, 0},
      {{5}, 5, 5, 5},
      {{7, -3, 0}, -3, 0, 7},   // heats compare signed
      {{9, 9, 1, 1, 1, 1, 1, 1}, 1, 1, 9},
  };
  Session s;
  VM* vm = s.vm();
  DictEntry* saved = vm->latest;
  for (const Row& r : rows) {
    std::vector<DictEntry> chain(r.heats.size());
    for (size_t i = 0; i < chain.size(); i++) {
      chain[i].execution_heat = r.heats[i];
      chain[i].link = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
    }
    vm->latest = chain.empty() ? nullptr : &chain[0];
    vm->engine.heat_p25 = vm->engine.heat_p50 = vm->engine.heat_p75 = 99;
    dict_heat_percentiles(vm);
    EXPECT_EQ(vm->engine.heat_p25, r.p25) << r.heats.size() << " heats";
    EXPECT_EQ(vm->engine.heat_p50, r.p50) << r.heats.size() << " heats";
    EXPECT_EQ(vm->engine.heat_p75, r.p75) << r.heats.size() << " heats";
  }
  // 1500 entries: only the newest 1024 count, so the hot oldest ones do not.
  std::vector<DictEntry> chain(1500);
  for (size_t i = 0; i < chain.size(); i++) {
    chain[i].execution_heat = i < 1024 ? static_cast<int64_t>(i) : 1000000;
    chain[i].link = i + 1 < chain.size() ? &chain[i + 1] : nullptr;
  }
  vm->latest = &chain[0];
  dict_heat_percentiles(vm);
  EXPECT_EQ(vm->engine.heat_p25, 256);
  EXPECT_EQ(vm->engine.heat_p50, 512);
  EXPECT_EQ(vm->engine.heat_p75, 768);
  vm->latest = saved;
}

TEST(HeatBuckets, ReorganisationSortsHottestFirstAndKeepsEqualHeatsInOrder) {
  Session s;
  VM* vm = s.vm();
  ASSERT_TRUE(bucket_heats(vm, '`').empty()) << "no built-in word starts with a backtick";
  DictEntry* a = make_word(vm, "`A");
  DictEntry* b = make_word(vm, "`B");
  DictEntry* c = make_word(vm, "`C");
  a->execution_heat = 5;
  b->execution_heat = 9;
  c->execution_heat = 5;
  EXPECT_EQ(bucket_heats(vm, '`'), (std::vector<int64_t>{5, 9, 5})) << "oldest first after a build";
  {
    FakeClock clock(7000000000ull);
    dict_reorganize_buckets_by_heat(vm);
  }
  EXPECT_EQ(vm->engine.last_reorganisation_ns, 7000000000ull);
  DictBucket* bucket = dict_index_bucket_at('`');
  ASSERT_EQ(bucket->count, 3u);
  EXPECT_EQ(bucket->items[0], b);
  EXPECT_EQ(bucket->items[1], a) << "the two 5s keep their old order";
  EXPECT_EQ(bucket->items[2], c);
  // Every other bucket is in heat order too.
  for (uint32_t ch = 0; ch < 256; ch++) {
    DictBucket* k = dict_index_bucket_at(static_cast<uint8_t>(ch));
    for (uint64_t i = 1; i < k->count; i++)
      EXPECT_GE(k->items[i - 1]->execution_heat, k->items[i]->execution_heat) << "bucket " << ch;
  }
  // The comparators themselves.
  int64_t x = -1, y = 2;
  EXPECT_EQ(dict_cmp_heat_asc(&x, &y), -1);
  EXPECT_EQ(dict_cmp_heat_asc(&y, &x), 1);
  EXPECT_EQ(dict_cmp_heat_asc(&x, &x), 0);
  EXPECT_EQ(dict_cmp_heat_desc(&b, &a), -1);
  EXPECT_EQ(dict_cmp_heat_desc(&a, &b), 1);
  EXPECT_EQ(dict_cmp_heat_desc(&a, &c), 0);
}

// Buckets small and large (past the on-stack scratch): the order is the one
// the runtime library's stable sort gives the same bucket.
TEST(HeatBuckets, ReorganisedBucketsMatchTheStableLibrarySort) {
  for (int n : {2, 40, 256, 257, 300}) {
    Session s;
    VM* vm = s.vm();
    for (int i = 0; i < n; i++) make_word(vm, "`W" + std::to_string(i))->execution_heat = (i * 7919) % 13 - 3;
    dict_index_refresh(vm);
    DictBucket* b = dict_index_bucket_at('`');
    ASSERT_EQ(b->count, static_cast<uint64_t>(n));
    std::vector<DictEntry*> want(b->items, b->items + b->count);
    rt::qsort(want.data(), want.size(), sizeof(DictEntry*), dict_cmp_heat_desc);
    dict_reorganize_buckets_by_heat(vm);
    EXPECT_EQ(std::vector<DictEntry*>(b->items, b->items + b->count), want) << n << " entries";
    dict_reorganize_buckets_by_heat(vm);  // already sorted: unchanged
    EXPECT_EQ(std::vector<DictEntry*>(b->items, b->items + b->count), want) << n << " entries, again";
  }
}

TEST(HeatBuckets, BothStrategiesFindTheNewestDefinitionOfRedefinedNames) {
  Session s;
  VM* vm = s.vm();
  // Three generations of a new name and of a built-in name, the oldest the
  // hottest, so that after the reorganisation a bucket is scanned oldest
  // first; the newest generation of one name is hidden.
  std::vector<std::string> names = {"TWICE", "SWAP", "EMIT", "`X"};
  for (int gen = 0; gen < 3; gen++)
    for (const std::string& n : names) make_word(vm, n)->execution_heat = 1000 - 300 * gen;
  make_word(vm, "`X");
  vm_hide_latest(vm);
  dict_reorganize_buckets_by_heat(vm);
  DictBucket* t = dict_index_bucket_at('T');
  ASSERT_GT(t->count, 0u);
  EXPECT_EQ(t->items[0]->execution_heat, 1000) << "the oldest TWICE leads its bucket";

  // Every name of the chain, and the redefined ones, give the chain's answer
  // under both strategies.
  std::vector<std::string> all = names;
  for (DictEntry* e = vm->latest; e; e = e->link) all.emplace_back(dict_entry_name(e), e->name_len);
  all.push_back("NO-SUCH-WORD");
  for (uint32_t strategy : {LOOKUP_NAIVE, LOOKUP_HEAT_AWARE}) {
    vm->engine.lookup_strategy = strategy;
    for (const std::string& n : all)
      ASSERT_EQ(vm_find_word(vm, n.data(), n.size()), chain_find(vm, n)) << n << " strategy " << strategy;
  }
  for (const std::string& n : names) {
    DictEntry* e = chain_find(vm, n);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->execution_heat, 400) << n << ": the newest visible generation";
    EXPECT_EQ(dict_lookup_heat_aware(vm, n.data(), n.size()), e);
  }
  EXPECT_EQ(dict_lookup_heat_aware(nullptr, "DUP", 3), nullptr);
  EXPECT_EQ(dict_lookup_heat_aware(vm, nullptr, 3), nullptr);
  EXPECT_EQ(dict_lookup_heat_aware(vm, "DUP", 0), nullptr);
  EXPECT_EQ(dict_lookup_heat_aware(vm, "\x01zz", 3), nullptr) << "an empty bucket";
}

TEST(LookupTuning, RunsAtMostOncePerSecondFromTheHeartbeat) {
  Session s;
  VM* vm = s.vm();
  FakeClock clock(900000000ull);  // 0.9 s of uptime: too early
  vm_heartbeat_tick(vm);
  EXPECT_EQ(vm->engine.last_reorganisation_ns, 0u);
  g_now = 1000000000ull;
  vm_heartbeat_tick(vm);
  EXPECT_EQ(vm->engine.last_reorganisation_ns, 1000000000ull) << "the first heartbeat after one second";
  g_now = 1999999999ull;
  vm_heartbeat_tick(vm);
  EXPECT_EQ(vm->engine.last_reorganisation_ns, 1000000000ull) << "a second heartbeat within the second";
  g_now = 2000000000ull;
  vm_heartbeat_tick(vm);
  EXPECT_EQ(vm->engine.last_reorganisation_ns, 2000000000ull);
}

TEST(LookupTuning, WindowDiversityChoosesTheStrategy) {
  struct Row {
    uint32_t ids;       // distinct ids recorded in turn
    uint32_t records;
    uint32_t strategy;
  };
  // Changes: 0 for one id; 70 for 71 records of two alternating ids, 71 for 72.
  const Row rows[] = {{1, 500, LOOKUP_NAIVE}, {2, 71, LOOKUP_NAIVE}, {2, 72, LOOKUP_HEAT_AWARE},
                      {5, 2000, LOOKUP_HEAT_AWARE}};
  for (const Row& r : rows) {
    Session s;
    VM* vm = s.vm();
    rolling_window_reset(vm->engine.window);
    for (uint32_t i = 0; i < r.records; i++) rolling_window_record(vm->engine.window, i % r.ids);
    vm->engine.lookup_strategy = r.strategy ^ 1;
    FakeClock clock(5000000000ull);
    dict_tune_lookup_strategy(vm);
    EXPECT_EQ(vm->engine.lookup_strategy, r.strategy) << r.ids << " ids, " << r.records << " records";
    EXPECT_EQ(vm->engine.last_reorganisation_ns, 5000000000ull);
  }
}

// The index was last built for B; B then frees headers (FORGET). A's
// reorganisation must read only A's live entries and leave none of B's.
TEST(HeatBuckets, ReorganisationAfterAnotherVmsForgetHoldsOnlyLiveEntries) {
  Session a, b;
  for (int i = 0; i < 40; i++) b.run(": ZQ" + std::to_string(i) + " ;");
  std::vector<DictEntry*> doomed;
  for (int i = 0; i < 40; i++) doomed.push_back(b.find(("ZQ" + std::to_string(i)).c_str()));
  ASSERT_NE(doomed[5], nullptr);  // b's lookups leave the index built for b
  EXPECT_FALSE(b.run("FORGET ZQ0").error);
  EXPECT_EQ(b.find("ZQ5"), nullptr);

  dict_reorganize_buckets_by_heat(a.vm());
  uint64_t indexed = 0, chain = 0;
  for (DictEntry* e = a.vm()->latest; e; e = e->link) chain++;
  for (uint32_t ch = 0; ch < 256; ch++) {
    DictBucket* k = dict_index_bucket_at(static_cast<uint8_t>(ch));
    for (uint64_t i = 0; i < k->count; i++) {
      ASSERT_TRUE(vm_dictionary_contains(a.vm(), k->items[i])) << "bucket " << ch << " holds a foreign entry";
      indexed++;
    }
  }
  EXPECT_EQ(indexed, chain) << "the buckets hold exactly A's chain";
  EXPECT_NE(a.find("DUP"), nullptr);
  EXPECT_NE(b.find("DUP"), nullptr);
}

#if defined(HEAT_BUCKETS_ASAN)
// The same with the sanitizer watching: B's headers are poisoned as freed
// memory would be and the index is invalidated as a free invalidates it; a
// reorganisation that read them would stop the test with a report.
TEST(HeatBuckets, ReorganisationNeverReadsHeadersFreedSinceTheLastBuild) {
  Session a, b;
  for (int i = 0; i < 40; i++) b.run(": ZP" + std::to_string(i) + " ;");
  ASSERT_NE(b.find("ZP7"), nullptr);
  std::vector<std::pair<DictEntry*, uint64_t>> poisoned;
  for (DictEntry* e = b.vm()->latest; e; e = e->link) poisoned.emplace_back(e, dict_entry_size(e->name_len));
  for (auto& [e, n] : poisoned) ASAN_POISON_MEMORY_REGION(e, n);
  dict_index_reset();
  dict_reorganize_buckets_by_heat(a.vm());
  vm_find_word(a.vm(), "DUP", 3);
  for (auto& [e, n] : poisoned) ASAN_UNPOISON_MEMORY_REGION(e, n);
  EXPECT_NE(b.find("ZP7"), nullptr);
}
#endif

}  // namespace
