// Kernel-Zedaru held messages and delivery: holds paid from the sender's
// Stadium reservoir, the ledger and its audit, decay, a patron evicted behind
// the transport's back, sends refused without leaving anything held, delivery
// between two VMs with the receiver's state restored, and chunk reassembly.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "drevalcore/math/q48.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "engine/stadium.h"
#include "fixtures/vm_session.h"

namespace {

constexpr VmId kHera{0, 0};
constexpr VmId kHolder{0x11, 0x5A};   // takes every slot
constexpr VmId kDecayer{0x12, 0x5A};  // consumes and loses cells
constexpr VmId kSender{0x13, 0x5A};   // VM "one"
constexpr VmId kReceiver{0x14, 0x5A}; // VM "two"
constexpr VmId kStranger{0x99, 0x99}; // no registry record

// The totals as kh_ledger_get fills them. Apart from held they run on from test to test, so the
// tests compare them with a snapshot from the start and not with zero.
struct Ledger {
  uint64_t held, pulled, returned, consumed;
};
Ledger ledger() {
  Ledger l{};
  kh_ledger_get(&l.held, &l.pulled, &l.returned, &l.consumed);
  return l;
}

// One Stadium, one registry and the kernel-Zedaru tables for the program.
class Zedaru : public ::testing::Test {
 protected:
  // The derived fixtures inherit this, so it runs once per test suite and not once per program.
  // The function-local statics make the later runs reuse the first Hera and the first result; a
  // second boot of the tables would pull them from under the ids set up here.
  static void SetUpTestSuite() {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    static VM* hera = [] {
      VM* vm = new VM;
      vm_init(vm, vmtest::test_host());
      vm_mark_bootstrap_complete(vm);
      return vm;
    }();
    static bool ready = [] {
      if (stadium_init_boot() != 0 || session_table_init() != 0 || kh_channels_init() != 0 || kh_queues_init() != 0 ||
          stadium_seat_hera() != 0)
        return false;
      capsule_vm_registry_init(hera);
      // Only the two VM ids get registry records. kHolder and kDecayer have a quota but no record,
      // which is enough to pay for holds and sends.
      for (VmId id : {kSender, kReceiver}) {
        if (!capsule_vm_new_record(id, 0)) return false;
        capsule_vm_set_state(id, VM_STATE_LIVE);
      }
      for (VmId id : {kHolder, kDecayer, kSender, kReceiver})
        if (stadium_quota_birth(id, kHera) != 0) return false;
      return true;
    }();
    ASSERT_TRUE(ready);
  }
  void SetUp() override {
    // Slot 0 is the lowest slot, so 0 as the free index shows only that slot 0 is free; the held
    // total checked in TearDown covers the others.
    ASSERT_EQ(kh_slot_free_index(), 0) << "an earlier test left a slot held";
    start_ = ledger();
  }
  void TearDown() override {
    // The Delivery tests make a fixture member's VM current. That VM dies with the fixture after
    // this call, so the current pointer is cleared first.
    vm_set_current(nullptr);
    EXPECT_EQ(ledger().held, start_.held);
    EXPECT_EQ(kh_ledger_audit(), 1);
    EXPECT_EQ(kh_audit_failures(), 0u);
    EXPECT_EQ(kh_held_matches_resident(), 1);
    for (VmId id : {kHolder, kDecayer, kSender, kReceiver}) EXPECT_EQ(stadium_conserved(id), 1);
  }
  Ledger start_{};
};

TEST_F(Zedaru, AFullReservoirPaysForEverySlotAndAShortOneForNone) {
  const uint64_t r0 = stadium_reservoir(kHolder);
  ASSERT_EQ(r0, Q48_ONE);
  std::vector<KhMessage*> held;
  // With 65536 in the reservoir and 2048 per slot, heat and slots run out together: 32 x 2048 =
  // 65536. The loop ends at the first refused hold.
  for (;;) {
    KhMessage* m = nullptr;
    if (kh_hold(kHolder, &m) != 0) break;
    ASSERT_TRUE(m->in_use);
    EXPECT_TRUE(vm_id_equal(m->charged, kHolder));
    EXPECT_TRUE(stadium_cell_is(kHolder, m->cell, static_cast<uint64_t>(kh_slot_index(m)), STADIUM_DELIVER));
    held.push_back(m);
    // The message is already in the vector here, so the size counts the hold just made: after the
    // first one the reservoir is 65536 - 2048 = 63488.
    EXPECT_EQ(stadium_reservoir(kHolder), r0 - KH_SLOT_HEAT * held.size());
  }
  ASSERT_EQ(held.size(), 32u);
  EXPECT_EQ(kh_slot_free_index(), -1);
  Ledger l = ledger();
  EXPECT_EQ(l.held, start_.held + 32 * KH_SLOT_HEAT);
  EXPECT_EQ(l.pulled, start_.pulled + 32 * KH_SLOT_HEAT);
  EXPECT_EQ(l.returned, start_.returned);
  uint64_t count = 0;
  EXPECT_EQ(kh_held_resident_heat(&count), 32 * KH_SLOT_HEAT);
  EXPECT_EQ(count, 32u);

  // The 33rd fails for want of a slot, even for a full reservoir.
  KhMessage* extra = nullptr;
  // kDecayer has paid for nothing in this test, so its reservoir is not what refuses the hold, and
  // the refusal must not charge it either.
  const uint64_t other = stadium_reservoir(kDecayer);
  EXPECT_EQ(kh_hold(kDecayer, &extra), -1);
  EXPECT_EQ(stadium_reservoir(kDecayer), other);

  for (KhMessage* m : held) EXPECT_EQ(kh_release(m), 0);
  EXPECT_EQ(stadium_reservoir(kHolder), r0);
  EXPECT_EQ(ledger().returned, start_.returned + 32 * KH_SLOT_HEAT);
  EXPECT_EQ(kh_release(held[0]), -1) << "a second release";
  EXPECT_EQ(kh_release(nullptr), -1);
  EXPECT_EQ(kh_hold(kHolder, nullptr), -1);

  // 2047 in the reservoir: no hold, and the reservoir stays 2047.
  ASSERT_EQ(stadium_reservoir_withdraw(kHolder, r0 - 2047), r0 - 2047);
  KhMessage* m = nullptr;
  EXPECT_EQ(kh_hold(kHolder, &m), -1);
  EXPECT_EQ(stadium_reservoir(kHolder), 2047u);
  // Puts the withdrawn heat back. With 2047 left kHolder could not pay for one slot, and the later
  // test that sends from kHolder until it is refused would count no waiting message.
  stadium_reservoir_deposit(kHolder, r0 - 2047);
}

TEST_F(Zedaru, ConsumingBurnsHeatIntoTheConsumedTotals) {
  // Read and not assumed to be Q48_ONE: burnt heat does not come back, so this id's reservoir
  // shrinks with each consume.
  const uint64_t r0 = stadium_reservoir(kDecayer);
  const uint64_t vm_consumed = stadium_consumed(kDecayer);
  KhMessage* m = nullptr;
  ASSERT_EQ(kh_hold(kDecayer, &m), 0);
  ASSERT_EQ(kh_consume(m), 0);
  EXPECT_EQ(stadium_cell_heat(kDecayer, m->cell), 2037u);  // 2048 x 65208 / 65536, cut
  Ledger l = ledger();
  EXPECT_EQ(l.consumed, start_.consumed + 11);
  EXPECT_EQ(l.held, start_.held + 2037);
  EXPECT_EQ(stadium_consumed(kDecayer), vm_consumed + 11);
  EXPECT_EQ(stadium_conserved(kDecayer), 1);
  EXPECT_EQ(kh_held_matches_resident(), 1);
  ASSERT_EQ(kh_release(m), 0);
  // The hold took 2048 and the release gave back 2037, so the reservoir ends 11 short; those 11
  // are in the consumed totals.
  EXPECT_EQ(stadium_reservoir(kDecayer), r0 - 11);
  EXPECT_EQ(ledger().returned, start_.returned + 2037);
  EXPECT_EQ(kh_consume(m), -1) << "a free slot";
  EXPECT_EQ(kh_consume(nullptr), -1);
}

// The Stadium may evict a held message's patron (pressure, STADIUM-EVICT) and
// give the cell to someone else: the slot must not then act on that cell.
TEST_F(Zedaru, ASlotWhosePatronWasEvictedLeavesTheReusedCellAlone) {
  KhMessage* m = nullptr;
  ASSERT_EQ(kh_hold(kDecayer, &m), 0);
  // Kept apart from the message, because the checks after the release still need the cell's
  // number.
  const int64_t cell = m->cell;
  ASSERT_EQ(stadium_evict(cell), 0);
  StadiumCell other{};
  other.payload = 777;
  other.lock = -1;
  other.touches = 1;
  other.behaviour = STADIUM_COOL;
  // Getting the same cell back is what gives the test its meaning: the slot still names a cell
  // that now belongs to another payload of the same VM, so the owner alone cannot tell the two
  // apart.
  ASSERT_EQ(stadium_admit(kDecayer, &other), cell) << "the freed cell is reused first";

  EXPECT_EQ(kh_held_matches_resident(), 1);
  EXPECT_EQ(ledger().held, start_.held);
  // Eviction counts as a return of the full 2048, not as consumption, so held falls back to its
  // starting value before the slot is released.
  EXPECT_EQ(ledger().returned, start_.returned + KH_SLOT_HEAT);
  EXPECT_EQ(kh_consume(m), -1);
  // The answer is -1, yet the slot itself becomes free, as the next check shows. A caller must not
  // take -1 here to mean that the slot is still held.
  EXPECT_EQ(kh_release(m), -1) << "no cell left to evict";
  EXPECT_FALSE(m->in_use);
  EXPECT_TRUE(stadium_cell_is(kDecayer, cell, 777, STADIUM_COOL)) << "the other patron stays";
  EXPECT_EQ(stadium_evict(cell), 0);
}

TEST_F(Zedaru, TheLedgerTestFailsWhenAnyTotalIsOffByOne) {
  // The rule is pulled = held + returned + consumed, here 300 = 100 + 150 + 50. Each bad row moves
  // one term by one and leaves the other three alone.
  EXPECT_EQ(kh_ledger_balanced(100, 300, 150, 50), 1);
  const uint64_t bad[][4] = {{101, 300, 150, 50}, {100, 301, 150, 50}, {100, 300, 151, 50}, {100, 300, 150, 51}};
  for (const auto& b : bad) EXPECT_EQ(kh_ledger_balanced(b[0], b[1], b[2], b[3]), 0) << b[0] << b[1] << b[2] << b[3];
}

TEST_F(Zedaru, RefusedSendsLeaveNothingHeld) {
  // One byte more than the 1024 a payload holds.
  std::string big(1025, 'x');
  EXPECT_EQ(kh_send(kSender, kReceiver, 0, 0, big.data(), 1025), -1);
  EXPECT_EQ(kh_send(kSender, kReceiver, 0, 0, nullptr, 5), -1);
  // A sender without a quota has no reservoir.
  EXPECT_EQ(kh_send(kStranger, kReceiver, 0, 0, "1", 1), -1);

  // A full ring: 32 entries pushed by hand, then a send.
  KhQueue* q = kh_queue_get(kReceiver);
  ASSERT_NE(q, nullptr);
  // These entries go in without a hold, so no heat stands behind them. They are popped by hand
  // below and must not be delivered or released.
  for (int i = 0; i < 32; i++) ASSERT_EQ(kh_queue_push(q, 0), 0);
  EXPECT_EQ(kh_queue_push(q, 0), -1);
  const uint64_t r0 = stadium_reservoir(kSender);
  EXPECT_EQ(kh_send(kSender, kReceiver, 0, 0, "1", 1), -1);
  // A refused send must leave neither the 2048 charged nor a slot taken, whichever step refused
  // it.
  EXPECT_EQ(stadium_reservoir(kSender), r0);
  EXPECT_EQ(kh_slot_free_index(), 0);
  for (int i = 0; i < 32; i++) ASSERT_EQ(kh_queue_pop(kReceiver), 0);
  EXPECT_EQ(kh_queue_pop(kReceiver), -1);
  EXPECT_EQ(kh_queued_count(kReceiver), 0);
  EXPECT_FALSE(kh_any_queued());
}

// Receivers without a registry record (synthetic ids) get a queue only while
// messages wait for them, so they can never take the queue table for ever.
TEST_F(Zedaru, AReceiverWithoutARecordHoldsAQueueOnlyWhileMessagesWait) {
  ASSERT_EQ(kh_send(kSender, kStranger, 0, 0, "1", 1), 0);
  EXPECT_NE(kh_queue_find(kStranger), nullptr);
  EXPECT_EQ(kh_queued_count(kStranger), 1);
  KhMessage* m = kh_queue_peek(kStranger);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(kh_release(m), 0);
  EXPECT_EQ(kh_queue_pop(kStranger), 0);
  EXPECT_EQ(kh_queue_find(kStranger), nullptr) << "the emptied queue goes back";
  EXPECT_EQ(kh_queue_pop(kStranger), -1);

  // A registered receiver keeps its emptied queue.
  ASSERT_EQ(kh_send(kSender, kReceiver, 0, 0, "1", 1), 0);
  // Popping takes a message off its queue but does not free its slot, so both calls are needed.
  // The release comes first because peek can find the message only while it is queued.
  ASSERT_EQ(kh_release(kh_queue_peek(kReceiver)), 0);
  ASSERT_EQ(kh_queue_pop(kReceiver), 0);
  EXPECT_NE(kh_queue_find(kReceiver), nullptr);

  // Made-up receivers with messages waiting take queues until slots or
  // queues run out; draining them gives every queue back.
  uint64_t waiting = 0;
  while (waiting <= KH_SLOT_COUNT && kh_send(kHolder, VmId{0x78, waiting}, 0, 0, "1", 1) == 0) waiting++;
  // The count is also the id of the receiver that was refused: if 32 sends succeed, ids 0 to 31
  // have queues and id 32 must have none. The loop's bound lets the count reach 33 if nothing is
  // ever refused, and the check below then fails.
  EXPECT_GT(waiting, 0u);
  EXPECT_LE(waiting, KH_SLOT_COUNT);
  EXPECT_EQ(kh_queue_find(VmId{0x78, waiting}), nullptr) << "a refused send takes no queue";
  for (uint64_t i = 0; i < waiting; i++) {
    VmId id{0x78, i};
    ASSERT_EQ(kh_release(kh_queue_peek(id)), 0);
    ASSERT_EQ(kh_queue_pop(id), 0);
    EXPECT_EQ(kh_queue_find(id), nullptr);
  }

  // More made-up receivers than there are queues, one after another.
  const uint64_t queues = stadium_slot_count();
  // If emptied queues were not given back, the table would be full before the last rounds and a
  // send would fail. The sender never runs dry, since each release returns the heat of that round.
  for (uint64_t i = 0; i < queues + 3; i++) {
    VmId id{0x77, i};
    ASSERT_EQ(kh_send(kSender, id, 0, 0, "1", 1), 0) << i;
    ASSERT_EQ(kh_release(kh_queue_peek(id)), 0);
    ASSERT_EQ(kh_queue_pop(id), 0);
    ASSERT_EQ(kh_queue_find(id), nullptr) << i;
  }
  EXPECT_FALSE(kh_any_queued());
}

class Delivery : public Zedaru {
 protected:
  void SetUp() override {
    Zedaru::SetUp();
    // Messages are addressed to ids, so each session's VM takes on the id whose quota and registry
    // record were set up for the suite.
    one_.vm()->identity = kSender;
    two_.vm()->identity = kReceiver;
  }
  vmtest::Session one_, two_;
};

TEST_F(Delivery, TheReceiverInterpretsTheTextAndGetsItsStateBack) {
  ASSERT_EQ(kh_send(kSender, kReceiver, 0, 0, "1 2 +", 5), 0);
  EXPECT_EQ(kh_queued_count(kReceiver), 1);
  EXPECT_EQ(kh_queued_count(kSender), 0);
  KhMessage* m = kh_queue_peek(kReceiver);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->length, 5u);
  EXPECT_TRUE(vm_id_equal(m->sender, kSender));
  EXPECT_EQ(m->payload_ptr, m->payload);

