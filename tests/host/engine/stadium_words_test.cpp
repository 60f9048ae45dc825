// Stadium word patrons: admission on a word's first run, the per-touch draw
// down to the reservoir floor, decay per clock tick, stale patrons found after
// pressure eviction, FORGET, the v4 batch shares and the report.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "fixtures/stadium_fixture.h"
#include "fixtures/vm_session.h"
#include "engine/stadium_word_view.h"

namespace {

using namespace stadiumtest;

constexpr VmId A{0, 1};

int64_t cell_of(uint32_t word) { return stadium_word_cell(0, word); }
uint64_t heat_of(uint32_t word) { return stadium_cells()[cell_of(word)].heat; }
uint64_t promotions(VmId id) {
  uint64_t p = 0;
  stadium_word_counters(id, &p, nullptr);
  return p;
}
uint64_t evictions(VmId id) {
  uint64_t e = 0;
  stadium_word_counters(id, nullptr, &e);
  return e;
}

TEST(StadiumWords, TouchesDrawUntilTheReservoirFloor) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(64 * 6400));
    ASSERT_TRUE(stadium_words_active());
    stadium_word_touch(HERA, 7, 0);
    ASSERT_GE(cell_of(7), 1);
    EXPECT_EQ(stadium_cells()[cell_of(7)].payload, 7u);
    EXPECT_EQ(stadium_cells()[cell_of(7)].behaviour, STADIUM_COOL);
    EXPECT_EQ(heat_of(7), 2048u);
    EXPECT_EQ(stadium_reservoir(HERA), 63488u);
    EXPECT_EQ(promotions(HERA), 1u);
    stadium_word_touch(HERA, 7, 0);
    EXPECT_EQ(heat_of(7), 4096u);
    EXPECT_EQ(stadium_reservoir(HERA), 61440u);
    for (int i = 0; i < 20; i++) stadium_word_touch(HERA, 7, 0);
    EXPECT_EQ(stadium_reservoir(HERA), STADIUM_WORD_RESERVOIR_FLOOR);
    EXPECT_EQ(heat_of(7), Q48_ONE - STADIUM_WORD_RESERVOIR_FLOOR);
    EXPECT_EQ(stadium_word_heat_sum(HERA), 43691u);
    EXPECT_EQ(promotions(HERA), 1u);
    EXPECT_EQ(stadium_conserved(HERA), 1);

    // At the floor a new word still gets a free cell, with heat 0.
    stadium_word_touch(HERA, 8, 0);
    EXPECT_EQ(heat_of(8), 0u);
    EXPECT_EQ(promotions(HERA), 2u);

    for (uint32_t bad : {1024u, 0xFFFFFFFFu, 5000u}) stadium_word_touch(HERA, bad, 0);
    stadium_word_touch(A, 9, 0);  // no slot
    EXPECT_EQ(promotions(HERA), 2u);
    EXPECT_EQ(quota(HERA).free_count, 61u);
  });
}

