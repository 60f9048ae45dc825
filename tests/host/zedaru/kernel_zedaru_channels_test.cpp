// Kernel-Zedaru channels: the table and its start-up line, membership rules,
// publishing to the members, the channel-open negotiation and the Forth
// policy word that decides it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "engine/stadium.h"
#include "fixtures/vm_session.h"

namespace {

// Exercises the channel table, its member lists, publishing and the negotiation that opens a
// channel between two identities. The kernel tables are set up once and shared by the tests, so
// each test drains the queues it fills and the fixture closes the channels left open. Messages are
// charged to the sender: an identity with a quota can send, while one without can still receive.
// The last test runs the Forth policy word whose answer is a yes or no of the kind
// kh_channel_negotiate takes as its last argument.
constexpr VmId kHera{0, 0};
constexpr VmId kPublisher{0x21, 0x7C};
// The responder is given a quota in the suite set-up; the requester and the members are not, and
// the tests rely on that difference.
constexpr VmId kResponder{0x22, 0x7C};
constexpr VmId kRequester{0x23, 0x7C};
constexpr VmId kMembers[3] = {{0x31, 0x7C}, {0x32, 0x7C}, {0x33, 0x7C}};

// Makes distinct identities without a quota. The second field, 0x7D, keeps them apart from the
// constants above, which use 0x7C or zero.
VmId member(uint64_t i) { return VmId{0x1000 + i, 0x7D}; }

// Takes every queued message off the identity's queue; returns their types.
std::vector<uint32_t> drain(VmId id) {
  std::vector<uint32_t> types;
  // Peeking does not remove the message, so the loop ends only because of the pop. The type is
  // copied out before the message is released.
  while (KhMessage* m = kh_queue_peek(id)) {
    types.push_back(m->type);
    kh_release(m);
    kh_queue_pop(id);
  }
  return types;
}

class Channels : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    vmtest::ensure_kernel_heap();
    console_serial_init(0);
    fake::uart_clear();
    // The static initialiser runs once per process, and && stops at the first step that fails. The
    // order matters: the channel table takes its size from the stadium, and Hera is seated before
    // the quotas that name her are created.
    static bool ready = stadium_init_boot() == 0 && session_table_init() == 0 && kh_channels_init() == 0 &&
                        kh_queues_init() == 0 && stadium_seat_hera() == 0 &&
                        stadium_quota_birth(kPublisher, kHera) == 0 && stadium_quota_birth(kResponder, kHera) == 0;
    ASSERT_TRUE(ready);
    // Also static: if the suite is set up again, the console has been cleared but the start-up
    // lines are not printed a second time, so the first capture is kept.
    static std::string boot_lines = vmtest::normalise(fake::uart_output());
    lines_ = &boot_lines;
  }
  void TearDown() override {
    // Starts at 1 because channel 0 refuses to close. Ids that are already closed just return -1,
    // which is ignored.
    for (int32_t id = 1; id < static_cast<int32_t>(kh_channel_slots()); id++) kh_channel_close(id);
    EXPECT_EQ(kh_slot_free_index(), 0);
    EXPECT_EQ(kh_ledger_audit(), 1);
  }
  static std::string* lines_;
};
std::string* Channels::lines_ = nullptr;

TEST_F(Channels, TableAndChannelZero) {
  const uint64_t n = kh_channel_slots();
  ASSERT_EQ(n, stadium_slot_count());
  ASSERT_GE(n, 3u) << "the tests need two channels besides channel 0";
  EXPECT_NE(lines_->find("Kernel-Zedaru: " + std::to_string(n) + " channel slots\n"), std::string::npos) << *lines_;
  EXPECT_NE(lines_->find("Kernel-Zedaru: " + std::to_string(n) + " pending-queue slots\n"), std::string::npos);

  EXPECT_EQ(kh_channel_valid(0), 1);
  EXPECT_EQ(kh_channel_close(0), -1);
  EXPECT_EQ(kh_channel_valid(0), 1);
  std::vector<int32_t> opened;
  // Opens until the table is full. The ids must come out ascending from 1, and n - 1 of them,
  // because channel 0 is open from the start.
  for (int32_t id; (id = kh_channel_open()) >= 0;) opened.push_back(id);
  ASSERT_EQ(opened.size(), n - 1);
  for (uint64_t i = 0; i < opened.size(); i++) EXPECT_EQ(opened[i], static_cast<int32_t>(i + 1));
  EXPECT_EQ(kh_channel_close(opened[0]), 0);
  EXPECT_EQ(kh_channel_close(opened[0]), -1) << "already closed";
  EXPECT_EQ(kh_channel_open(), opened[0]) << "the lowest free id again";

  const int32_t n32 = static_cast<int32_t>(n);
  // Covers both sides of the range, including n itself, the first id past the end. The yes-or-no
  // questions answer 0 for a bad id, while the other calls return -1.
  for (int32_t bad : {-1, n32, n32 + 5}) {
    EXPECT_EQ(kh_channel_valid(bad), 0) << bad;
    EXPECT_EQ(kh_channel_close(bad), -1) << bad;
    EXPECT_EQ(kh_channel_subscribe(bad, kHera), -1) << bad;
    EXPECT_EQ(kh_channel_member_count(bad), -1) << bad;
    EXPECT_EQ(kh_channel_is_member(bad, kHera), 0) << bad;
  }
}

