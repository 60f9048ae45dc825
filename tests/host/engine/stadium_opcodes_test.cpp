// The Stadium's opcode and block patrons: proportional opcode shares and
// their decay, the block table's touches, staleness and reuse, the MIGRATE
// flush of an evicted block patron, handles that never reach another
// identity's cells, the reports, and a seeded fuzz over every feeder with
// conservation and the pool's lists checked after each operation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/block/blk_cache.h"
#include "fixtures/block_vm_fixture.h"
#include "fixtures/stadium_fixture.h"

namespace {

using namespace stadiumtest;

constexpr VmId NODE{0x4E4F444500000000ull, 11};
constexpr VmId OTHER{0x4E4F444500000000ull, 12};
constexpr uint64_t FLOOR = STADIUM_WORD_RESERVOIR_FLOOR;

uint64_t decayed(uint64_t heat, uint64_t ticks) {
  uint64_t loss = ((heat * 21845) >> 16) * ticks;
  return loss > heat ? 0 : heat - loss;
}

// A Stadium with both tables and NODE born from Hera.
bool node_stadium(uint64_t budget = 31 * MiB) {
  if (!stadium_over(budget)) return false;
  stadium_blocks_init();
  stadium_opcodes_init();
  return stadium_quota_birth(NODE, HERA) == 0;
}

// ---- Opcode patrons -------------------------------------------------------------------

TEST(StadiumOpcodes, FirstFeedSharesTheSpareHeatInProportion) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    uint64_t counters[STADIUM_OPCODES] = {};
    counters[4] = 10;
    counters[9] = 30;
    stadium_opcode_feed(NODE, counters, 100);
    // 20480 + 61440 exceed the 43691 above the floor: 43691 x 10 / 40, x 30 / 40.
    EXPECT_EQ(stadium_opcode_heat(NODE, 4), 10922u);
    EXPECT_EQ(stadium_opcode_heat(NODE, 9), 32768u);
    EXPECT_EQ(stadium_reservoir(NODE), Q48_ONE - 10922 - 32768);
    EXPECT_EQ(stadium_conserved(NODE), 1);
    int64_t cell = stadium_opcode_cell(static_cast<uint64_t>(stadium_slot_of(NODE)), 9);
    ASSERT_GE(cell, 0);
    EXPECT_EQ(stadium_cells()[cell].payload, STADIUM_OPCODE_TAG + 9);
    EXPECT_EQ(stadium_cells()[cell].behaviour, STADIUM_COOL);
    fake::uart_clear();
    stadium_opcodes_report(NODE);
    EXPECT_EQ(output(), "Stadium opcodes: 2 resident, hottest opcode 9\n");
    EXPECT_EQ(stadium_opcode_heat(NODE, 32), 0u);
    EXPECT_EQ(stadium_opcode_heat(HERA, 9), 0u);  // Hera's own row has nothing
  });
}

TEST(StadiumOpcodes, LaterFeedsDecayByTheClockAndDrawPerRun) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    uint64_t counters[STADIUM_OPCODES] = {};
    counters[2] = 3;
    stadium_opcode_feed(NODE, counters, 10);  // enough heat: 2048 a run
    EXPECT_EQ(stadium_opcode_heat(NODE, 2), 3u * 2048);
    // No new runs: only decay, one tick and then five more.
    stadium_opcode_feed(NODE, counters, 11);
    EXPECT_EQ(stadium_opcode_heat(NODE, 2), decayed(6144, 1));
    uint64_t before = stadium_opcode_heat(NODE, 2);
    stadium_opcode_feed(NODE, counters, 11);  // same clock, no runs: nothing
    EXPECT_EQ(stadium_opcode_heat(NODE, 2), before);
    counters[2] = 4;
    stadium_opcode_feed(NODE, counters, 16);
    EXPECT_EQ(stadium_opcode_heat(NODE, 2), 2048u);  // all lost, then one run
    EXPECT_EQ(stadium_conserved(NODE), 1);
    stadium_opcodes_reset(NODE);
    EXPECT_EQ(stadium_opcode_heat(NODE, 2), 0u);
  });
}