// What a touch reports having changed, which the fast inner loop relies on
// to keep its no-op marks: NOOP changes nothing (not even the epoch); SETTLED
// only moved the word's own patron and left the reservoir at the floor.
TEST(StadiumWords, TheTouchStepSaysWhatItChanged) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(64 * 6400));
    EXPECT_EQ(stadium_word_touch_step(HERA, 7, 0), STADIUM_TOUCH_CHANGED);  // admitted
    EXPECT_EQ(stadium_word_touch_step(HERA, 7, 0), STADIUM_TOUCH_CHANGED);  // drew, still above the floor
    StadiumTouch t = STADIUM_TOUCH_CHANGED;
    int touches = 0;
    while (t == STADIUM_TOUCH_CHANGED && touches++ < 40) t = stadium_word_touch_step(HERA, 7, 0);
    EXPECT_EQ(t, STADIUM_TOUCH_SETTLED);
    EXPECT_EQ(stadium_reservoir(HERA), STADIUM_WORD_RESERVOIR_FLOOR);
    uint64_t epoch = stadium_epoch;
    EXPECT_EQ(stadium_word_touch_step(HERA, 7, 0), STADIUM_TOUCH_NOOP);
    EXPECT_EQ(stadium_epoch, epoch);
    for (uint32_t bad : {1024u, 0xFFFFFFFFu}) EXPECT_EQ(stadium_word_touch_step(HERA, bad, 0), STADIUM_TOUCH_NOOP);
    EXPECT_EQ(stadium_word_touch_step(A, 7, 0), STADIUM_TOUCH_NOOP);  // no slot
    EXPECT_EQ(stadium_epoch, epoch);

    // A tick on 43691 returns 14563 to the reservoir, more than one draw takes back.
    EXPECT_EQ(stadium_word_touch_step(HERA, 7, 1), STADIUM_TOUCH_CHANGED);
    EXPECT_GT(stadium_reservoir(HERA), STADIUM_WORD_RESERVOIR_FLOOR);

    // Word 7 at 3000 and word 8 holding the rest above the floor: a tick on
    // 3000 returns 999, which the same touch draws back.
    ASSERT_EQ(stadium_cell_set_heat(HERA, cell_of(7), 3000), 0);
    EXPECT_EQ(stadium_word_touch_step(HERA, 8, 1), STADIUM_TOUCH_CHANGED);
    for (int i = 0; i < 40 && stadium_reservoir(HERA) > STADIUM_WORD_RESERVOIR_FLOOR; i++)
      stadium_word_touch_step(HERA, 8, 1);
    ASSERT_EQ(stadium_reservoir(HERA), STADIUM_WORD_RESERVOIR_FLOOR);
    EXPECT_EQ(stadium_word_touch_step(HERA, 7, 2), STADIUM_TOUCH_SETTLED);
    EXPECT_EQ(heat_of(7), 3000u);
    EXPECT_EQ(stadium_word_touch_step(HERA, 7, 2), STADIUM_TOUCH_NOOP);
    EXPECT_EQ(stadium_word_touch_step(HERA, 8, 2), STADIUM_TOUCH_CHANGED);  // 40691 returns 13563

    // A patron of heat 0 at the floor: a tick only moves its row clock.
    for (int i = 0; i < 40 && stadium_reservoir(HERA) > STADIUM_WORD_RESERVOIR_FLOOR; i++)
      stadium_word_touch_step(HERA, 8, 2);
    EXPECT_EQ(stadium_word_touch_step(HERA, 9, 2), STADIUM_TOUCH_CHANGED);  // admitted with 0
    EXPECT_EQ(heat_of(9), 0u);
    EXPECT_EQ(stadium_word_touch_step(HERA, 9, 3), STADIUM_TOUCH_SETTLED);
    EXPECT_EQ(stadium_word_touch_step(HERA, 9, 3), STADIUM_TOUCH_NOOP);
    EXPECT_EQ(stadium_conserved(HERA), 1);

    // A stale slot is cleared and the word admitted again: CHANGED.
    ASSERT_EQ(stadium_evict(cell_of(9)), 0);
    EXPECT_EQ(stadium_word_touch_step(HERA, 9, 3), STADIUM_TOUCH_CHANGED);
  });
}

struct DecayCase {
  uint64_t elapsed;
  uint64_t after_decay;
};

TEST(StadiumWords, DecayLosesAThirdPerTickSinceTheLastTouch) {
  // 3000 loses 999 per tick; three ticks leave 3, four take everything.
  for (DecayCase c : {DecayCase{1, 2001}, DecayCase{2, 1002}, DecayCase{3, 3}, DecayCase{4, 0},
                      DecayCase{1ull << 62, 0}}) {
    fresh::run([c] {
      ASSERT_TRUE(stadium_over(64 * 6400));
      stadium_word_touch(HERA, 3, 10);
      ASSERT_EQ(stadium_cell_set_heat(HERA, cell_of(3), 3000), 0);
      stadium_word_touch(HERA, 3, 10 + c.elapsed);
      EXPECT_EQ(heat_of(3), c.after_decay + 2048);
      EXPECT_EQ(stadium_conserved(HERA), 1);
      stadium_word_touch(HERA, 3, 10 + c.elapsed);  // same tick: no second decay
      EXPECT_EQ(heat_of(3), c.after_decay + 4096);
    });
  }
}