  VM* two = two_.vm();
  // Imitates a VM interrupted in the middle of a line while compiling: position 6 is the L of
  // LINE. The delivered text must be interpreted despite the compile flag, and afterwards each of
  // these fields must read as it does here.
  std::strcpy(two->input.text, "OUTER LINE");
  two->input.length = 10;
  two->input.pos = 6;
  two->compile_flag = 1;
  two->error = 1;  // left by the word before: the text must still run
  EXPECT_EQ(kh_deliver(one_.vm()), 0) << "nothing queued for one";
  EXPECT_EQ(kh_deliver(two), 1);
  // dsp is the index of the top cell and -1 when the stack is empty, so 0 means that exactly one
  // cell, the sum, was left.
  ASSERT_EQ(two->dsp, 0);
  EXPECT_EQ(two->ds[0], 3);
  EXPECT_STREQ(two->input.text, "OUTER LINE");
  EXPECT_EQ(two->input.length, 10u);
  EXPECT_EQ(two->input.pos, 6u);
  EXPECT_EQ(two->compile_flag, 1u);
  EXPECT_EQ(two->error, 1u);
  // Cleared by hand because the delivery rightly put both back. The failing text below needs a
  // zero error flag at the start to show that it leaves none behind.
  two->compile_flag = 0;
  two->error = 0;
  EXPECT_EQ(kh_queued_count(kReceiver), 0);
  EXPECT_EQ(kh_deliver(two), 0);
  EXPECT_EQ(kh_deliver(nullptr), -1);

