// The engine's first half: heat decay, temperature, name defaults, the
// 256-word heartbeat, the decay sweep, the tuning and metrics snapshots, the
// rolling window, transition blocks, the hot-words cache's record operations
// and the profiler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/engine_state.h"
#include "engine/heat.h"
#include "engine/profiler.h"
#include "engine/rolling_window.h"
#include "fakes/fake_mmio.h"
#include "fixtures/vm_session.h"

namespace {

using vmtest::Session;

DictEntry* make_word(Session& s, const char* name) {
  DictEntry* e = vm_create_word(s.vm(), name, std::strlen(name), nullptr);
  EXPECT_NE(e, nullptr) << name;
  return e;
}

TEST(HeatDecay, ElapsedTicksAtTheDefaultSlope) {
  Session s;
  VM* vm = s.vm();
  EXPECT_EQ(vm_decay_slope(vm), 21845u);
  vm->engine.l8_config->flag[2] = 1;  // decay on
  DictEntry* e = make_word(s, "DW");
  struct Row {
    uint64_t elapsed;
    int64_t loss;
  };
  const Row rows[] = {{1, 0}, {2, 0}, {3, 0}, {4, 1}, {5, 1}, {6, 1}, {7, 2}, {100, 33}, {1000, 333}};
  for (const Row& r : rows) {
    e->execution_heat = 1000;
    heat_decay(e, r.elapsed, vm);
    EXPECT_EQ(e->execution_heat, 1000 - r.loss) << "elapsed " << r.elapsed;
  }
  // Decay larger than the heat leaves exactly 0; a huge elapsed too.
  e->execution_heat = 5;
  heat_decay(e, 1000, vm);
  EXPECT_EQ(e->execution_heat, 0);
  e->execution_heat = 5;
  heat_decay(e, ~0ull, vm);
  EXPECT_GE(e->execution_heat, 0);
}

TEST(HeatDecay, FrozenAndLearnerOffKeepHeatAVmWithoutConfigDecays) {
  Session s;
  VM* vm = s.vm();
  DictEntry* e = make_word(s, "DF");
  vm->engine.l8_config->flag[2] = 0;  // as a fresh VM has it
  e->execution_heat = 100;
  heat_decay(e, 1000, vm);
  EXPECT_EQ(e->execution_heat, 100) << "L3 off";
  vm->engine.l8_config->flag[2] = 1;
  e->flags |= DICT_HEAT_FROZEN;
  heat_decay(e, 1000, vm);
  EXPECT_EQ(e->execution_heat, 100) << "frozen";
  e->flags &= ~static_cast<uint64_t>(DICT_HEAT_FROZEN);
  L8Config* cfg = vm->engine.l8_config;
  vm->engine.l8_config = nullptr;
  heat_decay(e, 1000, vm);
  EXPECT_EQ(e->execution_heat, 0) << "no config";
  vm->engine.l8_config = cfg;
}

TEST(HeatTemperature, EmaSaturatesWithoutWrapping) {
  DictEntry e{};
  const uint16_t climb[] = {64, 176, 324, 499};
  for (int64_t h = 1; h <= 4; h++) {
    heat_update_temperature(&e, h, 5000 + static_cast<uint64_t>(h));
    EXPECT_EQ(e.temperature_q8, climb[h - 1]) << "heat " << h;
  }
  EXPECT_EQ(e.last_exec_ns, 5004u);
  EXPECT_EQ(e.last_touch_ns, 5004u);
  struct Row {
    int64_t heat;
    uint16_t old, want;
  };
  const Row rows[] = {{256, 0xFFFF, 0xFFFF}, {256, 0, 0x3FFF},         {1ll << 24, 0xFFFF, 0xFFFF},
                      {1ll << 40, 0, 0x3FFF}, {INT64_MAX, 0xFFFF, 0xFFFF}, {0, 0x1234, 0},
                      {-5, 0x1234, 0},        {255, 0, 255 * 256 / 4}};
  for (const Row& r : rows) EXPECT_EQ(heat_temperature_ema(r.heat, r.old), r.want) << "heat " << r.heat;
}

TEST(HeatFields, NameDefaultsLatencyAndStateBits) {
  Session s;
  DictEntry* emit = make_word(s, "EMIT");
  EXPECT_EQ(emit->temperature_q8, 384);
  EXPECT_EQ(emit->avg_latency_ns, 800u);
  EXPECT_EQ(emit->class_value, 2);
  DictEntry* lower = make_word(s, "emit");
  EXPECT_EQ(lower->temperature_q8, 0);
  EXPECT_EQ(lower->avg_latency_ns, 0u);
  DictEntry* longer = make_word(s, "EMITS");
  EXPECT_EQ(longer->temperature_q8, 0);
  DictEntry* save = make_word(s, "SAVE-SYSTEM");
  EXPECT_EQ(save->class_byte, 128);
  EXPECT_EQ(save->class_value, 8);
  EXPECT_EQ(save->avg_latency_ns, 2000u);

  heat_update_latency(lower, 1000);
  EXPECT_EQ(lower->avg_latency_ns, 1000u);
  heat_update_latency(lower, 2000);
  EXPECT_EQ(lower->avg_latency_ns, 1250u);
  heat_update_latency(lower, 1ull << 40);
  EXPECT_EQ(lower->avg_latency_ns, static_cast<uint32_t>((3ull * 1250 + 0xFFFFFFFFull) / 4));

  lower->flags = DICT_IMMEDIATE | DICT_HEAT_PINNED | DICT_HIDDEN | DICT_COLON | DICT_HEAT_FROZEN;
  EXPECT_EQ(heat_state_bits(lower), 0x0F);
  lower->flags = DICT_COLON;
  heat_refresh_state_bits(lower);
  EXPECT_EQ(lower->state_byte, 0x08);
  // ; sets the mass to header plus body, IMMEDIATE refreshes the bits.
  s.run(": MASSY 1 2 3 ; IMMEDIATE");
  DictEntry* m = s.find("MASSY");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->mass_bytes, dict_entry_size(5) + 8 * 7) << "3 literals of 2 cells and EXIT";
  EXPECT_EQ(m->state_byte, 0x09);
}