// The fast inner loop's inline touch against the touch step, from the same
// state each time: random heats, reservoirs around the floor, clocks far
// behind (the decay's overflow), words without a patron and patrons lost to
// pressure or forgotten (a cell reused by another word). Where the held touch
// answers, it answers and changes exactly what the step does; where it leaves
// the touch to the step (SLOW) it changed nothing and the step changes
// something.
TEST(StadiumWords, TheHeldTouchIsTheTouchStepWhereverItAnswers) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(12 * 6400));  // patron zero and 11 cells: pressure
    StadiumWordView v{};
    ASSERT_TRUE(stadium_word_view(HERA, &v));
    EXPECT_FALSE(stadium_word_view(A, &v));  // no slot: the view stays as it was
    ASSERT_TRUE(stadium_word_view(HERA, &v));
    std::mt19937_64 rng(0x5EED7);
    struct State {
      uint64_t heat, reservoir, row_clock, epoch;
      int64_t cell;
      bool operator==(const State&) const = default;
    };
    auto state = [&](uint32_t id) {
      int64_t cell = id < STADIUM_WORD_IDS ? v.row[id].cell : -1;
      bool in_pool = cell >= 0 && static_cast<uint64_t>(cell) < v.cell_count;
      return State{in_pool ? v.cells[cell].heat : 0, v.quota->reservoir, id < STADIUM_WORD_IDS ? v.row[id].clock : 0,
                   stadium_epoch, cell};
    };
    auto restore = [&](uint32_t id, const State& s) {
      if (s.cell >= 0 && static_cast<uint64_t>(s.cell) < v.cell_count) v.cells[s.cell].heat = s.heat;
      v.quota->reservoir = s.reservoir;
      if (id < STADIUM_WORD_IDS) v.row[id].clock = s.row_clock;
      stadium_epoch = s.epoch;
    };
    uint64_t clock = 100;
    int answered[4] = {};
    for (int i = 0; i < 20000; i++) {
      uint32_t id = rng() % 64 == 0 ? (rng() % 2 ? 1024u : 0xFFFFFFFFu) : static_cast<uint32_t>(rng() % 14);
      switch (rng() % 8) {
        case 0: clock += 1; break;
        case 1: clock += rng() % 5; break;
        case 2: clock += 1ull << (rng() % 63); break;
        default: break;
      }
      if (id < STADIUM_WORD_IDS && v.row[id].cell >= 0 && rng() % 4 == 0)
        v.cells[v.row[id].cell].heat = rng() % 3 ? rng() % 8192 : rng() >> (rng() % 64);
      if (rng() % 3 == 0) {
        uint64_t r = rng() % 4;
        v.quota->reservoir = r == 0   ? STADIUM_WORD_RESERVOIR_FLOOR
                             : r == 1 ? STADIUM_WORD_RESERVOIR_FLOOR - rng() % 3000
                             : r == 2 ? STADIUM_WORD_RESERVOIR_FLOOR + rng() % 3000
                                      : rng() % (4 * Q48_ONE);
      }
      if (rng() % 200 == 0) stadium_word_evict(HERA, static_cast<uint32_t>(rng() % 14));
      State before = state(id);
      StadiumTouch held = stadium_word_touch_held(v, id, clock);
      State after_held = state(id);
      restore(id, before);
      StadiumTouch step = stadium_word_touch_step(HERA, id, clock);
      State after_step = state(id);
      answered[held]++;
      if (held == STADIUM_TOUCH_SLOW) {
        EXPECT_EQ(after_held, before) << "case " << i;
        EXPECT_EQ(step, STADIUM_TOUCH_CHANGED) << "case " << i;
      } else {
        EXPECT_EQ(held, step) << "case " << i;
        EXPECT_EQ(after_held, after_step) << "case " << i;
      }
      if (testing::Test::HasFailure()) return;
    }
    // Each of its answers was reached often (it never answers CHANGED).
    EXPECT_EQ(answered[STADIUM_TOUCH_CHANGED], 0);
    for (StadiumTouch t : {STADIUM_TOUCH_NOOP, STADIUM_TOUCH_SETTLED, STADIUM_TOUCH_SLOW}) EXPECT_GT(answered[t], 200) << t;
  });
}