  // A failing text answers -1 and leaves no error flag behind.
  ASSERT_EQ(kh_send(kSender, kReceiver, 0, 0, "NO-SUCH-WORD", 12), 0);
  // A text that fails is still taken off the queue, so it is not tried again on the next delivery.
  EXPECT_EQ(kh_deliver(two), -1);
  EXPECT_EQ(two->error, 0u);
  EXPECT_EQ(kh_queued_count(kReceiver), 0);
}

TEST_F(Delivery, AMessageWaitsForItsVmsTurn) {
  ASSERT_EQ(kh_send(kSender, kReceiver, 0, 0, "42", 2), 0);
  // With another VM current, the delivery answers 0 and leaves the message queued, the same answer
  // as for an empty queue; only the console line and the count tell them apart.
  vm_set_current(one_.vm());
  fake::uart_clear();
  EXPECT_EQ(kh_deliver(two_.vm()), 0);
  EXPECT_NE(fake::uart_output().find("Kernel-Zedaru: message held -- its VM is not the one running"),
            std::string::npos);
  EXPECT_EQ(kh_queued_count(kReceiver), 1);
  EXPECT_EQ(two_.vm()->dsp, -1);

  // Its own turn inside a line: the inner interpreter hands it over after a
  // word of a colon body, and the rest of the line goes on.
  vm_set_current(two_.vm());
  two_.run(": PAIR 1 2 ;");
  // Defining PAIR does not run a colon body, so the message is still waiting for the next line.
  EXPECT_EQ(kh_queued_count(kReceiver), 1);
  vmtest::Result r = two_.run("PAIR 5");
  EXPECT_FALSE(r.error) << r.output;
  // The 42 lands between the 1 and the 2 of PAIR: the message came in after the first word of the
  // body, and then the body and the 5 went on.
  EXPECT_EQ(r.stack, (std::vector<Cell>{1, 42, 2, 5}));
  EXPECT_EQ(kh_queued_count(kReceiver), 0);
}

