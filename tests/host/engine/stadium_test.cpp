// The Stadium core: sizing from the heap, patron zero, admission and eviction
// of the coldest, the behaviours' dispatch, cell heat through the reservoir,
// conservation over a mixed sequence, quota birth and retirement, the sampler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/log/log.h"
#include "fakes/fake_arch_extra.h"
#include "fixtures/stadium_fixture.h"

namespace {

using namespace stadiumtest;

constexpr VmId A{0, 1};
constexpr VmId B{0, 2};
constexpr VmId C{0, 3};

struct SizingCase {
  uint64_t budget;
  uint64_t slots;
};

// Slots come from the free bytes left after the pool arrays: about 9, 15 and
// 25 MiB there give 1 (raised from 0), 1 and 2 slots.
TEST(StadiumCore, SizingFromTheHeapBudget) {
  for (SizingCase c : {SizingCase{9 * MiB + 120000, 1}, SizingCase{15 * MiB + 200000, 1},
                       SizingCase{25 * MiB + 300000, 2}}) {
    fresh::run([c] {
      ASSERT_TRUE(heap_with_free(c.budget));
      fake::uart_clear();
      ASSERT_EQ(stadium_init(HERA), 0);
      uint64_t cells = c.budget / 6400;
      EXPECT_EQ(stadium_cell_count(), cells);
      EXPECT_EQ(stadium_slot_count(), c.slots);
      std::string line = "Stadium: " + std::to_string(cells) + " cells (" + std::to_string(cells * 64 / 1024) +
                         " KB), " + std::to_string(c.slots) + " VM slots";
      EXPECT_TRUE(output_has(line)) << fake::uart_output();
      // A fresh pool: slot 0 owns every cell and Q48_ONE.
      EXPECT_EQ(quota(HERA).free_count, cells);
      EXPECT_EQ(quota(HERA).free_head, 0);
      EXPECT_EQ(stadium_reservoir(HERA), Q48_ONE);
      EXPECT_EQ(stadium_conserved(HERA), 1);
      EXPECT_EQ(stadium_slot_of(A), -1);
      EXPECT_EQ(stadium_init(HERA), -1);  // made once
    });
  }
}

TEST(StadiumCore, NoBudgetMeansNoPoolAndEveryOperationRefuses) {
  fresh::run([] {
    ASSERT_TRUE(heap_with_free(6399));
    fake::uart_clear();
    EXPECT_EQ(stadium_init(HERA), -1);
    EXPECT_TRUE(output_has("Stadium: boot-time allocation skipped (0 cells from memory budget)"));
    StadiumCell rec = patron(1, 0);
    EXPECT_EQ(stadium_admit(HERA, &rec), -1);
    EXPECT_EQ(stadium_evict(1), -1);
    EXPECT_EQ(stadium_seat_hera(), -1);
    EXPECT_EQ(stadium_quota_birth(A, HERA), -1);
    EXPECT_EQ(stadium_reservoir(HERA), 0u);
    EXPECT_EQ(stadium_conserved(HERA), 0);
    EXPECT_EQ(stadium_cells(), nullptr);
    EXPECT_EQ(stadium_cell_count(), 0u);
    EXPECT_TRUE(vm_id_is_none(stadium_richest_identity()));
    EXPECT_EQ(session_table_init(), -1);
    stadium_words_init();
    EXPECT_TRUE(output_has("Stadium words: init skipped (Stadium not initialized)"));
    EXPECT_FALSE(stadium_words_active());
  });
}

TEST(StadiumCore, PatronZeroIsSeatedPinnedOnCellZero) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(64 * 6400));
    EXPECT_EQ(stadium_cell_occupied(0), 1);
    EXPECT_TRUE(stadium_cells()[0].flags & STADIUM_CELL_PINNED);
    EXPECT_EQ(stadium_cells()[0].behaviour, STADIUM_COOL);
    StadiumSession* s = session_find(HERA);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->name, "Hera");
    EXPECT_EQ(s->cell, 0);
    EXPECT_EQ(s->pinned, 1u);
    EXPECT_TRUE(vm_id_equal(s->parent, HERA));
    EXPECT_EQ(stadium_conserved(HERA), 1);
    EXPECT_EQ(stadium_evict(0), -1);
    EXPECT_EQ(stadium_seat_hera(), 0);  // already seated: nothing changes
    EXPECT_EQ(quota(HERA).free_count, 63u);
  });
}

