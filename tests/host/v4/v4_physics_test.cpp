// Node physics: the tick and its catch-up bound, heat decay and the sweep,
// traces and window adaptation, the statistics, the repeat rate, and the L8
// learner (starting values, cards, a held card, the first choice).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixtures/v4_accounts_fixture.h"

namespace {

using namespace v4test;

// The members initialise in this order and depend on it: the rig must exist before add_node, and
// the node's place p must be known before n and ph can be looked up.
struct Physics : ::testing::Test {
  AccountsRig rig;
  uint32_t p = rig.add_node();
  NodeState* n = rig.node(p);
  NodePhysics* ph = rig.phys(p);

  // The fixture does not call this by itself. Until a test does, the node's physics is off and
  // ticks pass it by, as the tick test shows with its second node.
  void enter() { v4_accounts_reset(rig.get(), p, n); }
};

// A warm trace whose newest w entries (the whole window, head at 0) hold
// exactly `changes` changes, and a due window check.
void lay_changes(PhysicsTrace* t, uint32_t window, uint64_t last_changes, uint32_t changes) {
  *t = PhysicsTrace{};
  t->window = window;
  // A count that is a multiple of the ring size puts the head at 0, so the newest entries are the
  // last ones of the ring and the window ends at its upper edge.
  t->count = 25 * V4_TRACE_ENTRIES;  // the next index written is 0
  t->warm = 1;
  t->check_due = 1;
  t->last_changes = last_changes;
  uint32_t first = V4_TRACE_ENTRIES - window;
  // Entries 0 to `changes` alternate between 0 and 1, and the rest repeat the last value, so each
  // k from 1 to `changes` adds one change. With window 1024 and 300 changes, entry 300 is 0 and so
  // is all that follows. This needs `changes` below `window`.
  for (uint32_t k = 0; k < window; k++) t->ring[first + k] = k <= changes ? k % 2 : changes % 2;
}

TEST(PhysicsMath, IsqrtAndLnFloor) {
  // The roots are rounded down, hence 15 gives 3. In 64 bits 2^32 x 2^32 wraps to 0, so that case
  // also feeds in the largest uint64_t, whose root just fits 32 bits.
  struct Case {
    uint64_t n, root;
  } roots[] = {{0, 0},   {1, 1},   {2, 1},        {3, 1},         {4, 2},
               {15, 3},  {16, 4},  {1000000, 1000}, {(1ull << 32) * (1ull << 32) - 1, 0xFFFFFFFFull},
               {~0ull, 0xFFFFFFFFull}};
  for (const Case& c : roots) EXPECT_EQ(v4_isqrt(c.n), c.root) << c.n;
  // The result is the index of the highest set bit times 45426, which is ln 2 scaled by 65536. So
  // 2 and 3 give the same, and 1023 (bit 9) steps up at 1024 (bit 10). Zero, which has no
  // logarithm, gives 0.
  struct Log {
    uint64_t n, ln;
  } logs[] = {{0, 0}, {1, 0}, {2, 45426}, {3, 45426}, {4, 90852}, {1023, 9 * 45426}, {1024, 10 * 45426}, {~0ull, 63 * 45426}};
  for (const Log& l : logs) EXPECT_EQ(v4_ln_floor(l.n), l.ln) << l.n;
}

TEST(PhysicsL8, StartingValuesOfTheTable) {
  L8Table t;
  // The table starts as garbage, so a checked field that the init call leaves unwritten shows up
  // as 0xAB bytes instead of passing as a lucky zero.
  std::memset(&t, 0xAB, sizeof t);
  v4_l8_table_init(&t);
  std::map<uint32_t, uint32_t> kinds;  // value -> cards
  for (uint32_t c = 0; c < V4_L8_CARDS; c++) {
    // The starting value depends on the card alone: all states begin with the same row, which lets
    // the checks below read just row 0.
    for (uint32_t s = 1; s < V4_L8_STATES; s++) ASSERT_EQ(t.value[s][c], t.value[0][c]) << "card " << c;
    kinds[t.value[0][c]]++;
    for (uint32_t s = 0; s < V4_L8_STATES; s++) ASSERT_EQ(t.visits[s][c], 0u);
    EXPECT_EQ(t.last_window[c], 0u);
    EXPECT_EQ(t.last_rate[c], 0u);
    EXPECT_EQ(t.tried[c], 0);
  }
  for (uint32_t c : {8u, 11u, 17u, 19u, 24u}) EXPECT_EQ(t.value[0][c], 52428u) << "card " << c;
  // The values are fractions of 65536, rounded down: 52428 is 0.8, 26214 is 0.4, 6553 is 0.1 and
  // 3276 is 0.05.
  struct Case {
    uint32_t card;
    uint32_t value;
  } cases[] = {{0, 26214}, {4, 6553}, {32, 6553}, {36, 3276}, {63, 3276}, {9, 26214}};
  for (const Case& c : cases) EXPECT_EQ(t.value[0][c.card], c.value) << "card " << c.card;
  // The counts add up to 64, so no card has a value outside these four kinds.
  EXPECT_EQ(kinds, (std::map<uint32_t, uint32_t>{{52428, 5}, {26214, 11}, {6553, 32}, {3276, 16}}));
  for (uint32_t s = 0; s < V4_L8_STATES; s++) EXPECT_EQ(t.state_count[s], 0u);
  EXPECT_EQ(t.card, 8);
  EXPECT_EQ(t.state, 0);
  EXPECT_EQ(t.held, 0);
}

TEST_F(Physics, CardsSetTheirSwitches) {
  enter();
  EXPECT_EQ(ph->trace + ph->decay + ph->window_inference + ph->slope_inference, 0) << "all off until a card is applied";
  // Card bits 16, 8, 2 and 1 switch trace, decay, window and slope inference. Card 0 comes right
  // after 63 to show that applying a card also clears the switches it lacks.
  struct Case {
    uint32_t card;
    uint8_t trace, decay, window, slope;
  } cases[] = {{8, 0, 1, 0, 0}, {16, 1, 0, 0, 0}, {3, 0, 0, 1, 1}, {1, 0, 0, 0, 1}, {2, 0, 0, 1, 0}, {63, 1, 1, 1, 1}, {0, 0, 0, 0, 0}};
  for (const Case& c : cases) {
    ASSERT_EQ(v4_l8_set_card(rig.get(), p, c.card, 0), 1);
    // The flags are the card shifted up one bit with bit 0 set, so card 8 gives 17 and card 0
    // still gives 1.
    EXPECT_EQ(v4_card_flags(c.card), c.card * 2 + 1);
    EXPECT_EQ(ph->trace, c.trace) << c.card;
    EXPECT_EQ(ph->decay, c.decay) << c.card;
    EXPECT_EQ(ph->window_inference, c.window) << c.card;
    EXPECT_EQ(ph->slope_inference, c.slope) << c.card;
  }
  // 64 is the first number past the last card. It and a place out of range are refused with 0,
  // where a card that was applied returns 1.
  EXPECT_EQ(v4_l8_set_card(rig.get(), p, 64, 0), 0);
  EXPECT_EQ(v4_l8_set_card(rig.get(), V4_PLACES, 1, 0), 0);
}

TEST_F(Physics, AFreshStateChoosesCardZero) {
  enter();
  ph->tick = 1;  // no adoption at this tick: the half reward
  // One step first scores the card in force under the state it finds, then picks the next card.
  // That is why card 8 has a visit here although card 0 is in force afterwards.
  v4_l8_learn(ph);
  uint32_t state = ph->l8.state;
  EXPECT_EQ(state, 6u) << "a window of 4096 and no lookups counted";
  EXPECT_EQ(ph->l8.visits[state][8], 1u) << "the starting card was scored";
  EXPECT_EQ(ph->l8.tried[8], 1);
  EXPECT_EQ(ph->l8.card, 0) << "every other card is unvisited: the lowest wins";
  EXPECT_EQ(ph->card_changes, 1u);
  // Card 8 scored with the half reward: its value kept at 64881/65536.
  EXPECT_EQ(ph->l8.value[state][8], 52428u * 64881 / 65536);
  EXPECT_EQ(ph->l8.state_count[state], 1u);

  // The next steps try the unvisited cards in turn.
  v4_l8_learn(ph);
  EXPECT_EQ(ph->l8.card, 1);
  v4_l8_learn(ph);
  EXPECT_EQ(ph->l8.card, 2);

  // A visited lower card whose score reaches 65535 wins the tie.
  v4_l8_set_card(rig.get(), p, 5, 0);
  ph->l8.value[state][0] = 65535;
  v4_l8_learn(ph);
  EXPECT_EQ(ph->l8.card, 0);
  ph->l8.value[state][0] = 100;
  v4_l8_set_card(rig.get(), p, 5, 0);
  v4_l8_learn(ph);
  EXPECT_EQ(ph->l8.card, 2) << "the lowest unvisited card (2 was chosen, never scored) beats a visited one";
}

TEST_F(Physics, AHeldCardStaysAndItsValuesDoNotChange) {
  enter();
  ASSERT_EQ(rig.request(p, -42, {20}), 0u);
  // The copy is taken after the hold, so it is the steps under the hold that are compared, not the
  // effect of the request itself.
  L8Table before = ph->l8;
  uint64_t changes = ph->card_changes;
  for (int i = 0; i < 5; i++) v4_l8_learn(ph);
  EXPECT_EQ(ph->l8.card, 20);
  EXPECT_EQ(std::memcmp(before.value, ph->l8.value, sizeof before.value), 0) << "nothing scored while held";
  EXPECT_EQ(std::memcmp(before.visits, ph->l8.visits, sizeof before.visits), 0);
  EXPECT_EQ(std::memcmp(before.state_count, ph->l8.state_count, sizeof before.state_count), 0);
  EXPECT_EQ(std::memcmp(before.tried, ph->l8.tried, sizeof before.tried), 0);
  EXPECT_EQ(ph->card_changes, changes);
  // The argument -1 releases the hold. The next step then scores card 20 for the first time and
  // moves on to a card not yet visited.
  ASSERT_EQ(rig.request(p, -42, {-1}), 0u);
  EXPECT_EQ(ph->l8.card, 20) << "released, the card stays until the next step";
  v4_l8_learn(ph);
  EXPECT_EQ(ph->l8.visits[ph->l8.state][20], 1u);
  EXPECT_NE(ph->l8.card, 20);
}

TEST_F(Physics, TheRewardOfAnInferenceCardFollowsHowCloseTheTraceStayed) {
  enter();
  uint32_t card = 3;  // window and slope inference
  v4_l8_set_card(rig.get(), p, card, 0);
  // The card must count as tried for its last window and rate to serve as the reference that the
  // distance is measured from.
  ph->l8.tried[card] = 1;
  ph->l8.last_window[card] = 4096;  // the window and the rate are where they were
  ph->l8.last_rate[card] = 0;
  // The tick differs from last_adoption, so the part of the reward that depends on adoption is the
  // half reward 32768. It weighs one quarter, the closeness to the earlier window and rate three
  // quarters.
  ph->tick = 5;
  ph->last_adoption = 0;
  uint32_t state = 6;
  uint32_t old = ph->l8.value[state][card];
  v4_l8_learn(ph);
  // Distance 0: reward (65536 x 49152 + 32768 x 16384) / 65536 = 57344.
  int64_t expected = static_cast<int64_t>(old) * 64881 / 65536 + (57344 - 32768) * 16384 / 32768;
  EXPECT_EQ(ph->l8.value[state][card], static_cast<uint32_t>(expected));

  // Adopted at this tick and the window halved: a lower reward.
  v4_l8_set_card(rig.get(), p, card, 0);
  ph->words.window = 2048;
  // With an adoption at this very tick the quarter share of the reward is 0, which is the "+ 0" in
  // the sum below.
  ph->last_adoption = ph->tick;
  // The state follows the window: it was 6 at 4096 and is 2 at 2048. The old value must therefore
  // be read from this row before the step changes it.
  state = 2;
  old = ph->l8.value[state][card];
  ph->l8.last_window[card] = 4096;
  v4_l8_learn(ph);
  ASSERT_EQ(ph->l8.state, state);
  // t = 32768, u = 0: distance isqrt(2^30) x 65536 / 92682 = 23170; reward
  // ((65536 - 23170) x 49152 + 0) / 65536 = 31774.
  expected = static_cast<int64_t>(old) * 64881 / 65536 + (31774ll - 32768) * 16384 / 32768;
  EXPECT_EQ(ph->l8.value[state][card], static_cast<uint32_t>(expected));
}

TEST_F(Physics, WindowAdaptation) {
  // Growth is (changes - last) x 65536 / last, rounded down. 91 x 65536 / 1820 gives 3276, about 5
  // percent, which is enough to double; anything less halves. The result stays within 256 to 4096.
  struct Case {
    const char* what;
    uint32_t window;
    uint64_t last;
    uint32_t changes;
    uint32_t after;
  } cases[] = {
      {"growth of 91 on 1820 is 3276/65536: doubles", 2048, 1820, 1911, 4096},
      {"growth of 91 on 1821 is 3275/65536: halves", 2048, 1821, 1912, 1024},
      {"no growth halves", 1024, 500, 500, 512},
      {"fewer changes halve", 1024, 500, 300, 512},
      {"at 4096 it stays", 4096, 100, 200, 4096},
      {"at 256 it stays", 256, 100, 100, 256},
      {"no changes counted before: unchanged", 2048, 0, 1000, 2048},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhysicsTrace t;
    lay_changes(&t, c.window, c.last, c.changes);
    v4_window_adapt(&t);
    EXPECT_EQ(t.window, c.after);
    // The count is stored even when the window stays as it is, because the next check measures
    // growth against it. That is how a trace with no earlier count gets its first base.
    EXPECT_EQ(t.last_changes, c.changes);
    EXPECT_EQ(t.checks, 1u);
    EXPECT_EQ(t.check_due, 0);
  }
  PhysicsTrace t;
  lay_changes(&t, 2048, 1820, 1911);
  t.check_due = 0;
  v4_window_adapt(&t);
  EXPECT_EQ(t.window, 2048u) << "no check due";
  t.check_due = 1;
  // A due check on a cold trace is used up without being counted: check_due falls to 0, while
  // window and checks stay the same.
  t.warm = 0;
  v4_window_adapt(&t);
  EXPECT_EQ(t.window, 2048u) << "a cold trace";
  EXPECT_EQ(t.check_due, 0);
  EXPECT_EQ(t.checks, 0u);
}

TEST_F(Physics, TracesWarmAt1024AndMarkAWindowCheckEvery512Pushes) {
  PhysicsTrace t{};
  t.window = 4096;
  for (uint32_t i = 0; i < 1023; i++) v4_trace_push(&t, i);
  EXPECT_EQ(t.warm, 0);
  v4_trace_push(&t, 1023);
  EXPECT_EQ(t.warm, 1);
  for (uint32_t i = 0; i < 511; i++) v4_trace_push(&t, 7);
  EXPECT_EQ(t.check_due, 0);
  v4_trace_push(&t, 7);
  EXPECT_EQ(t.check_due, 1);
  // These pushes run past the ring's 4096 entries. The total of 6536 keeps growing, while the head
  // wraps to 2440.
  for (uint32_t i = 0; i < 5000; i++) v4_trace_push(&t, i);
  EXPECT_EQ(t.count, 1024u + 512 + 5000);
  EXPECT_EQ(v4_trace_head(&t), (1024u + 512 + 5000) % 4096);
  uint32_t newest[3];
  // The newest entries come back oldest first, so the last push, 4999, is in the last slot.
  EXPECT_EQ(v4_trace_newest(&t, 3, newest), 3u);
  EXPECT_EQ(newest[0], 4997u);
  EXPECT_EQ(newest[2], 4999u);
}

TEST_F(Physics, RepeatRate) {
  // Each call starts from an empty trace, so one sequence cannot lend its entries to the next.
  auto rate = [&](std::vector<uint32_t> ids) {
    ph->words = PhysicsTrace{};
    ph->words.window = 4096;
    for (uint32_t id : ids) v4_trace_push(&ph->words, id);
    return v4_trace_repeat_rate(ph);
  };
  EXPECT_EQ(rate({1, 1, 1, 1, 1, 1, 1, 1}), 0u) << "8 pushes or fewer";
  // The ninth push is the first with 8 entries before it. It is the only one judged and it
  // repeats, so the rate is 1 of 1, or 65536.
  EXPECT_EQ(rate(std::vector<uint32_t>(9, 4)), 65536u);
  std::vector<uint32_t> distinct, period4, period9, tail;
  for (uint32_t i = 0; i < 40; i++) {
    distinct.push_back(i);
    period4.push_back(i % 4);
    period9.push_back(i % 9);
  }
  EXPECT_EQ(rate(distinct), 0u);
  EXPECT_EQ(rate(period4), 65536u);
  EXPECT_EQ(rate(period9), 0u) << "a repeat 9 back is not within the 8 before";
  // Of these 32 entries the first 8 only serve as the past. Entries 8 to 19 are zeros that repeat,
  // and 20 to 31 are new, which gives 12 of 24.
  for (uint32_t i = 0; i < 32; i++) tail.push_back(i < 20 ? 0 : 100 + i);  // 12 distinct at the end
  EXPECT_EQ(rate(tail), 12u * 65536 / 24) << "the last 32: 12 repeats of 24 looked at";
}

TEST_F(Physics, HeatDecayOnlyInWholeUnits) {
  enter();
  WordAccount a{};
  a.heat = 10;
  v4_heat_decay(&a, ph, 4);
  EXPECT_EQ(a.heat, 10u) << "decay off";
  v4_l8_set_card(rig.get(), p, 8, 0);  // decay on
  // The loss is elapsed x 21845 >> 16, about a third of a unit per tick. Three ticks give 65535,
  // just short of a unit; 30 give 9 and 31 give 10. The largest elapsed time must end at 0 and not
  // wrap.
  struct Case {
    uint64_t elapsed;
    uint64_t heat_after;
  } cases[] = {{0, 10}, {1, 10}, {3, 10}, {4, 9}, {30, 1}, {31, 0}, {~0ull, 0}};
  for (const Case& c : cases) {
    a.heat = 10;
    v4_heat_decay(&a, ph, c.elapsed);
    EXPECT_EQ(a.heat, c.heat_after) << c.elapsed;
  }
  a.heat = 10;
  a.flags = V4_ACCOUNT_FROZEN;
  v4_heat_decay(&a, ph, 1000);
  EXPECT_EQ(a.heat, 10u) << "frozen";
}

TEST_F(Physics, TheSweepDecays64EntriesPerTickCyclically) {
  std::vector<int64_t> xts;
  for (uint32_t i = 0; i < 100; i++) xts.push_back(rig.define(p, "W" + std::to_string(i)));
  enter();
  v4_l8_set_card(rig.get(), p, 8, 0);
  for (int64_t xt : xts) v4_account_of(rig.get(), p, xt)->heat = 100;
  ph->tick = 12;
  v4_heat_decay_sweep(rig.get(), p, ph);
  // Newest first: W99 .. W36 decayed by 12 x 21845 >> 16 = 3, the rest not yet.
  for (uint32_t i = 0; i < 100; i++) {
    WordAccount* a = v4_account_of(rig.get(), p, xts[i]);
    EXPECT_EQ(a->heat, i >= 36 ? 97u : 100u) << i;
    EXPECT_EQ(a->last_tick, i >= 36 ? 12u : 0u) << i;
  }
  // The sweep keeps the first word it did not reach, so the next tick goes on there instead of
  // starting again at the newest.
  EXPECT_EQ(ph->sweep, xts[35]);
  ph->tick = 16;
  v4_heat_decay_sweep(rig.get(), p, ph);
  // W35 was last touched at tick 0, so it now loses for all 16 ticks at once: 5 units. A late
  // visit costs no decay.
  EXPECT_EQ(v4_account_of(rig.get(), p, xts[35])->heat, 100u - 16 * 21845 / 65536);
  EXPECT_EQ(v4_account_of(rig.get(), p, xts[99])->heat, 97u) << "not reached this tick";
  EXPECT_EQ(ph->sweep, 0) << "the chain ended: the next sweep starts at (LATEST)";
  v4_heat_decay_sweep(rig.get(), p, ph);
  // Only the 4 ticks since W99's own last_tick of 12 count, which takes 1 unit.
  EXPECT_EQ(v4_account_of(rig.get(), p, xts[99])->heat, 97u - 4 * 21845 / 65536);
}

TEST_F(Physics, TheTickFollowsTheClockAFewTicksPerMeshTick) {
  enter();
  uint32_t other = rig.add_node();  // in the system but not entered: physics off
  rig.now = 0;
  v4_physics_tick(rig.get());
  EXPECT_EQ(rig.get()->physics_tick, 0u) << "the clock reads 0 during the bring-up";
  EXPECT_EQ(ph->l8.card, 8) << "no learning step ran";
  rig.now = 10;
  v4_physics_tick(rig.get());
  EXPECT_EQ(rig.get()->physics_tick, V4_PHYSICS_CATCH_UP);
  EXPECT_EQ(ph->tick, V4_PHYSICS_CATCH_UP);
  EXPECT_EQ(ph->l8.state_count[ph->l8.state], V4_PHYSICS_CATCH_UP) << "one learning step per tick";
  EXPECT_EQ(rig.phys(other)->tick, 0u);
  // More calls than needed, to show that the tick stops at the clock's reading.
  for (int i = 0; i < 5; i++) v4_physics_tick(rig.get());
  EXPECT_EQ(rig.get()->physics_tick, 10u) << "caught up, and no further";
  EXPECT_EQ(ph->tick, 10u);

  // A jump of a million ticks: each mesh tick runs only a few of them.
  rig.now = 1000010;
  v4_physics_tick(rig.get());
  EXPECT_EQ(rig.get()->physics_tick, 10u + V4_PHYSICS_CATCH_UP);
  v4_physics_off(rig.get(), p);
  v4_physics_tick(rig.get());
  // Switching one node off stops its own tick only; the system's tick goes on.
  EXPECT_EQ(ph->tick, 10u + V4_PHYSICS_CATCH_UP) << "switched off: not run";
  EXPECT_EQ(rig.get()->physics_tick, 10u + 2 * V4_PHYSICS_CATCH_UP);

  rig.get()->clock = nullptr;
  v4_physics_tick(rig.get());
  EXPECT_EQ(rig.get()->physics_tick, 10u + 2 * V4_PHYSICS_CATCH_UP) << "no clock, no ticks";
}

// With a clock epoch (the kernel's heartbeat count), the clock is asked only
// after the count moved, or while the ticks still catch up with the last
// reading: the ticks come as they come without it.
TEST_F(Physics, AClockEpochAsksTheClockOnlyWhenItMoved) {
  enter();
  const uint32_t& reads = rig.clock_reads;
  // Readings made while the node was set up must not count.
  rig.clock_reads = 0;
  volatile uint64_t epoch = 1;
  rig.get()->clock_epoch = &epoch;
  rig.now = 0;
  v4_physics_tick(rig.get());
  EXPECT_EQ(reads, 1u) << "a count not seen before";
  for (int i = 0; i < 10; i++) v4_physics_tick(rig.get());
  EXPECT_EQ(reads, 1u) << "the count stood still";
  EXPECT_EQ(rig.get()->physics_tick, 0u);

  rig.now = 10;
  epoch = 2;
  v4_physics_tick(rig.get());
  EXPECT_EQ(reads, 2u);
  EXPECT_EQ(rig.get()->physics_tick, V4_PHYSICS_CATCH_UP);
  // Still behind the reading: asked every mesh tick until caught up, as
  // without an epoch, then no more.
  for (int i = 0; i < 5; i++) v4_physics_tick(rig.get());
  EXPECT_EQ(rig.get()->physics_tick, 10u);
  EXPECT_EQ(reads, 4u) << "two more readings to catch up, none after";
  EXPECT_EQ(ph->tick, 10u);

  rig.now = 11;  // a clock that moved while the count did not is not seen
  v4_physics_tick(rig.get());
  EXPECT_EQ(rig.get()->physics_tick, 10u);
  epoch = 3;
  v4_physics_tick(rig.get());
  EXPECT_EQ(rig.get()->physics_tick, 11u);
  // epoch is a local variable and the rig outlives this body, so the pointer must be dropped
  // before epoch goes away.
  rig.get()->clock_epoch = nullptr;
}

TEST_F(Physics, StatisticsAdoptAWindowAndARateUntilAnEarlyExit) {
  std::vector<int64_t> xts;
  for (uint32_t i = 0; i < 4; i++) xts.push_back(rig.define(p, "H" + std::to_string(i)));
  enter();
  ph->tick = 2000;
  v4_heat_statistics(rig.get(), p, ph);
  EXPECT_EQ(ph->inference.window_variance_q48, 0u) << "a cold trace: no statistics";
  EXPECT_EQ(ph->last_adoption, 0u);

  // A warm trace over four words of heats 0, 2, 0 and 2 (ID 5 has no word).
  for (uint32_t i = 0; i < 4; i++) rig.account(p, i)->heat = (i % 2) ? 2 : 0;
  for (uint32_t k = 0; k < 2048; k++) v4_trace_push(&ph->words, k % 4);
  v4_trace_push(&ph->words, 5);
  v4_trace_push(&ph->words, 5);
  v4_l8_set_card(rig.get(), p, 3, 0);  // window and slope inference
  // The window is set away from 256, so that an adoption is visible as a change.
  ph->words.window = 1024;
  v4_heat_statistics(rig.get(), p, ph);
  EXPECT_EQ(ph->last_early_exit, 0);
  EXPECT_NE(ph->inference.window_variance_q48, 0u);
  EXPECT_EQ(ph->words.window, 256u) << "the adopted window";
  EXPECT_EQ(ph->decay_rate, ph->inference.adaptive_decay_slope);
  EXPECT_NE(ph->decay_rate, 0u);
  EXPECT_EQ(ph->last_adoption, 2000u);
  EXPECT_EQ(ph->opcode_inference.window_variance_q48, 0u) << "the opcode trace is cold";

  // The same heats again: an early exit, nothing adopted, statistics due on.
  ph->tick = 3000;
  ph->words.window = 1024;
  v4_heat_statistics(rig.get(), p, ph);
  EXPECT_EQ(ph->last_early_exit, 1);
  EXPECT_EQ(ph->words.window, 1024u);
  EXPECT_EQ(ph->last_adoption, 2000u);
  rig.get()->physics_tick = 3001;
  // Cleared by hand, so that finding it set again proves the statistics ran. An early exit leaves
  // last_adoption alone, which is why they are due again at the next tick.
  ph->last_early_exit = 0;
  v4_node_physics_tick(rig.get(), p, ph);  // due again: 1001 ticks since the adoption
  EXPECT_EQ(ph->last_early_exit, 1);
  EXPECT_EQ(ph->last_adoption, 2000u);
}

TEST_F(Physics, AnAdoptedWindowStaysWithinItsBounds) {
  enter();
  ph->tick = 5000;
  for (uint32_t k = 0; k < 2000; k++) v4_trace_push(&ph->words, 0);
  // No card is applied here, so window inference is off and this width of 10 is what gets adopted,
  // raised to the lower bound of 256.
  ph->inference.adaptive_window_width = 10;  // left by INFER-RUN over a short trace
  ph->inference.window_variance_q48 = 0;
  rig.account(p, 0)->heat = 0;
  int64_t xt = rig.define(p, "X");
  // The pushed ID 0 must belong to X, or the heat set below would not be the one the trace
  // samples.
  ASSERT_EQ(rig.account(p, 0)->xt, xt);
  rig.account(p, 0)->heat = 3;
  ph->words.ring[5] = 9;  // one sample of heat 0: a variance to compare
  v4_heat_statistics(rig.get(), p, ph);
  ASSERT_EQ(ph->last_early_exit, 0);
  EXPECT_EQ(ph->words.window, 256u);
}

TEST_F(Physics, OpcodeInferenceOverTheOpcodeTrace) {
  enter();
  v4_l8_set_card(rig.get(), p, 3, 0);
  // Half the samples have heat 0 and half heat 2, so the mean is 1 and the variance 1, stored as
  // 65536.
  for (uint32_t k = 0; k < 2048; k++) v4_trace_push(&ph->opcodes, k % 2 ? static_cast<uint32_t>(OP_DUP) : 40u);
  ph->opcode[OP_DUP].heat = 2;
  v4_opcode_inference(ph);
  EXPECT_EQ(ph->opcode_inference.window_variance_q48, 65536u) << "heats 0 (no opcode 40) and 2";
  EXPECT_EQ(ph->opcodes.window, 256u);

  ph->opcode[OP_DUP].heat = 50;
  ph->opcode[OP_DUP].last_tick = 0;
  ph->opcode_decay_rate = 21845;
  ph->tick = 10;
  // Card 3 leaves decay off, so the switch is set directly.
  ph->decay = 1;
  v4_opcode_heat_decay(ph);
  EXPECT_EQ(ph->opcode[OP_DUP].heat, 47u) << "10 x 21845 >> 16 is 3";
  EXPECT_EQ(ph->opcode[OP_DUP].last_tick, 10u);
  // An opcode without heat has its last_tick moved too, so heat it gains later is not decayed for
  // the time before.
  EXPECT_EQ(ph->opcode[OP_NOP].last_tick, 10u);
}

}  // namespace