TEST(StadiumOpcodes, AnEmptyReportSaysZeroAndZero) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    fake::uart_clear();
    stadium_opcodes_report(NODE);
    EXPECT_EQ(output(), "Stadium opcodes: 0 resident, hottest opcode 0\n");
  });
}

// An opcode patron lost to an explicit eviction leaves its cell to be reused
// and even moved to a new identity by a quota birth; the old opcode slot
// must neither feed that cell nor count it.
TEST(StadiumOpcodes, AStaleOpcodeSlotNeverReachesAnotherIdentitysCell) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    uint64_t counters[STADIUM_OPCODES] = {};
    counters[5] = 1;
    stadium_opcode_feed(NODE, counters, 1);
    int64_t cell = stadium_opcode_cell(static_cast<uint64_t>(stadium_slot_of(NODE)), 5);
    ASSERT_GE(cell, 0);
    ASSERT_EQ(stadium_evict_own(NODE, cell), 0);  // now the head of NODE's free list
    ASSERT_EQ(stadium_quota_birth(OTHER, NODE), 0);
    ASSERT_EQ(stadium_cell_slot(cell), stadium_slot_of(OTHER));
    StadiumCell forged = patron(STADIUM_OPCODE_TAG + 5, 0, STADIUM_COOL);
    ASSERT_EQ(stadium_admit(OTHER, &forged), cell);
    counters[5] = 2;
    stadium_opcode_feed(NODE, counters, 1);
    EXPECT_EQ(stadium_cells()[cell].heat, 0u);  // OTHER's cell untouched
    EXPECT_EQ(stadium_conserved(NODE), 1);
    EXPECT_EQ(stadium_conserved(OTHER), 1);
    EXPECT_EQ(stadium_opcode_heat(NODE, 5), 2048u);  // readmitted in its own slot
    EXPECT_EQ(stadium_opcode_heat(OTHER, 5), 0u);    // OTHER's row is new
  });
}

TEST(StadiumOpcodes, WithoutAStadiumNothingIsMade) {
  fresh::run([] {
    ASSERT_TRUE(heap_with_free(6399));
    stadium_init(HERA);
    fake::uart_clear();
    stadium_opcodes_init();
    stadium_blocks_init();
    EXPECT_TRUE(output_has("Stadium opcodes: init skipped (no Stadium)"));
    EXPECT_TRUE(output_has("Stadium blocks: init skipped (Stadium not initialized)"));
    uint64_t counters[STADIUM_OPCODES] = {1};
    stadium_opcode_feed(HERA, counters, 1);
    stadium_block_touch(HERA, 5, 1);
    EXPECT_EQ(stadium_opcode_heat(HERA, 0), 0u);
    EXPECT_EQ(stadium_block_table_size(), 0u);
    fake::uart_clear();
    stadium_blocks_report(HERA);
    EXPECT_EQ(output(), "Stadium blocks: not initialized or vm_id holds no quota\n");
  });
}

// ---- Block patrons --------------------------------------------------------------------------

TEST(StadiumBlocks, TouchesInOneTickAddUpAndLaterOnesDecay) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    stadium_block_touch(NODE, 100, 7);
    stadium_block_touch(NODE, 100, 7);
    EXPECT_EQ(stadium_block_heat_sum(NODE), 4096u);
    uint64_t p = 0, e = 0;
    stadium_block_counters(NODE, &p, &e);
    EXPECT_EQ(p, 1u);
    EXPECT_EQ(e, 0u);
    EXPECT_EQ(stadium_reservoir(NODE), Q48_ONE - 4096);
    stadium_block_touch(NODE, 100, 8);
    EXPECT_EQ(stadium_block_heat_sum(NODE), decayed(4096, 1) + 2048);
    EXPECT_EQ(stadium_conserved(NODE), 1);
    bool found = false;
    uint64_t at = stadium_block_probe(stadium_slot_of(NODE), 100, &found);
    ASSERT_TRUE(found);
    const StadiumBlockEntry& entry = stadium_block_table()[at];
    EXPECT_EQ(entry.clock, 8u);
    EXPECT_EQ(stadium_cells()[entry.cell].behaviour, STADIUM_MIGRATE);
    EXPECT_EQ(stadium_cells()[entry.cell].payload, 100u);
    // The same block of another identity is another patron.
    stadium_block_touch(HERA, 100, 8);
    EXPECT_EQ(stadium_block_heat_sum(HERA), 2048u);
    EXPECT_EQ(stadium_block_heat_sum(NODE), decayed(4096, 1) + 2048);
  });
}