TEST(HeatStep, AFreshWordRunOnceInEitherLoop) {
  for (int checked = 0; checked < 2; checked++) {
    Session s;
    s.vm()->checked_loop = static_cast<uint8_t>(checked);
    s.run(": W1 1 DROP ; : T1 W1 ;");
    DictEntry* w = s.find("W1");
    w->execution_heat = 0;  // compiling T1 heated it once
    w->temperature_q8 = 0;
    s.vm()->engine.heat_clock = 7;
    s.run("T1");
    EXPECT_EQ(w->execution_heat, 1) << checked;
    EXPECT_EQ(w->temperature_q8, 64) << checked;
    EXPECT_EQ(w->heat_clock_stamp, 7u) << checked;
    EXPECT_NE(w->last_exec_ns, 0u) << checked;
    EXPECT_EQ(w->last_exec_ns, w->last_touch_ns) << checked;
    // The outer interpreter heats what it compiles too.
    s.run(": T2 W1 W1 ;");
    EXPECT_EQ(w->execution_heat, 3) << checked;
  }
}

TEST(HeatStep, The256thCountedTokenRunsExactlyOneHeartbeat) {
  Session s;
  VM* vm = s.vm();
  vm->engine.words_since_tick = 0;
  uint64_t clock = vm->engine.heat_clock;
  std::string ones;
  for (int i = 0; i < 255; i++) ones += "1 ";
  s.run(ones);
  EXPECT_EQ(vm->engine.heat_clock, clock);
  EXPECT_EQ(vm->engine.words_since_tick, 255u);
  s.run("1");
  EXPECT_EQ(vm->engine.heat_clock, clock + 1);
  EXPECT_EQ(vm->engine.words_since_tick, 0u);
  // Inside bodies, in both loops: 256 executed words give one tick more.
  for (int checked = 0; checked < 2; checked++) {
    vm->checked_loop = static_cast<uint8_t>(checked);
    s.clear_stacks();
    s.run(": B 1 DROP ;");  // 4 tokens
    vm->engine.words_since_tick = 0;
    uint64_t c0 = vm->engine.heat_clock;
    s.run("B");  // 1 token + LIT DROP EXIT + B itself in the body's count
    uint64_t since = vm->engine.words_since_tick;
    EXPECT_EQ(vm->engine.heat_clock, c0);
    vm->engine.words_since_tick = static_cast<uint32_t>(256 - since);
    s.run("B");
    EXPECT_EQ(vm->engine.heat_clock, c0 + 1) << checked;
  }
}