// A slot of 8 cells: patron zero and words 0..6 fill it.
TEST(StadiumWords, APatronLostToPressureIsCountedOnceAndReadmitted) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(8 * 6400));
    for (uint32_t w = 0; w < 7; w++) stadium_word_touch(HERA, w, 0);
    ASSERT_EQ(quota(HERA).free_count, 0u);
    ASSERT_EQ(stadium_cell_set_heat(HERA, cell_of(3), 100), 0);
    stadium_word_touch(HERA, 10, 0);  // 2048 displaces word 3
    EXPECT_EQ(promotions(HERA), 8u);
    EXPECT_EQ(evictions(HERA), 0u);
    EXPECT_EQ(cell_of(3), -1);
    EXPECT_EQ(evictions(HERA), 1u);
    EXPECT_EQ(cell_of(3), -1);
    EXPECT_EQ(evictions(HERA), 1u);  // counted once

    // Full again: a newcomer no hotter than every resident is refused, its draw returned.
    uint64_t reservoir = stadium_reservoir(HERA);
    stadium_word_touch(HERA, 3, 0);
    EXPECT_EQ(cell_of(3), -1);
    EXPECT_EQ(stadium_reservoir(HERA), reservoir);
    ASSERT_EQ(stadium_cell_set_heat(HERA, cell_of(5), 50), 0);
    stadium_word_touch(HERA, 3, 0);
    EXPECT_GE(cell_of(3), 0);
    EXPECT_EQ(promotions(HERA), 9u);
    EXPECT_EQ(stadium_conserved(HERA), 1);
  });
}

TEST(StadiumWords, ForgetEvictsThePatron) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(64 * 6400));
    stadium_word_touch(HERA, 12, 0);
    int64_t cell = cell_of(12);
    EXPECT_EQ(stadium_word_evict(HERA, 12), 0);
    EXPECT_EQ(stadium_cell_occupied(cell), 0);
    EXPECT_EQ(stadium_reservoir(HERA), Q48_ONE);
    EXPECT_EQ(evictions(HERA), 1u);
    EXPECT_EQ(stadium_word_evict(HERA, 12), -1);
    EXPECT_EQ(stadium_word_evict(HERA, 2000), -1);
    EXPECT_EQ(stadium_word_evict(A, 12), -1);
  });
}

// A row entry left pointing at a cell that a quota birth moved to another
// identity, where a patron of the same word id now sits, is stale: the first
// identity's draws never feed the other's cell.
TEST(StadiumWords, AStaleEntryNeverReachesAnotherIdentitysCell) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(40 * MiB));
    stadium_word_touch(HERA, 7, 0);
    int64_t cell = cell_of(7);
    ASSERT_EQ(stadium_evict(cell), 0);  // behind the row's back: the entry goes stale
    ASSERT_EQ(quota(HERA).free_head, cell);
    ASSERT_EQ(stadium_quota_birth(A, HERA), 0);
    ASSERT_EQ(stadium_cell_slot(cell), 1);
    stadium_word_touch(A, 7, 0);
    ASSERT_EQ(stadium_word_cell(1, 7), cell);
    stadium_word_touch(HERA, 7, 0);
    EXPECT_NE(cell_of(7), cell);
    EXPECT_EQ(stadium_cells()[cell].heat, 2048u);
    EXPECT_EQ(stadium_conserved(HERA), 1);
    EXPECT_EQ(stadium_conserved(A), 1);
    EXPECT_EQ(promotions(A), 1u);
  });
}

struct BatchCase {
  uint64_t avail;
  uint64_t share_one, share_three;
};