TEST(StadiumBlocks, TheDrawStopsAtTheFloor) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    stadium_reservoir_withdraw(NODE, Q48_ONE - FLOOR - 1000);
    EXPECT_EQ(stadium_block_draw(NODE, 2048), 1000u);
    EXPECT_EQ(stadium_block_draw(NODE, 2048), 0u);
    stadium_block_touch(NODE, 3, 1);  // admitted with heat 0: a free cell is there
    bool found = false;
    stadium_block_probe(stadium_slot_of(NODE), 3, &found);
    EXPECT_TRUE(found);
    EXPECT_EQ(stadium_reservoir(NODE), FLOOR);
    EXPECT_EQ(stadium_block_draw(VmId{9, 9}, 2048), 0u);
  });
}

// NODE's slot holds 32 cells here; filling it with hotter patrons evicts the
// block patron, and the next touch of the block counts one eviction and
// readmits it into the same entry.
TEST(StadiumBlocks, APatronLostToPressureIsCountedAndReadmittedInPlace) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    int64_t slot = stadium_slot_of(NODE);
    stadium_block_touch(NODE, 42, 1);
    bool found = false;
    uint64_t at = stadium_block_probe(slot, 42, &found);
    ASSERT_TRUE(found);
    int64_t first = stadium_block_table()[at].cell;
    stadium_cell_set_heat(NODE, first, 1);  // the coldest
    uint64_t free = quota(NODE).free_count;
    for (uint64_t i = 0; i < free; i++) ASSERT_GE(admit_drawn(NODE, 1000 + i, 10), 0);
    ASSERT_GE(admit_drawn(NODE, 5000, 10), 0);  // displaces block 42
    EXPECT_FALSE(stadium_cell_is(NODE, first, 42, STADIUM_MIGRATE));
    stadium_block_touch(NODE, 42, 1);
    uint64_t p = 0, e = 0;
    stadium_block_counters(NODE, &p, &e);
    EXPECT_EQ(e, 1u);
    EXPECT_EQ(p, 2u);
    EXPECT_EQ(stadium_block_probe(slot, 42, &found), at);  // the same entry
    EXPECT_TRUE(found);
    EXPECT_EQ(stadium_block_heat_sum(NODE), 2048u);
    EXPECT_EQ(stadium_conserved(NODE), 1);
  });
}

// Every key touched once and then lost: without reuse of stale entries the
// table would fill after 2 x cells keys and drop every later block. Keys of
// two slots share the table.
TEST(StadiumBlocks, StaleEntriesAreReusedSoTheTableNeverFills) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    uint64_t size = stadium_block_table_size();
    ASSERT_EQ(size, 2 * stadium_cell_count());
    const VmId ids[] = {HERA, NODE};
    uint64_t admitted = 0;
    for (uint32_t i = 0; i < 3 * size; i++) {
      VmId id = ids[i % 2];
      int64_t slot = stadium_slot_of(id);
      stadium_block_touch(id, 1 + i, i);
      bool found = false;
      uint64_t at = stadium_block_probe(slot, 1 + i, &found);
      ASSERT_TRUE(found) << "block " << 1 + i << " dropped";
      int64_t cell = stadium_block_table()[at].cell;
      ASSERT_TRUE(stadium_cell_is(id, cell, 1 + i, STADIUM_MIGRATE));
      admitted++;
      ASSERT_EQ(stadium_evict_own(id, cell), 0);
    }
    uint64_t p0 = 0, e0 = 0, p1 = 0, e1 = 0;
    stadium_block_counters(HERA, &p0, &e0);
    stadium_block_counters(NODE, &p1, &e1);
    EXPECT_EQ(p0 + p1, admitted);
    // Each lost patron is counted once its entry is met again; the rest are
    // still used entries.
    uint64_t empty = 0, used = 0;
    for (uint64_t i = 0; i < size; i++) {
      empty += stadium_block_table()[i].state == STADIUM_BLOCK_EMPTY;
      used += stadium_block_table()[i].state == STADIUM_BLOCK_USED;
    }
    EXPECT_EQ(e0 + e1 + used, admitted);
    EXPECT_GE(empty, size / 4) << "probes still end early";
    EXPECT_EQ(stadium_conserved(HERA), 1);
    EXPECT_EQ(stadium_conserved(NODE), 1);
  });
}