TEST(HeatClock, WaitTicksTheClockAndTheSweepWalks64ThenTheRest) {
  Session s;
  VM* vm = s.vm();
  VmEngineState& es = vm->engine;
  EXPECT_EQ(es.engine_on, 1u);
  EXPECT_EQ(es.decay_cursor, -1);
  EXPECT_EQ(es.snapshot_index, 1u) << "initialisation publishes into buffer 1";
  // A dictionary of 100 entries: LATEST at word id 99 (ids follow creation).
  DictEntry* saved = vm->latest;
  vm->latest = vm_dictionary_entry_by_id(vm, 99);
  ASSERT_NE(vm->latest, nullptr);
  es.heat_clock = 50;
  heat_decay_sweep(vm, 777);
  EXPECT_EQ(es.decay_cursor, 35);
  EXPECT_EQ(vm_dictionary_entry_by_id(vm, 36)->heat_clock_stamp, 50u);
  EXPECT_EQ(vm_dictionary_entry_by_id(vm, 36)->last_touch_ns, 777u);
  EXPECT_NE(vm_dictionary_entry_by_id(vm, 35)->heat_clock_stamp, 50u);
  heat_decay_sweep(vm, 778);
  EXPECT_EQ(es.decay_cursor, -1);
  EXPECT_EQ(vm_dictionary_entry_by_id(vm, 0)->heat_clock_stamp, 50u);
  EXPECT_EQ(vm_dictionary_entry_by_id(vm, 0)->last_exec_ns, 0u) << "the sweep leaves last-active alone";
  vm->latest = saved;

  // Each heartbeat flips the tuning snapshot and ticks the clock once.
  uint64_t c = es.heat_clock;
  vm_heartbeat_tick(vm);
  EXPECT_EQ(es.snapshot_index, 0u);
  EXPECT_EQ(es.snapshots[0].heat_clock, c + 1);
  vm_heartbeat_tick(vm);
  EXPECT_EQ(es.snapshot_index, 1u);
  // WAIT ticks the clock only; 0 and negative counts do nothing.
  s.clear_stacks();
  vmtest::Result r = s.run("HEARTBEAT-TICKS@ 3 WAIT HEARTBEAT-TICKS@ SWAP - 0 WAIT -4 WAIT");
  ASSERT_EQ(r.stack.size(), 1u);
  EXPECT_TRUE(r.stack[0] == 3 || r.stack[0] == 4) << r.stack[0];  // 4 when a heartbeat falls in between
  EXPECT_EQ(es.snapshot_index, 1u) << "WAIT runs no heartbeat chain";
  // The engine off stops the clock.
  es.engine_on = 0;
  c = es.heat_clock;
  vm_tick(vm);
  vm_heartbeat_tick(vm);
  EXPECT_EQ(es.heat_clock, c);
  es.engine_on = 1;
}