TEST(StadiumCore, SeatingWithoutSessionsSaysSo) {
  fresh::run([] {
    ASSERT_TRUE(heap_with_free(8 * 6400));
    ASSERT_EQ(stadium_init(HERA), 0);
    fake::uart_clear();
    EXPECT_EQ(stadium_seat_hera(), 0);
    EXPECT_EQ(stadium_cell_occupied(0), 1);
    EXPECT_TRUE(output_has("Stadium: session_register failed for the first patron (session not yet initialized?)"));
  });
}

TEST(StadiumCore, PatronZeroOffCellZeroStopsTheSystem) {
  EXPECT_EXIT(
      {
        if (stadium_over(40 * MiB, false) && stadium_quota_birth(A, HERA) == 0) {
          // A now holds cells 0..half-1: the root's next free cell is not 0.
          stadium_seat_hera();
        }
        _exit(0);
      },
      testing::ExitedWithCode(fake::IDLE_EXIT_CODE), "patron-zero invariant broken");
}

// A slot of 8 cells: patron zero and seven patrons of 2048 fill it.
TEST(StadiumCore, AFullSlotEvictsItsColdestOnlyForAHotterNewcomer) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(8 * 6400));
    std::vector<int64_t> cells;
    for (uint64_t p = 1; p <= 7; p++) cells.push_back(admit_drawn(HERA, p, 2048));
    EXPECT_EQ(cells, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(quota(HERA).free_count, 0u);

    uint64_t reservoir = stadium_reservoir(HERA);
    EXPECT_EQ(admit_drawn(HERA, 100, 2048), -1);  // not strictly hotter
    EXPECT_EQ(stadium_reservoir(HERA), reservoir);
    for (int64_t c : cells) EXPECT_EQ(stadium_cell_occupied(c), 1);

    // Ties go to the most recently admitted: cell 7 is evicted and reused.
    EXPECT_EQ(admit_drawn(HERA, 101, 2049), 7);
    EXPECT_EQ(stadium_cells()[7].payload, 101u);
    EXPECT_EQ(stadium_conserved(HERA), 1);

    // A colder resident deeper in the list is the victim.
    ASSERT_EQ(stadium_cell_set_heat(HERA, 3, 10), 0);
    EXPECT_EQ(admit_drawn(HERA, 102, 11), 3);
    EXPECT_EQ(stadium_cells()[3].payload, 102u);

    // Heat 0 displaces nobody.
    ASSERT_EQ(stadium_cell_set_heat(HERA, 5, 0), 0);
    EXPECT_EQ(admit_drawn(HERA, 103, 0), -1);
    EXPECT_EQ(stadium_cell_occupied(5), 1);
    EXPECT_EQ(stadium_conserved(HERA), 1);
  });
}

TEST(StadiumCore, LockedCellsAreNeverVictimsAndBadRecordsAreRefused) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(4 * 6400));
    StadiumCell locked = patron(1, 0);
    locked.lock = 2;
    ASSERT_EQ(stadium_admit(HERA, &locked), 1);
    ASSERT_EQ(admit_drawn(HERA, 2, 0), 2);
    ASSERT_EQ(admit_drawn(HERA, 3, 0), 3);
    EXPECT_EQ(admit_drawn(HERA, 4, 1), 3);  // cell 1 is locked; 3 is the newest of the cold
    EXPECT_EQ(stadium_evict(1), -1);
    StadiumCell bad = patron(5, 0);
    bad.lock = 4;  // not a cell index
    EXPECT_EQ(stadium_admit(HERA, &bad), -1);
    bad.lock = -1;
    bad.touches = 2;
    EXPECT_EQ(stadium_admit(HERA, &bad), -1);
    EXPECT_EQ(stadium_admit(HERA, nullptr), -1);
    EXPECT_EQ(stadium_admit(A, &locked), -1);  // no slot
  });
}

TEST(StadiumCore, EvictionRefusalsChangeNothing) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(8 * 6400));
    ASSERT_EQ(admit_drawn(HERA, 1, 2048), 1);
    uint64_t reservoir = stadium_reservoir(HERA), free = quota(HERA).free_count;
    for (int64_t cell : {int64_t{0}, int64_t{5}, int64_t{8}, int64_t{-1}, int64_t{1} << 40})
      EXPECT_EQ(stadium_evict(cell), -1) << cell;
    EXPECT_EQ(stadium_reservoir(HERA), reservoir);
    EXPECT_EQ(quota(HERA).free_count, free);
    EXPECT_EQ(stadium_evict(1), 0);
    EXPECT_EQ(stadium_evict(1), -1);  // now free
    EXPECT_EQ(stadium_reservoir(HERA), Q48_ONE);
    EXPECT_EQ(quota(HERA).free_head, 1);  // pushed back on the head
    StadiumCell& c = stadium_cells()[1];
    EXPECT_EQ(c.heat, 0u);
    EXPECT_EQ(c.payload, 0u);
    EXPECT_EQ(c.lock, -1);
    EXPECT_EQ(c.next_free, 2u);
  });
}