TEST_F(Delivery, TypesSevenAndTenAndAFullPayload) {
  // Length 2 sends the digit and the literal's own NUL.
  ASSERT_EQ(kh_send(kSender, kReceiver, KH_MSG_CONSOLE_CMD, 0, "7", 2), 0);
  fake::uart_clear();
  EXPECT_EQ(kh_deliver(two_.vm()), 1);
  // The line is printed while the message is still held, so held and pulled are each one slot up
  // and returned has not moved yet.
  std::string line = "Kernel-Zedaru CONSOLE-CMD-EVENT (real, Stage D): ledger held=" +
                     std::to_string(start_.held + KH_SLOT_HEAT) + " pulled=" +
                     std::to_string(start_.pulled + KH_SLOT_HEAT) + " returned=" + std::to_string(start_.returned) +
                     " consumed=" + std::to_string(start_.consumed) + " stadium_conserved(self)=true";
  EXPECT_NE(vmtest::normalise(fake::uart_output()).find(line), std::string::npos) << fake::uart_output();
  EXPECT_EQ(two_.vm()->ds[two_.vm()->dsp], 7);
  two_.clear_stacks();

  // Log records are never interpreted; without the disk log they are dropped.
  ASSERT_EQ(kh_send(kSender, kReceiver, KH_MSG_LOG_RECORDS, 0, "1 2 3", 5), 0);
  // Dropped records still count as delivered: the answer is 1 and the queue empties, but the stack
  // stays untouched.
  EXPECT_EQ(kh_deliver(two_.vm()), 1);
  EXPECT_EQ(two_.vm()->dsp, -1);
  EXPECT_EQ(kh_queued_count(kReceiver), 0);

  // 1024 bytes fill the payload with no NUL of their own.
  std::string full(1022, ' ');
  // The number sits in the last two bytes, so losing the final byte would give 9 and not 99.
  full += "99";
  ASSERT_EQ(kh_send(kSender, kReceiver, 0, 0, full.data(), 1024), 0);
  EXPECT_EQ(kh_queue_peek(kReceiver)->length, 1024u);
  EXPECT_EQ(kh_deliver(two_.vm()), 1);
  ASSERT_EQ(two_.vm()->dsp, 0);
  EXPECT_EQ(two_.vm()->ds[0], 99);
}