// The sweep decays each entry it walks exactly as heat_decay would: a table
// of heats, elapsed ticks and flags, at two slopes, with decay on and off.
TEST(HeatClock, TheSweepDecaysAsHeatDecayDoes) {
  struct Row {
    int64_t heat;
    uint64_t elapsed;
    uint64_t flags;
  };
  const Row rows[] = {{100, 0, 0},   {100, 3, 0},         {100, 4, 0},        {100, 1000, 0},
                      {5, 1000, 0},  {100, 1000, DICT_HEAT_FROZEN}, {-5, 4, 0}, {-5, 3, 0},
                      {0, 50, 0},    {INT64_MAX, 1ull << 40, 0},    {7, 1ull << 62, 0}, {1000, ~0ull, 0}};
  constexpr uint32_t n = sizeof rows / sizeof rows[0];
  for (uint64_t slope : {uint64_t{21845}, uint64_t{5 * 65536}}) {
    for (uint8_t on : {uint8_t{0}, uint8_t{1}}) {
      Session s;
      VM* vm = s.vm();
      vm->engine.decay_slope = slope;
      vm->engine.l8_config->flag[2] = on;
      vm->engine.heat_clock = 1ull << 63;
      DictEntry* saved = vm->latest;
      vm->latest = vm_dictionary_entry_by_id(vm, n - 1);  // ids 0 .. n-1, the newest first
      ASSERT_NE(vm->latest, nullptr);
      vm->engine.decay_cursor = -1;
      std::vector<int64_t> expected;
      for (uint32_t i = 0; i < n; i++) {
        DictEntry* e = vm_dictionary_entry_by_id(vm, static_cast<int32_t>(i));
        e->execution_heat = rows[i].heat;
        e->flags = (e->flags & ~static_cast<uint64_t>(DICT_HEAT_FROZEN)) | rows[i].flags;
        e->heat_clock_stamp = vm->engine.heat_clock - rows[i].elapsed;
        DictEntry copy = *e;
        heat_decay(&copy, rows[i].elapsed, vm);
        expected.push_back(copy.execution_heat);
      }
      heat_decay_sweep(vm, 4242);
      for (uint32_t i = 0; i < n; i++) {
        DictEntry* e = vm_dictionary_entry_by_id(vm, static_cast<int32_t>(i));
        EXPECT_EQ(e->execution_heat, expected[i]) << "row " << i << " slope " << slope << " on " << int{on};
        EXPECT_EQ(e->heat_clock_stamp, vm->engine.heat_clock);
        EXPECT_EQ(e->last_touch_ns, 4242u);
      }
      if (on) {
        EXPECT_EQ(expected[2], slope == 21845 ? 99 : 80);
        EXPECT_EQ(expected[4], 0);
        EXPECT_EQ(expected[5], 100);
        EXPECT_EQ(expected[6], 0);
      }
      vm->latest = saved;
    }
  }
}

TEST(HeatClock, MetricsDeltasIntervalAndJitter) {
  Session s;
  VM* vm = s.vm();
  VmEngineState& es = vm->engine;
  vm_metrics_reset_previous();
  VmMetricsSnapshot m{};
  es.heat_clock = 10;
  es.words_executed = 100;
  vm_metrics_snapshot(vm, &m);
  vm_metrics_snapshot(vm, &m);
  EXPECT_EQ(m.interval_ns, 0u);
  EXPECT_EQ(m.jitter, 0.0);
  EXPECT_EQ(m.words_executed, 0u);
  es.heat_clock = 13;
  es.words_executed = 130;
  vm_metrics_snapshot(vm, &m);
  EXPECT_EQ(m.tick, 13u);
  EXPECT_EQ(m.elapsed_ns, 130000u);
  EXPECT_EQ(m.interval_ns, 30000u);
  EXPECT_EQ(m.jitter, 20000.0);
  EXPECT_EQ(m.words_executed, 30u);
  es.words_executed = 5;  // a counter smaller than before gives itself
  vm_metrics_snapshot(vm, &m);
  EXPECT_EQ(m.words_executed, 5u);
  EXPECT_EQ(m.window_width, 4096u);
  // Hot words (heat 10 or more) and the mean of the positive heats.
  for (DictEntry* e = vm->latest; e; e = e->link) e->execution_heat = 0;
  vm->latest->execution_heat = 10;
  vm->latest->link->execution_heat = 20;
  vm_metrics_snapshot(vm, &m);
  EXPECT_EQ(m.hot_words, 2u);
  EXPECT_DOUBLE_EQ(m.mean_heat, 15.0 / 65536.0);
  // A heartbeat without telemetry still moves the deltas' previous values on.
  es.words_executed = 50;
  vm_heartbeat_tick(vm);
  vm_metrics_snapshot(vm, &m);
  EXPECT_EQ(m.interval_ns, 0u);
  EXPECT_EQ(m.words_executed, 0u);
  fake::uart_clear();
  vm_metrics_print_csv(nullptr, &m);
  EXPECT_NE(fake::uart_output().find("14,140000,0,0,0,0,2,0.000229,4096,"), std::string::npos)
      << fake::uart_output();
}