struct DispatchCase {
  uint8_t behaviour;
  uint64_t payload;
  const char* line;
};

TEST(StadiumCore, EvictionDispatchesByBehaviourAndReturnsTheHeat) {
  const DispatchCase cases[] = {
      {STADIUM_MIGRATE, 5, "Stadium: dispatch cell=1 behaviour=MIGRATE lbn=5"},
      {STADIUM_DELIVER, 9, "Stadium: dispatch cell=1 behaviour=DELIVER msg_idx=9"},
      {STADIUM_EXPIRE, 0, "Stadium: dispatch cell=1 behaviour=EXPIRE (stub)"},
      {STADIUM_COOL, 77, "Stadium: dispatch cell=1 behaviour=COOL identity=77"},
  };
  for (DispatchCase c : cases) {
    fresh::run([c] {
      ASSERT_TRUE(stadium_over(8 * 6400));
      klog_set_level(LOG_DEBUG);
      ASSERT_EQ(admit_drawn(HERA, c.payload, 3000, c.behaviour), 1);
      EXPECT_EQ(stadium_reservoir(HERA), Q48_ONE - 3000);
      fake::uart_clear();
      EXPECT_EQ(stadium_evict(1), 0);
      EXPECT_TRUE(output_has(c.line)) << fake::uart_output();
      EXPECT_EQ(stadium_reservoir(HERA), Q48_ONE);
    });
  }
}

TEST(StadiumCore, CellHeatMovesThroughTheReservoir) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(8 * 6400));
    ASSERT_EQ(admit_drawn(HERA, 1, 1000), 1);
    EXPECT_EQ(stadium_cell_set_heat(HERA, 1, Q48_ONE + 1), -1);  // more than the reservoir holds
    EXPECT_EQ(stadium_cell_heat(HERA, 1), 1000u);
    EXPECT_EQ(stadium_reservoir(HERA), Q48_ONE - 1000);
    EXPECT_EQ(stadium_cell_set_heat(HERA, 1, 1000 + stadium_reservoir(HERA)), 0);
    EXPECT_EQ(stadium_reservoir(HERA), 0u);
    EXPECT_EQ(stadium_cell_set_heat(HERA, 1, 400), 0);
    EXPECT_EQ(stadium_reservoir(HERA), Q48_ONE - 400);
    EXPECT_EQ(stadium_conserved(HERA), 1);
    EXPECT_EQ(stadium_cell_set_heat(HERA, 2, 0), -1);  // free cell
    EXPECT_EQ(stadium_cell_set_heat(A, 1, 0), -1);     // not A's
    EXPECT_EQ(stadium_cell_heat(A, 1), 0u);
    EXPECT_EQ(stadium_cell_avg_heat(1), 400u);
    EXPECT_TRUE(stadium_cell_is(HERA, 1, 1, STADIUM_COOL));
    EXPECT_FALSE(stadium_cell_is(HERA, 1, 1, STADIUM_MIGRATE));
    EXPECT_FALSE(stadium_cell_is(HERA, 1, 2, STADIUM_COOL));
    EXPECT_EQ(stadium_reservoir_withdraw(HERA, Q48_ONE), Q48_ONE - 400);  // capped at the reservoir
    EXPECT_EQ(stadium_conserved(HERA), 0);  // only reported
    stadium_reservoir_deposit(HERA, Q48_ONE - 400);
    EXPECT_EQ(stadium_conserved(HERA), 1);
  });
}