TEST_F(Channels, MembersKeepTheirOrderAndAreCounted) {
  int32_t ch = kh_channel_open();
  ASSERT_GT(ch, 0);
  for (uint64_t i = 0; i < 3; i++) ASSERT_EQ(kh_channel_subscribe(ch, member(i)), 0);
  EXPECT_EQ(kh_channel_subscribe(ch, member(1)), -1) << "no duplicates";
  EXPECT_EQ(kh_channel_unsubscribe(ch, member(0)), 0);
  EXPECT_EQ(kh_channel_unsubscribe(ch, member(0)), -1);
  const KhChannel* c = kh_channel_get(ch);
  ASSERT_EQ(kh_channel_member_count(ch), 2);
  // Removing the first member moves the others down one place without reordering them.
  EXPECT_TRUE(vm_id_equal(c->members[0], member(1)));
  EXPECT_TRUE(vm_id_equal(c->members[1], member(2)));

  // Two members remain, and i runs from 3 to 64, which adds 62 and fills the list to exactly 64.
  for (uint64_t i = 3; i <= KH_CHANNEL_MEMBERS; i++) ASSERT_EQ(kh_channel_subscribe(ch, member(i)), 0) << i;
  EXPECT_EQ(kh_channel_member_count(ch), 64);
  EXPECT_EQ(kh_channel_subscribe(ch, member(100)), -1) << "the 65th member";
  EXPECT_EQ(kh_channel_is_member(ch, member(100)), 0);

  ASSERT_EQ(kh_channel_close(ch), 0);
  EXPECT_EQ(kh_channel_is_member(ch, member(1)), 0);
  EXPECT_EQ(kh_channel_subscribe(ch, member(1)), -1) << "closed";
  // The lowest free id is handed out again, so this is the same table entry, and its former
  // members must not reappear.
  ASSERT_EQ(kh_channel_open(), ch);
  EXPECT_EQ(kh_channel_member_count(ch), 0) << "an open starts empty";
}

TEST_F(Channels, PublishReachesEveryMember) {
  int32_t ch = kh_channel_open();
  ASSERT_GT(ch, 0);
  for (VmId m : kMembers) ASSERT_EQ(kh_channel_subscribe(ch, m), 0);
  // The result is the number of members reached. A null payload is accepted when the length is 0.
  EXPECT_EQ(kh_publish(kPublisher, ch, 0, "1 2", 3), 3);
  EXPECT_EQ(kh_publish(kPublisher, ch, 0, nullptr, 0), 3);
  for (VmId m : kMembers) {
    ASSERT_EQ(kh_queued_count(m), 2);
    // The queue is first in, first out: the three-byte message is at the front, ahead of the empty
    // one.
    KhMessage* first = kh_queue_peek(m);
    EXPECT_EQ(first->channel, static_cast<uint32_t>(ch));
    EXPECT_EQ(first->length, 3u);
  }
  std::string big(1025, ' ');
  EXPECT_EQ(kh_publish(kPublisher, ch, 0, big.data(), 1025), -1);
  EXPECT_EQ(kh_publish(kPublisher, ch + 1, 0, "1", 1), -1) << "not open";
  // A sender without a quota reaches nobody.
  EXPECT_EQ(kh_publish(member(7), ch, 0, "1", 1), 0);
  // Exactly two messages each shows that the refused publishes queued nothing.
  for (VmId m : kMembers) EXPECT_EQ(drain(m).size(), 2u);
  EXPECT_EQ(stadium_conserved(kPublisher), 1);
}