// ---- Chunks ------------------------------------------------------------------
TEST(Chunks, CountTable) {
  // A chunk carries 1012 bytes, the 1024 of a payload less the 12 of the header. So 1013 needs a
  // second chunk, and 32384 = 32 x 1012 exactly fills 32.
  const uint64_t rows[][2] = {{0, 0}, {1, 1}, {1012, 1}, {1013, 2}, {2024, 2}, {3000, 3}, {32384, 32}};
  for (const auto& r : rows) EXPECT_EQ(kh_chunk_count(r[0]), r[1]) << r[0];
}

class ChunkSend : public Zedaru {
 protected:
  // Sends 3000 bytes as chunks of message 197 and takes them off the queue.
  void SetUp() override {
    Zedaru::SetUp();
    // The pattern repeats every 256 bytes, and 1012 is not a multiple of that, so the chunks start
    // with different bytes (3, 175 and 91). Chunks joined in the wrong order therefore cannot
    // compare equal.
    for (uint64_t i = 0; i < sizeof data_; i++) data_[i] = static_cast<uint8_t>((7 * i + 3) % 256);
    const uint64_t n = kh_chunk_count(sizeof data_);
    ASSERT_EQ(n, 3u);
    for (uint32_t k = 0; k < n; k++) {
      // The last chunk takes what is left: 3000 - 2 x 1012 = 976 bytes. The others must be full.
      uint64_t len = k + 1 < n ? KH_CHUNK_DATA : sizeof data_ - k * KH_CHUNK_DATA;
      uint8_t buf[KH_PAYLOAD_MAX];
      KhChunkHeader h{197, k, k + 1 == n ? 1u : 0u};
      std::memcpy(buf, &h, sizeof h);
      std::memcpy(buf + sizeof h, data_ + k * KH_CHUNK_DATA, len);
      ASSERT_EQ(kh_send(kSender, kReceiver, 0, 0, buf, sizeof h + len), 0);
    }
    ASSERT_EQ(kh_queued_count(kReceiver), 3);
    for (int k = 0; k < 3; k++) {
      // The pointers stay good after the pop because the slots are still held; TearDown releases
      // them.
      chunks_.push_back(kh_queue_peek(kReceiver));
      ASSERT_EQ(kh_queue_pop(kReceiver), 0);
    }
  }
  void TearDown() override {
    // Has to come before the base TearDown, which expects the held total to be back at its
    // starting value.
    for (KhMessage* m : chunks_) kh_release(m);
    Zedaru::TearDown();
  }
  int32_t join(const std::vector<KhMessage*>& ms, uint64_t capacity = sizeof out_) {
    // The fill byte and the odd length are markers: expect_untouched finds them unchanged only if
    // a refused join wrote nothing.
    std::memset(out_, 0xEE, sizeof out_);
    length_ = 12345;
    return kh_chunk_reassemble(ms.data(), static_cast<uint32_t>(ms.size()), out_, capacity, &length_);
  }
  void expect_untouched() {
    EXPECT_EQ(length_, 12345u);
    for (uint8_t b : out_) ASSERT_EQ(b, 0xEE);
  }
  uint8_t data_[3000];
  uint8_t out_[3072];
  uint64_t length_ = 0;
  std::vector<KhMessage*> chunks_;
};