// A long mixed sequence over three identities: admissions (heat drawn first),
// evictions, heat raises and cuts, consumption (cell heat moved to consumed)
// and births; every identity stays conserved throughout, and the pool-wide
// sums agree with the per-identity ones.
TEST(StadiumCore, ConservationHoldsOverAMixedSequence) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(40 * MiB));
    ASSERT_GE(stadium_slot_count(), 3u);
    ASSERT_EQ(stadium_quota_birth(A, HERA), 0);
    ASSERT_EQ(stadium_quota_birth(B, A), 0);
    const VmId ids[] = {HERA, A, B};
    std::vector<int64_t> held[3];
    uint64_t rng = 12345;
    auto next = [&rng] {
      rng = rng * 6364136223846793005ull + 1442695040888963407ull;
      return rng >> 33;
    };
    for (int step = 0; step < 4000; step++) {
      uint32_t who = next() % 3;
      VmId id = ids[who];
      std::vector<int64_t>& mine = held[who];
      switch (next() % 5) {
        case 0:
        case 1: {
          int64_t cell = admit_drawn(id, next() % 1024, next() % 3000, static_cast<uint8_t>(1 + next() % 3));
          if (cell >= 0) mine.push_back(cell);
          break;
        }
        case 2:
          if (!mine.empty()) {
            size_t i = next() % mine.size();
            EXPECT_EQ(stadium_evict(mine[i]), 0);
            mine.erase(mine.begin() + static_cast<long>(i));
          }
          break;
        case 3:
          if (!mine.empty()) stadium_cell_set_heat(id, mine[next() % mine.size()], next() % 4000);
          break;
        case 4:
          if (!mine.empty()) {
            int64_t cell = mine[next() % mine.size()];
            uint64_t h = stadium_cell_heat(id, cell), keep = q48_mul(h, 65208);
            // Consumption: the lost heat goes to consumed, never to the reservoir.
            stadium_cells()[cell].heat = keep;
            stadium_consumed_add(id, h - keep);
          }
          break;
      }
      for (VmId v : ids) ASSERT_EQ(stadium_conserved(v), 1) << "step " << step;
    }
    uint64_t resident = 0;
    for (VmId v : ids) resident += stadium_resident_sum(v);
    EXPECT_EQ(stadium_total_resident_heat(), resident);
    EXPECT_GT(stadium_consumed(A) + stadium_consumed(B) + stadium_consumed(HERA), 0u);
  });
}

TEST(StadiumCore, QuotaBirthSplitsTheParentsFreeList) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(40 * MiB));
    ASSERT_EQ(stadium_slot_count(), 3u);
    uint64_t cells = stadium_cell_count();
    // Bring Hera's free list down to its last 7 cells.
    while (quota(HERA).free_count > 7) ASSERT_GE(admit_drawn(HERA, 1, 0), 0);
    ASSERT_EQ(stadium_quota_birth(A, HERA), 0);
    EXPECT_EQ(quota(HERA).free_count, 4u);
    EXPECT_EQ(quota(A).free_count, 3u);
    EXPECT_EQ(quota(A).free_head, static_cast<int64_t>(cells - 7));
    EXPECT_EQ(quota(HERA).free_head, static_cast<int64_t>(cells - 4));
    EXPECT_EQ(stadium_reservoir(A), Q48_ONE);
    EXPECT_EQ(stadium_reservoir(HERA), Q48_ONE);
    for (uint64_t c = cells - 7; c < cells - 4; c++) EXPECT_EQ(stadium_cell_slot(static_cast<int64_t>(c)), 1);
    // The child's list ends after its three cells; the parent's is intact.
    EXPECT_EQ(admit_drawn(A, 1, 0), static_cast<int64_t>(cells - 7));
    EXPECT_EQ(admit_drawn(A, 1, 0), static_cast<int64_t>(cells - 6));
    EXPECT_EQ(admit_drawn(A, 1, 0), static_cast<int64_t>(cells - 5));
    EXPECT_EQ(admit_drawn(A, 1, 0), -1);
    EXPECT_EQ(stadium_conserved(A), 1);

    EXPECT_EQ(stadium_quota_birth(A, HERA), -1);  // already has a slot
    EXPECT_EQ(stadium_quota_birth(B, C), -1);     // parent without a slot
    while (quota(HERA).free_count > 1) ASSERT_GE(admit_drawn(HERA, 1, 0), 0);
    EXPECT_EQ(stadium_quota_birth(B, HERA), -1);  // half of 1 is 0
    EXPECT_EQ(stadium_slot_of(B), -1);
  });
}