// A block patron lost to an eviction leaves its cell on the free list; a
// quota birth moves the cell to a new identity, which admits the same block
// into it. The old entry must not feed or decay the new owner's patron.
TEST(StadiumBlocks, AStaleEntryNeverReachesAnotherIdentitysCell) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    stadium_block_touch(NODE, 5, 1);
    bool found = false;
    int64_t cell = stadium_block_table()[stadium_block_probe(stadium_slot_of(NODE), 5, &found)].cell;
    ASSERT_TRUE(found);
    ASSERT_EQ(stadium_evict_own(NODE, cell), 0);
    ASSERT_EQ(stadium_quota_birth(OTHER, NODE), 0);
    stadium_block_touch(OTHER, 5, 1);
    ASSERT_TRUE(stadium_cell_is(OTHER, cell, 5, STADIUM_MIGRATE));
    stadium_block_touch(NODE, 5, 3);
    EXPECT_EQ(stadium_cells()[cell].heat, 2048u);  // neither fed nor decayed by NODE
    EXPECT_EQ(stadium_conserved(NODE), 1);
    EXPECT_EQ(stadium_conserved(OTHER), 1);
    EXPECT_EQ(stadium_block_heat_sum(NODE), 2048u);  // readmitted in its own slot
    uint64_t p = 0, e = 0;
    stadium_block_counters(NODE, &p, &e);
    EXPECT_EQ(p, 2u);
    EXPECT_EQ(e, 1u);
  });
}

TEST(StadiumBlocks, TheReportShowsCountersAndTheBlockHeat) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    stadium_block_touch(NODE, 9, 1);
    stadium_block_touch(NODE, 10, 1);
    fake::uart_clear();
    stadium_blocks_report(NODE);
    EXPECT_EQ(output(),
              "Stadium blocks: promotions=2 evictions=0\n"
              "Stadium blocks resident_sum=4096 reservoir=61440 (block-only term, not a standalone Q48_ONE check "
              "-- reservoir is shared)\n");
  });
}

// A quota slot that retires and goes to a new identity starts with no block
// entries and zero counters.
TEST(StadiumBlocks, ASlotGivenToANewIdentityStartsClean) {
  fresh::run([] {
    ASSERT_TRUE(node_stadium());
    stadium_block_touch(NODE, 77, 1);
    int64_t slot = stadium_slot_of(NODE);
    ASSERT_EQ(stadium_quota_retire(NODE, HERA), 0);
    ASSERT_EQ(stadium_quota_birth(OTHER, HERA), 0);
    ASSERT_EQ(stadium_slot_of(OTHER), slot);
    uint64_t p = 9, e = 9;
    stadium_block_counters(OTHER, &p, &e);
    EXPECT_EQ(p, 0u);
    EXPECT_EQ(e, 0u);
    bool found = true;
    stadium_block_probe(slot, 77, &found);
    EXPECT_FALSE(found);
  });
}

// ---- The block words feed the running VM's quota ----------------------------------------------

class StadiumBlockWords : public blockvm::BlockVm {};