// ---- Rolling window -------------------------------------------------------------
struct Window {
  RollingWindow w{};
  Window() {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    EXPECT_EQ(rolling_window_init_record(&w), 0);
  }
  ~Window() { rolling_window_free_record(&w); }
  void record(uint32_t n, uint32_t (*id)(uint32_t)) {
    for (uint32_t i = 0; i < n; i++) rolling_window_record(&w, id(i));
  }
};

TEST(RollingWindowTest, PublicationFlipsAndASyncWithoutRecordsPublishesNothing) {
  Window win;
  EXPECT_EQ(win.w.active, 1);
  EXPECT_EQ(win.w.dirty, 0);
  rolling_window_sync(&win.w);
  EXPECT_EQ(win.w.active, 1);
  rolling_window_record(&win.w, 7);
  EXPECT_EQ(win.w.dirty, 1);
  rolling_window_sync(&win.w);
  EXPECT_EQ(win.w.active, 0);
  EXPECT_EQ(win.w.dirty, 0);
  RollingWindowSnapshot v;
  rolling_window_snapshot(&win.w, &v);
  EXPECT_EQ(v.total, 1u);
  EXPECT_EQ(v.ring[0], 7u);
  RollingWindow none{};
  EXPECT_EQ(rolling_window_record(&none, 1), -1);
  EXPECT_EQ(rolling_window_record(nullptr, 1), -1);
}

// A publication copies only the slots recorded since its buffer's last copy:
// after every sync the published copy must equal the ring, over runs of
// records that wrap the ring, outrun it between two copies, and a reset.
TEST(RollingWindowTest, EveryPublicationEqualsTheRing) {
  Window win;
  const uint32_t runs[] = {1, 0, 7, 300, 4000, 4095, 4096, 5000, 3, 9000, 2, 1, 4090, 17};
  uint32_t id = 11;
  for (int round = 0; round < 2; round++) {
    for (uint32_t n : runs) {
      for (uint32_t i = 0; i < n; i++) rolling_window_record(&win.w, id = id * 7 + 3);
      rolling_window_sync(&win.w);
      RollingWindowSnapshot v;
      rolling_window_snapshot(&win.w, &v);
      ASSERT_EQ(std::memcmp(v.ring, win.w.ring, WINDOW_SLOTS * sizeof(uint32_t)), 0) << round << " " << n;
      EXPECT_EQ(v.total, win.w.total);
      EXPECT_EQ(v.position, win.w.position);
    }
    rolling_window_reset(&win.w);
  }
}

// The diversity count walks the ring in its one or two runs: the same count
// as slot by slot around the ring, for windows that wrap, end at the ring's
// end, and span all of it.
TEST(RollingWindowTest, ChangesCountedAcrossTheRingsEnd) {
  std::vector<uint32_t> ring(WINDOW_SLOTS);
  uint64_t x = 99;
  for (uint32_t& id : ring) id = static_cast<uint32_t>((x = x * 6364136223846793005ull + 1) >> 62);
  const uint32_t positions[] = {0, 1, 255, 256, 3000, 4095};
  const uint32_t sizes[] = {256, 512, 1024, 4000, 4096};
  for (uint32_t pos : positions)
    for (uint32_t size : sizes)
      for (uint32_t warm : {0u, 1u}) {
        RollingWindowSnapshot v{ring.data(), pos, 10000, size, warm};
        uint32_t count = warm ? size : WINDOW_SLOTS;
        uint64_t want = 0;
        uint32_t first = pos + WINDOW_SLOTS - count;
        for (uint32_t i = 1; i < count; i++)
          want += ring[(first + i) & (WINDOW_SLOTS - 1)] != ring[(first + i - 1) & (WINDOW_SLOTS - 1)];
        EXPECT_EQ(rolling_window_count_changes(&v), want) << pos << " " << size << " " << warm;
      }
}