TEST(StadiumCore, BirthsSplitFromTheRichestUntilNoSlotIsLeft) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(40 * MiB));
    ASSERT_EQ(stadium_slot_count(), 3u);
    uint64_t f = quota(HERA).free_count;
    EXPECT_TRUE(vm_id_equal(stadium_richest_identity(), HERA));
    ASSERT_EQ(stadium_quota_birth(A, stadium_richest_identity()), 0);
    // Hera keeps the odd cell, so she is still the richest (ties would go to slot 0 too).
    EXPECT_TRUE(vm_id_equal(stadium_richest_identity(), HERA));
    while (quota(HERA).free_count > f / 2 - 10) ASSERT_GE(admit_drawn(HERA, 1, 0), 0);
    EXPECT_TRUE(vm_id_equal(stadium_richest_identity(), A));
    ASSERT_EQ(stadium_quota_birth(B, stadium_richest_identity()), 0);
    EXPECT_EQ(stadium_slot_of(B), 2);
    EXPECT_EQ(quota(A).free_count, f / 2 - f / 4);
    EXPECT_EQ(stadium_quota_birth(C, HERA), -1);  // every slot in use
  });
}

TEST(StadiumCore, RetirementEvictsHandsOverAndFreesTheSlot) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(40 * MiB));
    ASSERT_EQ(stadium_quota_birth(A, HERA), 0);
    EXPECT_EQ(stadium_quota_retire(HERA, A), -1);  // slot 0 never retires
    EXPECT_EQ(stadium_quota_retire(A, A), -1);
    EXPECT_EQ(stadium_quota_retire(A, C), -1);  // heir without a slot
    EXPECT_EQ(stadium_quota_retire(C, HERA), -1);

    int64_t first = admit_drawn(A, 1, 100);
    int64_t pinned = admit_drawn(A, 2, 100);
    int64_t last = admit_drawn(A, 3, 100);
    StadiumSession* s = session_register(A, HERA, "A");
    ASSERT_NE(s, nullptr);
    s->cell = pinned;
    session_set_pinned(A, 1);
    ASSERT_TRUE(stadium_cells()[pinned].flags & STADIUM_CELL_PINNED);
    EXPECT_EQ(stadium_quota_retire(A, HERA), -1);
    EXPECT_EQ(stadium_cell_occupied(last), 0);  // ahead of the pinned one: evicted
    EXPECT_EQ(stadium_cell_occupied(pinned), 1);
    EXPECT_EQ(stadium_cell_occupied(first), 1);
    EXPECT_EQ(stadium_conserved(A), 1);

    session_set_pinned(A, 0);
    uint64_t handed = quota(A).free_count + 2;
    uint64_t hera_free = quota(HERA).free_count;
    EXPECT_EQ(stadium_quota_retire(A, HERA), 0);
    EXPECT_EQ(stadium_slot_of(A), -1);
    EXPECT_EQ(stadium_quota_at(1)->in_use, 0u);
    EXPECT_EQ(stadium_quota_at(1)->reservoir, 0u);
    EXPECT_EQ(quota(HERA).free_count, hera_free + handed);
    EXPECT_EQ(stadium_cell_slot(first), 0);
    EXPECT_EQ(stadium_conserved(HERA), 1);
    // The freed slot is the lowest free one again.
    ASSERT_EQ(stadium_quota_birth(B, HERA), 0);
    EXPECT_EQ(stadium_slot_of(B), 1);
  });
}

// 12000 cells: two calls of 5500 then the rest of the pass.
TEST(StadiumCore, SamplerSumsOnePassInBudgetedSteps) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(12000 * 6400));
    ASSERT_EQ(stadium_cell_count(), 12000u);
    ASSERT_EQ(stadium_quota_birth(A, HERA), 0);
    admit_drawn(HERA, 1, 700);
    admit_drawn(A, 1, 300);  // A's first cell lies past 5500
    StadiumSampleCursor cur{};
    uint64_t out = 0;
    EXPECT_EQ(stadium_conservation_sample(&cur, 5500, &out), 0);
    EXPECT_EQ(stadium_conservation_sample(&cur, 5500, &out), 0);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(stadium_conservation_sample(&cur, 5500, &out), 1);
    EXPECT_EQ(out, 1000u);
    EXPECT_EQ(cur.next_cell, 0u);
    EXPECT_EQ(cur.partial_sum, 0u);
    EXPECT_EQ(stadium_conservation_sample(nullptr, 5500, &out), 0);
    EXPECT_EQ(stadium_conservation_sample(&cur, 0, &out), 0);
    cur.next_cell = 999999;  // out of range: restarts
    EXPECT_EQ(stadium_conservation_sample(&cur, 20000, &out), 1);
    EXPECT_EQ(out, 1000u);
  });
}

}  // namespace