// BLOCK and UPDATE stamp the patron with the VM's heat clock; evicting the
// patron (MIGRATE) writes the changed block to its disk.
TEST_F(StadiumBlockWords, EvictingABlockPatronFlushesTheBlock) {
  fresh::run([this] {
    ASSERT_EQ(stadium_init(vm_id_mama()), 0);
    ASSERT_EQ(session_table_init(), 0);
    ASSERT_EQ(stadium_seat_hera(), 0);
    stadium_words_init();
    stadium_blocks_init();
    ASSERT_TRUE(vm_id_equal(vm()->identity, vm_id_mama()));
    blktest::HostDisk& d = formatted_disk();
    vm()->engine.heat_clock = 41;
    ASSERT_FALSE(run("3073 BLOCK 65 SWAP C! UPDATE").error);
    bool found = false;
    uint64_t at = stadium_block_probe(0, 3073, &found);
    ASSERT_TRUE(found);
    const StadiumBlockEntry& e = stadium_block_table()[at];
    EXPECT_EQ(e.clock, 41u);
    int64_t cell = e.cell;
    ASSERT_TRUE(stadium_cell_is(vm_id_mama(), cell, 3073, STADIUM_MIGRATE));
    EXPECT_EQ(d.mem[disk_offset(d, 3073)], 0) << "UPDATE alone leaves it in the page cache";
    EXPECT_EQ(stadium_evict_own(VmId{0, 5}, cell), -1);  // not its cell
    EXPECT_EQ(d.mem[disk_offset(d, 3073)], 0);
    EXPECT_EQ(stadium_evict_own(vm_id_mama(), cell), 0);
    EXPECT_EQ(d.mem[disk_offset(d, 3073)], 65) << "the MIGRATE eviction flushed it";
    EXPECT_EQ(stadium_conserved(vm_id_mama()), 1);
  });
}

// ---- Conservation fuzz over every feeder -----------------------------------------------------

// The checks run after every one of 200k operations under the sanitizers,
// so they are compiled optimised and walk only what is resident.
#pragma GCC push_options
#pragma GCC optimize("O2")

bool resident_bit(const StadiumPoolView& v, uint64_t c) { return (v.bitmap[c / 8] >> (c % 8)) & 1; }

// After every operation: every in-use identity holds exactly Q48_ONE (its
// resident list's heat, reservoir and consumed total) and the lists account
// for every cell: each resident list is well linked, holds only resident
// cells of its own slot, and together they hold every set bit; every free
// head is a free cell of its slot; free counts and resident cells add up to
// the pool.
std::string quick_fault() {
  StadiumPoolView v = stadium_pool_view();
  uint64_t resident = 0, free = 0, in_use = 0, total = 0;
  for (uint64_t s = 0; s < v.slot_count; s++) {
    const StadiumQuota& q = v.quotas[s];
    if (!q.in_use) {
      if (q.free_head != -1 || q.resident_head != -1 || q.free_count) return "a free slot holds cells";
      continue;
    }
    in_use++;
    uint64_t n = 0, heat = 0;
    int32_t prev = -1;
    for (int64_t c = q.resident_head; c >= 0; c = v.next[c]) {
      uint64_t u = static_cast<uint64_t>(c);
      if (u >= v.cell_count || v.owner[u] != s || !resident_bit(v, u) || v.prev[u] != prev || ++n > v.cell_count)
        return "resident list of slot " + std::to_string(s) + " broken";
      heat += v.cells[u].heat;
      prev = static_cast<int32_t>(c);
    }
    if (q.free_head >= 0) {
      uint64_t h = static_cast<uint64_t>(q.free_head);
      if (h >= v.cell_count || v.owner[h] != s || resident_bit(v, h) || q.free_count == 0)
        return "free head of slot " + std::to_string(s) + " wrong";
    } else if (q.free_count) {
      return "free_count of slot " + std::to_string(s) + " without a list";
    }
    if (heat + q.reservoir + q.consumed != Q48_ONE)
      return "slot " + std::to_string(s) + " holds " + std::to_string(heat + q.reservoir + q.consumed);
    total += heat + q.reservoir + q.consumed;
    resident += n;
    free += q.free_count;
  }
  uint64_t bits = 0;
  for (uint64_t i = 0; i < v.cell_count / 8; i++) bits += static_cast<uint64_t>(__builtin_popcount(v.bitmap[i]));
  for (uint64_t c = v.cell_count / 8 * 8; c < v.cell_count; c++) bits += resident_bit(v, c);
  if (bits != resident) return "resident bits outside the resident lists";
  if (resident + free != v.cell_count) return "free counts and residents do not add up to the pool";
  if (total != Q48_ONE * in_use) return "the pool's total drifted";
  return "";
}