TEST(RollingWindowTest, WarmUpFirstCheckIsTheBaseline) {
  Window win;
  // One id forever (0, like the zeroed slots a cold window still holds).
  win.record(1023, [](uint32_t) { return 0u; });
  EXPECT_EQ(win.w.warm, 0u);
  rolling_window_record(&win.w, 0);
  EXPECT_EQ(win.w.warm, 1u);
  // The 1024th record counts as the first since warm: the 512th is record 1535.
  win.record(510, [](uint32_t) { return 0u; });
  EXPECT_EQ(win.w.check_requested, 0u);
  rolling_window_record(&win.w, 0);
  EXPECT_EQ(win.w.check_requested, 1u);
  rolling_window_tick(&win.w);
  EXPECT_EQ(win.w.check_requested, 0u);
  EXPECT_EQ(win.w.checks, 1u);
  EXPECT_EQ(win.w.last_diversity, 0u) << "one id forever: diversity 0";
  // Its checks keep a 0 baseline and never resize.
  for (int i = 0; i < 5; i++) {
    win.record(512, [](uint32_t) { return 0u; });
    rolling_window_tick(&win.w);
  }
  EXPECT_EQ(win.w.checks, 6u);
  EXPECT_EQ(win.w.window_size, 4096u);
}

TEST(RollingWindowTest, AlternatingIdsShrinkToTheFloor) {
  Window win;
  klog_set_level(LOG_DEBUG);
  fake::uart_clear();
  win.record(4096, [](uint32_t i) { return i & 1; });
  rolling_window_tick(&win.w);  // baseline
  EXPECT_EQ(win.w.last_diversity, 4095u);
  std::vector<uint32_t> sizes;
  for (int i = 0; i < 5; i++) {
    win.record(512, [](uint32_t k) { return k & 1; });
    rolling_window_tick(&win.w);
    sizes.push_back(win.w.window_size);
  }
  klog_set_level(LOG_WARN);
  EXPECT_EQ(sizes, (std::vector<uint32_t>{2048, 1024, 512, 256, 256}));
  EXPECT_EQ(rolling_window_diversity(&win.w), 255u);
  std::string out = fake::uart_output();
  EXPECT_NE(out.find("ADAPTIVE_WINDOW[Floor Reached]"), std::string::npos) << out;
  EXPECT_NE(out.find("ADAPTIVE_WINDOW[Baseline]"), std::string::npos);
}

TEST(RollingWindowTest, RisingDiversityGrowsTheWindowBack) {
  Window win;
  win.record(4096, [](uint32_t) { return 1u; });
  win.w.window_size = 256;
  win.w.last_diversity = 10;
  win.record(512, [](uint32_t i) { return i % 3; });
  rolling_window_tick(&win.w);
  EXPECT_EQ(win.w.window_size, 512u);
}

TEST(RollingWindowTest, CopiesInRecordingOrder) {
  Window win;
  win.record(10, [](uint32_t i) { return 100 + i; });
  std::vector<uint32_t> dest(4096, 0xDEAD);
  EXPECT_EQ(rolling_window_copy_last(&win.w, 32, dest.data()), 10u);
  EXPECT_EQ(dest[0], 100u);
  EXPECT_EQ(dest[9], 109u);
  EXPECT_EQ(rolling_window_copy_chronological(&win.w, dest.data(), 4096), 10u);
  EXPECT_EQ(dest[9], 109u);
  // After wrap-around the oldest copied id is the one at the position.
  win.record(5000, [](uint32_t i) { return i; });  // total 5010, position 914
  EXPECT_EQ(rolling_window_copy_chronological(&win.w, dest.data(), 4096), 4096u);
  EXPECT_EQ(dest[0], 5000u - 4096u);
  EXPECT_EQ(dest[4095], 4999u);
  // A small destination is never written past.
  std::vector<uint32_t> small(17, 0xBEEF);
  EXPECT_EQ(rolling_window_copy_chronological(&win.w, small.data(), 16), 16u);
  EXPECT_EQ(small[16], 0xBEEFu);
  EXPECT_EQ(rolling_window_copy_last(&win.w, 3, dest.data()), 3u);
  EXPECT_EQ(dest[2], 4999u);
  EXPECT_EQ(rolling_window_copy_chronological(nullptr, dest.data(), 4096), 0u);
}