TEST_F(Channels, NegotiationTellsTheRequester) {
  // Sending needs a quota on the sender's side, so this direction fails while the reverse works.
  ASSERT_EQ(kh_send_empty(kRequester, kResponder), -1) << "the requester has no quota";
  ASSERT_EQ(kh_send_empty(kResponder, kRequester), 0);
  KhMessage* req = kh_queue_peek(kRequester);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->type, KH_MSG_EMPTY);
  EXPECT_EQ(req->length, 0u);
  drain(kRequester);

  // The last argument is the decision. A refusal returns -1 but still tells the requester with one
  // message.
  EXPECT_EQ(kh_channel_negotiate(kResponder, kRequester, 0), -1);
  EXPECT_EQ(drain(kRequester), (std::vector<uint32_t>{KH_MSG_CHANNEL_REFUSED}));

  int32_t ch = kh_channel_negotiate(kResponder, kRequester, 1);
  ASSERT_GT(ch, 0);
  EXPECT_EQ(kh_channel_is_member(ch, kRequester), 1);
  EXPECT_EQ(kh_channel_is_member(ch, kResponder), 1);
  // Both notices of an opened channel go to the requester; the responder learns the id from the
  // return value.
  EXPECT_EQ(kh_queued_count(kResponder), 0);
  ASSERT_EQ(kh_queued_count(kRequester), 2);
  EXPECT_EQ(kh_queue_peek(kRequester)->channel, static_cast<uint32_t>(ch));
  EXPECT_EQ(drain(kRequester), (std::vector<uint32_t>{KH_MSG_CHANNEL_OPENED, KH_MSG_CHANNEL_OPENED_PEER}));

  EXPECT_EQ(kh_channel_close_member(member(9), ch), -1) << "not a member";
  // One member closing ends the channel for both, so the responder is no longer in it and a
  // further close fails.
  EXPECT_EQ(kh_channel_close_member(kRequester, ch), 0);
  EXPECT_EQ(kh_channel_is_member(ch, kResponder), 0);
  EXPECT_EQ(kh_channel_close(ch), -1);
  // The requester joins channel 0 first, so the refusal that follows is due to the channel and not
  // to missing membership. It has to leave again because the tear-down never touches channel 0.
  EXPECT_EQ(kh_channel_subscribe(0, kRequester), 0);
  EXPECT_EQ(kh_channel_close_member(kRequester, 0), -1) << "channel 0 stays";
  EXPECT_EQ(kh_channel_unsubscribe(0, kRequester), 0);

  // With every id taken, an allowed request is refused too.
  while (kh_channel_open() >= 0) {
  }
  EXPECT_EQ(kh_channel_negotiate(kResponder, kRequester, 1), -1);
  EXPECT_EQ(drain(kRequester), (std::vector<uint32_t>{KH_MSG_CHANNEL_REFUSED}));
}

TEST_F(Channels, PolicyWordDecides) {
  vmtest::Session s;
  VM* vm = s.vm();
  // Without a policy word, or without a VM, the answer is no.
  EXPECT_EQ(kh_channel_policy(vm, kRequester), 0) << "no policy word";
  EXPECT_EQ(kh_channel_policy(nullptr, kRequester), 0);
  struct Row {
    const char* body;
    VmId requester;
    int32_t answer;
    int32_t dsp_after;  // a refusal for an error or an empty stack pops nothing
  };
  // Each row redefines the word, and the newest definition is the one that runs. A true flag of -1
  // is turned into 1: for {4, 5} both comparisons give -1 and so does AND, yet the answer is 1. In
  // the last row SWAP fails with one cell on the stack, which stays there and leaves dsp at 0.
  const Row rows[] = {
      {": ZEDARU-CHANNEL-OPEN? 2DROP 1 ;", kRequester, 1, -1},
      {": ZEDARU-CHANNEL-OPEN? 2DROP 0 ;", kRequester, 0, -1},
      // The high half is on top, the low half under it.
      {": ZEDARU-CHANNEL-OPEN? 5 = SWAP 4 = AND ;", VmId{4, 5}, 1, -1},
      {": ZEDARU-CHANNEL-OPEN? 5 = SWAP 4 = AND ;", VmId{5, 4}, 0, -1},
      {": ZEDARU-CHANNEL-OPEN? 2DROP ;", kRequester, 0, -1},
      {": ZEDARU-CHANNEL-OPEN? 2DROP 1 SWAP ;", kRequester, 0, 0},
  };
  for (const Row& r : rows) {
    vmtest::Result def = s.run(r.body);
    ASSERT_FALSE(def.error) << r.body << "\n" << def.output;
    // dsp_after is an absolute index, so the stack must be empty before the policy runs.
    s.clear_stacks();
    EXPECT_EQ(kh_channel_policy(vm, r.requester), r.answer) << r.body;
    // An error inside the policy word counts as a refusal and must not stay set in the VM.
    EXPECT_EQ(vm->error, 0u) << r.body;
    EXPECT_EQ(vm->dsp, r.dsp_after) << r.body;
  }
}

}  // namespace