// Now and then, and at the end: every cell in one pass and every free list
// walked whole (each free cell zeroed, on its own slot's list, free_count
// its length), and every resident block patron found through the block
// table.
std::string full_fault() {
  StadiumPoolView v = stadium_pool_view();
  std::vector<uint64_t> free(v.slot_count, 0);
  for (uint64_t c = 0; c < v.cell_count; c++) {
    if (v.owner[c] >= v.slot_count) return "cell " + std::to_string(c) + " has no slot";
    const StadiumCell& f = v.cells[c];
    if (resident_bit(v, c)) {
      if (f.behaviour != STADIUM_MIGRATE) continue;
      bool found = false;
      uint64_t at = stadium_block_probe(v.owner[c], static_cast<uint32_t>(f.payload), &found);
      if (!found || stadium_block_table()[at].cell != static_cast<int64_t>(c))
        return "block patron in cell " + std::to_string(c) + " is not tracked";
      continue;
    }
    if (f.heat || f.payload || f.touches || f.flags || f.lock != -1) return "free cell " + std::to_string(c) + " not clear";
    free[v.owner[c]]++;
  }
  for (uint64_t s = 0; s < v.slot_count; s++) {
    const StadiumQuota& q = v.quotas[s];
    uint64_t n = 0;
    for (int64_t c = q.free_head; c >= 0;
         c = v.cells[c].next_free == STADIUM_NO_NEXT ? -1 : static_cast<int64_t>(v.cells[c].next_free)) {
      uint64_t u = static_cast<uint64_t>(c);
      if (u >= v.cell_count || v.owner[u] != s || resident_bit(v, u) || ++n > v.cell_count)
        return "free list of slot " + std::to_string(s) + " broken";
    }
    if (n != q.free_count || n != free[s]) return "free list of slot " + std::to_string(s) + " misses cells";
  }
  return quick_fault();
}

#pragma GCC pop_options

struct Rng {
  uint64_t s;
  uint64_t next() {
    s += 0x9E3779B97F4A7C15ull;
    uint64_t z = s;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return next() % n; }
};

VmId node_id(uint64_t n) { return VmId{0x4E4F444500000000ull, n}; }