// The fast loop stores ids itself and settles the counts in one go: from
// any state, rolling_window_account of n records leaves total, warm-up, the
// check's count and request and dirty as n records do, across the warm-up
// point and the check boundaries.
TEST(RollingWindowTest, AccountingInOneGoMatchesRecordByRecord) {
  struct Row {
    uint64_t total;
    uint32_t warm, since;
    uint64_t n;
  };
  const Row rows[] = {{0, 0, 0, 1},      {0, 0, 0, 256},     {1000, 0, 0, 23},   {1000, 0, 0, 24},
                      {1000, 0, 0, 25},  {1023, 0, 0, 1},    {1023, 0, 0, 513},  {1023, 0, 0, 514},
                      {5000, 0, 0, 3},   {2000, 1, 0, 511},  {2000, 1, 0, 512},  {2000, 1, 510, 1},
                      {2000, 1, 510, 2}, {2000, 1, 511, 1},  {2000, 1, 511, 513}, {2000, 1, 700, 1},
                      {2000, 1, 700, 4}, {2000, 1, 3, 4095}, {0, 0, 0, 4095},    {900, 0, 0, 3000}};
  for (const Row& r : rows) {
    RollingWindow a{}, b{};
    uint32_t ring[WINDOW_SLOTS] = {};
    a.ring = b.ring = ring;
    a.total = b.total = r.total;
    a.warm = b.warm = r.warm;
    a.since_check = b.since_check = r.since;
    for (uint64_t i = 0; i < r.n; i++) rolling_window_record(&a, 5);
    rolling_window_account(&b, r.n);
    std::string at = std::to_string(r.total) + "/" + std::to_string(r.warm) + "/" + std::to_string(r.since) + "/" +
                     std::to_string(r.n);
    EXPECT_EQ(b.total, a.total) << at;
    EXPECT_EQ(b.warm, a.warm) << at;
    EXPECT_EQ(b.since_check, a.since_check) << at;
    EXPECT_EQ(b.check_requested, a.check_requested) << at;
    EXPECT_EQ(b.dirty, a.dirty) << at;
  }
}

TEST(RollingWindowTest, TheInterpreterRecordsOnlyWithL2) {
  Session s;
  VM* vm = s.vm();
  s.run(": RW 1 DROP ;");
  uint64_t before = vm->engine.window->total;
  s.run("RW");
  EXPECT_EQ(vm->engine.window->total, before) << "a fresh VM has L2 off";
  vm->engine.l8_config->flag[1] = 1;
  s.run("RW");
  EXPECT_EQ(vm->engine.window->total, before + 3) << "LIT, DROP and EXIT";
}