TEST_F(ChunkSend, SplitsAndJoinsInAnyOrder) {
  EXPECT_EQ(chunks_[0]->length, 12u + 1012);
  EXPECT_EQ(chunks_[1]->length, 12u + 1012);
  EXPECT_EQ(chunks_[2]->length, 12u + 976);
  // The index in each header, not the place in the array, decides where the data goes.
  ASSERT_EQ(join({chunks_[2], chunks_[1], chunks_[0]}), 0);
  EXPECT_EQ(length_, 3000u);
  EXPECT_EQ(std::memcmp(out_, data_, 3000), 0);
  ASSERT_EQ(join(chunks_), 0);
  EXPECT_EQ(std::memcmp(out_, data_, 3000), 0);
}

TEST_F(ChunkSend, BrokenSetsStoreNothing) {
  // Gives write access to the header inside the held message itself, so each change below must be
  // undone before the next case.
  auto header = [](KhMessage* m) { return reinterpret_cast<KhChunkHeader*>(m->payload); };
  struct Row {
    const char* what;
    std::vector<KhMessage*> ms;
    uint64_t capacity;
  };
  // The 2999 row is one byte short of the data. In the missing-chunk row the last chunk has index
  // 2 although only two messages are given.
  std::vector<Row> rows = {
      {"duplicate index", {chunks_[0], chunks_[0], chunks_[2]}, 3072},
      {"missing chunk", {chunks_[0], chunks_[2]}, 3072},
      {"capacity short", chunks_, 2999},
      {"null entry", {chunks_[0], nullptr, chunks_[2]}, 3072},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(join(r.ms, r.capacity), -1) << r.what;
    expect_untouched();
  }
  EXPECT_EQ(kh_chunk_reassemble(chunks_.data(), 0, out_, sizeof out_, &length_), -1);
  EXPECT_EQ(kh_chunk_reassemble(chunks_.data(), 3, out_, sizeof out_, nullptr), -1);

  header(chunks_[1])->message_id = 198;
  EXPECT_EQ(join(chunks_), -1) << "wrong id";
  expect_untouched();
  header(chunks_[1])->message_id = 197;
  header(chunks_[2])->last = 0;
  EXPECT_EQ(join(chunks_), -1) << "no last flag";
  header(chunks_[2])->last = 1;
  // Leaves the middle chunk 1011 data bytes. Only the last chunk may be short, or there would be a
  // gap before the next one's place.
  chunks_[1]->length -= 1;
  EXPECT_EQ(join(chunks_), -1) << "short middle chunk";
  expect_untouched();
  chunks_[1]->length += 1;
  // The same messages join again once repaired, so each refusal came from its single fault and the
  // failed attempts did not damage them.
  EXPECT_EQ(join(chunks_), 0);
}

}  // namespace