// 200k seeded operations over 8 node identities on a pool of about 15k
// cells. Their quotas are born down a chain from Hera's, each taking half
// of its parent's free cells, so the last slots hold a few dozen cells and
// feel admission pressure. Operations: word touches and batches with ids
// that every identity shares, block touches, opcode feeds, FORGET,
// evictions and heat changes aimed at any cell of the pool (only the
// caller's own may change), reservoir draws and admissions, consumption,
// clock steps, and v4-style retirement and rebirth.
TEST(StadiumFuzz, ConservationHoldsAcrossEveryFeeder) {
  fresh::run([] {
    ASSERT_TRUE(stadium_over(95 * MiB));
    stadium_blocks_init();
    stadium_opcodes_init();
    ASSERT_GE(stadium_slot_count(), 9u);
    constexpr uint32_t N = 8;
    VmId ids[N];
    for (uint32_t i = 0; i < N; i++) {
      ids[i] = node_id(100 + i);
      ASSERT_EQ(stadium_quota_birth(ids[i], i == 0 ? HERA : ids[i - 1]), 0);
    }
    ASSERT_LT(quota(ids[N - 1]).free_count, 120u);
    ASSERT_EQ(full_fault(), "");
    uint64_t clock[N] = {};
    uint64_t counters[N][STADIUM_OPCODES] = {};
    std::vector<int64_t> admitted[N];
    uint64_t generation = 0, retirements = 0, refused_foreign = 0;
    Rng rng{20261229};
    const uint64_t cells = stadium_cell_count();

    for (uint32_t step = 0; step < 200000; step++) {
      uint32_t who = static_cast<uint32_t>(rng.below(N));
      VmId id = ids[who];
      switch (rng.below(16)) {
        case 0:
        case 1:
        case 2: {
          uint32_t w = rng.below(64) == 0 ? (rng.below(2) ? 1024u : 0xFFFFFFFFu) : static_cast<uint32_t>(rng.below(100));
          stadium_word_touch(id, w, clock[who]);
          break;
        }
        case 3: {
          uint32_t w[6];
          uint64_t n[6];
          for (uint32_t i = 0; i < 6; i++) {
            w[i] = static_cast<uint32_t>(rng.below(110));
            n[i] = rng.below(4) == 0 ? 0 : rng.below(40);
          }
          stadium_word_touch_batch(id, w, n, 6, clock[who]);
          break;
        }
        case 4:
        case 5:
        case 6:
          stadium_block_touch(id, static_cast<uint32_t>(1 + rng.below(48)), clock[who]);
          break;
        case 7:
          for (uint32_t op = 0; op < STADIUM_OPCODES; op++)
            if (rng.below(3) == 0) counters[who][op] += rng.below(50);
          stadium_opcode_feed(id, counters[who], clock[who]);
          break;
        case 8:
          stadium_word_evict(id, static_cast<uint32_t>(rng.below(100)));
          break;
        case 9: {
          int64_t c = static_cast<int64_t>(rng.below(cells));
          if (rng.below(2)) {  // one of its own block patrons, if there
            bool found = false;
            uint64_t at = stadium_block_probe(stadium_slot_of(id), static_cast<uint32_t>(1 + rng.below(48)), &found);
            if (found) c = stadium_block_table()[at].cell;
          }
          bool own = stadium_cell_owner_slot(id, c) >= 0;
          int32_t r = stadium_evict_own(id, c);
          if (!own) {
            ASSERT_EQ(r, -1) << "step " << step;
            refused_foreign++;
          }
          break;
        }
        case 10:
          stadium_cell_set_heat(id, static_cast<int64_t>(rng.below(cells)), rng.below(6000));
          break;
        case 11: {
          // Withdraw, admit, deposit on refusal; at most 16 such patrons each.
          std::vector<int64_t>& mine = admitted[who];
          if (mine.size() >= 16) {
            stadium_evict_own(id, mine.front());
            mine.erase(mine.begin());
          }
          int64_t c = admit_drawn(id, 5000 + rng.below(100), rng.below(4000), static_cast<uint8_t>(1 + rng.below(2)));
          if (c >= 0) mine.push_back(c);
          break;
        }
        case 12: {
          int64_t c = static_cast<int64_t>(rng.below(cells));
          if (stadium_cell_owner_slot(id, c) >= 0) {
            uint64_t h = stadium_cell_heat(id, c), keep = h / 2;
            stadium_cells()[c].heat = keep;  // consumption: the rest goes to consumed
            stadium_consumed_add(id, h - keep);
          }
          break;
        }
        case 13:
        case 14:
          clock[who] += rng.below(3);
          break;
        case 15:
          if (rng.below(16) == 0) {
            // A node dies and a new one takes a slot.
            stadium_opcodes_reset(id);
            VmId heir = ids[rng.below(N)];
            if (vm_id_equal(heir, id)) heir = HERA;
            ASSERT_EQ(stadium_quota_retire(id, heir), 0) << "step " << step;
            // The parent's free cells may have carried patrons of the parent.
            VmId fresh_id = node_id(1000 + generation++);
            VmId parent = ids[rng.below(N)];
            if (vm_id_equal(parent, id) || quota(parent).free_count < 2) parent = stadium_richest_identity();
            ASSERT_EQ(stadium_quota_birth(fresh_id, parent), 0) << "step " << step;
            ids[who] = fresh_id;
            clock[who] = 0;
            for (uint64_t& k : counters[who]) k = 0;
            admitted[who].clear();
            retirements++;
          }
          break;
      }
      std::string fault = quick_fault();
      ASSERT_EQ(fault, "") << "step " << step;
      if (step % 512 == 0) {
        ASSERT_EQ(full_fault(), "") << "step " << step;
      }
    }
    EXPECT_EQ(full_fault(), "");
    EXPECT_GT(retirements, 50u);
    EXPECT_GT(refused_foreign, 1000u);
    uint64_t evictions = 0;
    for (VmId id : ids) {
      uint64_t p = 0, e = 0;
      stadium_block_counters(id, &p, &e);
      evictions += e;
    }
    EXPECT_GT(evictions, 0u) << "block patrons were lost to pressure and found stale";
  });
}

}  // namespace