// ---- Transitions, the hot-words cache, the profiler --------------------------------
TEST(Transitions, PredictionThresholdsAndTies) {
  vmtest::ensure_kernel_heap();
  TransitionMetrics tm;
  ASSERT_EQ(transition_metrics_init(&tm), 0);
  EXPECT_EQ(tm.total, 0u);
  EXPECT_EQ(tm.best_probability, 0);
  EXPECT_EQ(tm.context_capacity, 8u);
  for (int i = 0; i < 9; i++) transition_record(&tm, 7, TRANSITION_IDS);
  EXPECT_EQ(transition_probability(&tm, 7), 0x10000);
  EXPECT_EQ(transition_should_prefetch(&tm, 7), 0);
  transition_record(&tm, 7, TRANSITION_IDS);
  EXPECT_EQ(transition_should_prefetch(&tm, 7), 1);
  for (int i = 0; i < 10; i++) transition_record(&tm, 3, TRANSITION_IDS);
  EXPECT_EQ(transition_probability(&tm, 3), 0x8000);
  EXPECT_EQ(transition_should_prefetch(&tm, 3), 1);
  transition_best_successor(&tm, TRANSITION_IDS);
  EXPECT_EQ(tm.best_successor, 3u) << "a tie goes to the lower id";
  EXPECT_EQ(transition_record(&tm, TRANSITION_IDS, TRANSITION_IDS), -1);
  EXPECT_EQ(transition_context_grow(3), 3u);
  EXPECT_EQ(transition_context_grow(16), 1u);
  EXPECT_EQ(transition_context_grow(4), 8u);
  tm.context[3] = 9;
  transition_metrics_reset(&tm);
  EXPECT_EQ(tm.counts, nullptr);
  EXPECT_EQ(tm.total, 0u);
  ASSERT_NE(tm.context, nullptr);
  EXPECT_EQ(tm.context_capacity, 8u);
  EXPECT_EQ(tm.context[3], 0u);
  transition_metrics_free(&tm);
  EXPECT_EQ(tm.context, nullptr);
}

TEST(HotWords, PromoteEvictAndRemove) {
  HotWordsCache c;
  hotwords_cache_init(&c);
  EXPECT_EQ(c.stats.hit_min, INT64_MAX);
  std::vector<DictEntry> e(33);
  for (int i = 0; i < 6; i++) hotwords_cache_promote(&c, &e[i]);
  hotwords_cache_promote(&c, &e[5]);  // cached, cache not full: nothing
  EXPECT_EQ(c.used, 6u);
  for (int i = 6; i < 32; i++) hotwords_cache_promote(&c, &e[i]);
  EXPECT_EQ(c.stats.promotions, 32u);
  EXPECT_EQ(c.stats.evictions, 0u);
  hotwords_cache_promote(&c, &e[32]);
  EXPECT_EQ(c.entries[0], &e[32]);
  EXPECT_EQ(c.stats.evictions, 1u);
  EXPECT_EQ(c.replace, 1u);
  HotWordsCache d;
  hotwords_cache_init(&d);
  for (int i = 0; i < 5; i++) hotwords_cache_promote(&d, &e[i]);
  hotwords_cache_remove_at(&d, 3);
  EXPECT_EQ(d.used, 4u);
  EXPECT_EQ(d.entries[3], &e[4]);
  EXPECT_EQ(d.entries[4], nullptr);
  e[1].execution_heat = 5;
  e[2].execution_heat = 9;
  DictEntry* list[] = {&e[0], &e[1], &e[2]};
  hotwords_sort_by_heat(list, 3);
  EXPECT_EQ(list[0], &e[2]);
  EXPECT_EQ(list[1], &e[1]);
  c.stats.cache_hits = 4;
  hotwords_stats_reset(&c.stats);
  EXPECT_EQ(c.stats.cache_hits, 0u);
  EXPECT_EQ(c.stats.bucket_max, INT64_MIN);
}

TEST(Profiler, DisabledChangesNothingAndSaysSo) {
  Session s;
  DictEntry* w = make_word(s, "PW");
  profiler_word_count(w);
  profiler_word_enter(w);
  profiler_word_exit(w);
  EXPECT_EQ(profiler_tracked(), 0u);
  fake::uart_clear();
  profiler_report();
  EXPECT_EQ(vmtest::normalise(fake::uart_output()), "Profiler not enabled\n");
  // Level 1 counts calls; level 2 counts only at exit and times the word.
  ASSERT_EQ(profiler_init(1), 0);
  profiler_word_count(w);
  EXPECT_EQ(profiler_stats_for(w)->calls, 1u);
  profiler_set_level(2);
  profiler_word_count(w);
  EXPECT_EQ(profiler_stats_for(w)->calls, 1u);
  profiler_word_enter(w);
  profiler_word_exit(w);
  EXPECT_EQ(profiler_stats_for(w)->calls, 2u);
  EXPECT_NE(profiler_stats_for(w)->min_ns, ~0ull);
  profiler_shutdown();
  EXPECT_FALSE(profiler_active());
}

}  // namespace