TEST(StadiumWords, BatchSharesAreProportionalWhenHeatIsShort) {
  for (BatchCase c : {BatchCase{4096, 1024, 3072}, BatchCase{Q48_ONE - STADIUM_WORD_RESERVOIR_FLOOR, 2048, 6144}}) {
    fresh::run([c] {
      ASSERT_TRUE(stadium_over(64 * 6400));
      uint64_t pulled = stadium_reservoir_withdraw(HERA, Q48_ONE - STADIUM_WORD_RESERVOIR_FLOOR - c.avail);
      const uint32_t ids[] = {4, 5, 1024, 6};
      const uint64_t counts[] = {1, 3, 9, 0};
      stadium_word_touch_batch(HERA, ids, counts, 4, 100);
      EXPECT_EQ(heat_of(4), c.share_one);
      EXPECT_EQ(heat_of(5), c.share_three);
      EXPECT_EQ(cell_of(6), -1);
      EXPECT_EQ(promotions(HERA), 2u);
      stadium_reservoir_deposit(HERA, pulled);
      EXPECT_EQ(stadium_conserved(HERA), 1);
    });
  }
}

TEST(StadiumWords, BatchDecaysResidentsBeforeSharing) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(64 * 6400));
    const uint32_t ids[] = {4};
    const uint64_t counts[] = {1};
    stadium_word_touch_batch(HERA, ids, counts, 1, 10);
    ASSERT_EQ(stadium_cell_set_heat(HERA, cell_of(4), 3000), 0);
    stadium_word_touch_batch(HERA, ids, counts, 1, 11);
    EXPECT_EQ(heat_of(4), 2001u + 2048u);
    stadium_word_touch_batch(HERA, nullptr, counts, 1, 12);
    EXPECT_EQ(heat_of(4), 2001u + 2048u);
    EXPECT_EQ(stadium_conserved(HERA), 1);
  });
}

TEST(StadiumWords, ReportCountsConsumedHeatAsConserved) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(64 * 6400));
    stadium_word_touch(HERA, 1, 0);
    stadium_word_touch(HERA, 2, 0);
    // A consumption: 1000 of word 2's heat moves to consumed.
    stadium_cells()[cell_of(2)].heat -= 1000;
    stadium_consumed_add(HERA, 1000);
    fake::uart_clear();
    stadium_words_report(HERA);
    const std::string expected =
        "Stadium words: promotions=2 evictions=0\n"
        "Stadium conservation: resident_sum=3096 reservoir=61440 sum=64536 (Q48_ONE=65536)\n"
        "Stadium conservation: CONSERVED\n";
    EXPECT_EQ(output(), expected);
    stadium_reservoir_deposit(HERA, 1);
    fake::uart_clear();
    stadium_words_report(HERA);
    EXPECT_TRUE(output_has("Stadium conservation: DRIFTED"));
  });
}

}  // namespace

namespace {

// Through a real VM: the interpreters touch every executed word in the running
// VM's own quota, and FORGET takes the word's patron away.
TEST(StadiumWords, TheInterpretersFeedTheRunningVmsQuota) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(40 * MiB));
    ASSERT_EQ(stadium_quota_birth(A, HERA), 0);
    vmtest::Session s;
    s.vm()->identity = A;
    vmtest::Result r = s.run(std::vector<std::string>{": SQ DUP * ;", "3 SQ SQ"});
    ASSERT_FALSE(r.error) << r.output;
    DictEntry* sq = s.find("SQ");
    ASSERT_NE(sq, nullptr);
    ASSERT_GE(sq->word_id, 0);
    int64_t cell = stadium_word_cell(1, static_cast<uint32_t>(sq->word_id));
    ASSERT_GE(cell, 0);
    EXPECT_EQ(stadium_cells()[cell].heat, 2 * STADIUM_WORD_DRAW);  // found twice in one tick
    EXPECT_GE(promotions(A), 3u);  // SQ, DUP and *
    EXPECT_EQ(promotions(HERA), 0u);
    EXPECT_EQ(stadium_conserved(A), 1);
    r = s.run("FORGET SQ");
    ASSERT_FALSE(r.error) << r.output;
    EXPECT_EQ(stadium_cell_occupied(cell), 0);
    EXPECT_EQ(stadium_conserved(A), 1);
  });
}

}  // namespace
