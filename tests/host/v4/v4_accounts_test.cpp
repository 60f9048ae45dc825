// Node word accounts on dictionaries laid out by hand in the node system's
// entry layout: entries made and forgotten, the call hook (which calls are
// charged, the TTL countdown and the divert to the access-check word), the
// opcode hook, name lookups, the hot list, and the physics requests as a
// node makes them through port 0.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fixtures/v4_accounts_fixture.h"

namespace {

using namespace v4test;

// The address lies between 8192 and 29215, the return addresses at which the call hook charges a
// call, so calls made by code placed here are counted.
constexpr int64_t CALLER = 9000;  // code compiled into the dictionary area

// One rig with one node: p is the node's place and n points at its state. The member order
// matters, because members are initialised in the order they are declared and both p and n are
// made from rig.
struct Accounts : ::testing::Test {
  AccountsRig rig;
  uint32_t p = rig.add_node();
  NodeState* n = rig.node(p);

  // Entering rebuilds the accounts from the dictionary and installs the hooks. Words have to be
  // defined before it to be picked up, and heat set before it is lost.
  void enter() { v4_accounts_reset(rig.get(), p, n); }
  // Gives null when xt starts no word or when the entry's ID does not lead back to it, so a test
  // may dereference the result only for a word whose account is intact.
  WordAccount* acc(int64_t xt) { return v4_account_of(rig.get(), p, xt); }
  // Runs the node from addr until it reaches the halt at its end.
  void run(int64_t addr, int64_t halt, uint32_t limit = 1000) {
    n->P = addr;
    // One node_step runs a whole instruction cell, not a single opcode, so limit counts cells. The
    // loop ends as soon as P reaches halt, before the jump stored there runs.
    for (uint32_t i = 0; i < limit && n->P != halt && !n->stopped; i++) node_step(n, &n->hooks, n->opcode_counters);
    // A failed ASSERT returns from this helper only; the calling test goes on with its own checks.
    ASSERT_EQ(n->P, halt);
  }
  // Code at addr: a call of each target in turn, then a jump to itself; the
  // jump's address.
  int64_t calls(int64_t addr, std::initializer_list<int64_t> targets) {
    int64_t at = addr;
    // Each call fills a cell of its own, so the call at addr + i returns to addr + i + 1. Four
    // targets at 9000 put the halt at 9004.
    for (int64_t t : targets) n->ram[at++] = branch({}, OP_CALL, static_cast<uint32_t>(t));
    n->ram[at] = branch({}, OP_JUMP, static_cast<uint32_t>(at));
    return at;
  }
};

TEST_F(Accounts, AnEntryGetsItsStartBitAndAFreshAccount) {
  int64_t a = rig.define(p, "ALPHA");
  EXPECT_EQ(v4_word_start(rig.get(), p, a), 1);
  EXPECT_EQ(v4_word_start(rig.get(), p, a + 1), 0);
  EXPECT_EQ(v4_word_start(rig.get(), p, 3), 0) << "no word starts below 5";
  ASSERT_EQ(acc(a), rig.account(p, 0));
  EXPECT_EQ(acc(a)->xt, a);
  EXPECT_EQ(acc(a + 1), nullptr);

  // An ID the account row does not have: the start bit, no account.
  n->ram[rig.here[p] + 0] = 5000;
  // An entry built by hand: its xt lies four cells past the entry's start, which puts the ID at xt
  // - 4 and the flags at xt - 3. The 5000 just written is therefore this entry's ID.
  int64_t odd = rig.here[p] + 4;
  n->ram[odd - 2] = n->ram[a - 2];
  v4_word_defined(rig.get(), p, n, odd);
  EXPECT_EQ(v4_word_start(rig.get(), p, odd), 1);
  EXPECT_EQ(acc(odd), nullptr);
  // These must simply return: 4 is just under the lowest word start, 32768 is one past the last
  // RAM cell and -1 is negative.
  for (int64_t bad : {int64_t{4}, int64_t{32768}, int64_t{-1}}) v4_word_defined(rig.get(), p, n, bad);

  // The ID in the entry must lead back to it.
  n->ram[a - 4] = 7;
  EXPECT_EQ(acc(a), nullptr);
  n->ram[a - 4] = 0;

  // An ID taken again starts from nothing, and a release handle is given back.
  acc(a)->heat = 40;
  acc(a)->release = 0x1234;
  // Makes BETA take ID 0, which ALPHA still carries in its entry. Account 0 then holds BETA's xt,
  // and that mismatch is why acc(a) turns null below.
  rig.next_id[p] = 0;
  int64_t b = rig.define(p, "BETA");
  EXPECT_EQ(rig.account(p, 0)->xt, b);
  EXPECT_EQ(rig.account(p, 0)->heat, 0u);
  EXPECT_EQ(rig.released, std::vector<void*>{reinterpret_cast<void*>(0x1234)});
  EXPECT_EQ(acc(a), nullptr);
}

TEST_F(Accounts, EnteringTheSystemRebuildsTheRecordsFromTheDictionary) {
  int64_t a = rig.define(p, "ONE"), b = rig.define(p, "TWO");
  // Leftovers of three kinds are planted before the entry: heat on a live word, an account without
  // an entry, and start bits where no word lies. The rebuild has to clear them and still find ONE
  // and TWO.
  rig.account(p, 0)->heat = 9;
  rig.account(p, 5)->xt = 77;  // stale
  rig.starts[p * V4_WORD_START_BYTES + 100] = 0xFF;
  rig.now = 0;
  enter();
  EXPECT_EQ(rig.account(p, 0)->xt, a);
  EXPECT_EQ(rig.account(p, 0)->heat, 0u);
  EXPECT_EQ(rig.account(p, 1)->xt, b);
  EXPECT_EQ(rig.account(p, 5)->xt, 0);
  EXPECT_EQ(rig.starts[p * V4_WORD_START_BYTES + 100], 0);
  EXPECT_EQ(n->hooks.call_hook, v4_call_hook);
  EXPECT_EQ(n->hooks.opcode_hook, nullptr);
  EXPECT_EQ(n->hooks.opcode_trace, nullptr) << "given once a card traces";
  // The hook gets the place's device as its user pointer and works out from it whose accounts to
  // charge. The direct calls in the other tests pass the same pointer.
  EXPECT_EQ(n->hooks.call_hook_user, &rig.devices[p]);
  EXPECT_EQ(rig.phys(p)->on, 1);
  EXPECT_EQ(rig.phys(p)->decay_rate, 21845u);
  EXPECT_EQ(rig.phys(p)->words.window, 4096u);
}

TEST_F(Accounts, TheCallHookChargesCallsFromTheDictionaryExecuteAndTheInterpreter) {
  int64_t w = rig.define(p, "W");
  n->ram[rig.map.acl_callx] = 0;  // no access-check word: the TTL plays no part here
  enter();
  struct Case {
    const char* what;
    int64_t from;  // P when the hook runs: the return address
    int64_t target;
    bool charged;
  } cases[] = {
      {"compiled into a definition", 8192, w, true},
      {"the last cell of the dictionary area", 29215, w, true},
      {"the dictionary area's end", 29216, w, false},
      {"below the dictionary area", 8191, w, false},
      {"EXECUTE's call", rig.map.exec + 1, w, true},
      {"the interpreter's call", rig.map.runx + 1, w, true},
      {"the interpreter's call site itself", rig.map.runx, w, false},
      {"from the ROM", 0x8005, w, false},
      {"a target that starts no word", 8192, w + 1, false},
  };
  // Runs along with the table, so a row that is not charged also proves that executions,
  // since_drain and heat stayed where the row before left them.
  uint64_t charged = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // When the hook runs, P has already moved past the call. The limits are thus limits on return
    // addresses: a call at (RUNX) is seen as RUNX + 1, and RUNX itself does not count.
    n->P = c.from;
    EXPECT_EQ(v4_call_hook(&rig.devices[p], n, c.target), c.target);
    if (c.charged) charged++;
    EXPECT_EQ(acc(w)->executions, charged);
    EXPECT_EQ(acc(w)->since_drain, charged);
    EXPECT_EQ(acc(w)->heat, charged);
  }
  // The table charges four calls, so the average is four nested steps from 0, with heats 1, 2, 3
  // and 4 from the inside out. Another charged row needs another level here.
  EXPECT_EQ(acc(w)->ewma, v4_ewma(charged, v4_ewma(charged - 1, v4_ewma(charged - 2, v4_ewma(charged - 3, 0)))));
  EXPECT_EQ(rig.phys(p)->words.count, 0u) << "tracing is off until a card turns it on";

  // An ID past the row is not charged; a device of no place changes nothing.
  n->ram[w - 4] = 1024;
  n->P = 8192;
  EXPECT_EQ(v4_call_hook(&rig.devices[p], n, w), w);
  n->ram[w - 4] = 0;
  // A zeroed device outside the rig's array, from which the hook cannot derive a place. It still
  // has to return the target, or the node would call the wrong address.
  PortDevice stray{};
  EXPECT_EQ(v4_call_hook(&stray, n, w), w);
  EXPECT_EQ(acc(w)->executions, charged);

  // With the trace switch on, each charged call's ID goes onto the word trace.
  v4_l8_set_card(rig.get(), p, 16, 1);  // flag value 33: trace
  ASSERT_EQ(rig.phys(p)->trace, 1);
  n->P = 8192;
  v4_call_hook(&rig.devices[p], n, w);
  // The four calls charged before the switch are not added afterwards. W's ID is 0, the same as an
  // empty ring cell, so it is the count that shows something was pushed.
  EXPECT_EQ(rig.phys(p)->words.count, 1u);
  EXPECT_EQ(rig.phys(p)->words.ring[0], 0u);

  // Drained in index order and zeroed.
  std::vector<std::pair<uint32_t, uint64_t>> drained;
  // The callback is a plain function pointer and can capture nothing, so the vector travels
  // through the user pointer. It receives one pair: ID 0 with 5 calls, four from the table and one
  // traced.
  v4_drain_word_counts(
      rig.get(), p,
      [](void* u, uint32_t i, uint64_t c) { static_cast<decltype(drained)*>(u)->push_back({i, c}); }, &drained);
  EXPECT_EQ(drained, (std::vector<std::pair<uint32_t, uint64_t>>{{0, charged + 1}}));
  // Draining takes only the share counted since the last drain; the lifetime count in executions
  // stays.
  EXPECT_EQ(acc(w)->since_drain, 0u);
  EXPECT_EQ(acc(w)->executions, charged + 1);
}

TEST_F(Accounts, AWordWithTtl3RunsThreeTimesThenTheAccessCheckWordRechecksIt) {
  // W pushes 7; the access-check word drops the xt it is given and pushes 99.
  int64_t w = rig.define(p, "W", 3ll << V4_ENTRY_TTL_SHIFT, {ops({OP_FETCH_P, OP_RETURN}), 7});
  int64_t check = rig.define(p, "ACL-CALL", 0, {ops({OP_DROP, OP_FETCH_P, OP_RETURN}), 99});
  n->ram[rig.map.acl_callx] = check;
  n->ram[rig.map.acl_busy] = 0;
  enter();
  // The TTL is checked before each call: the first three calls find 3, 2 and 1 and leave 2, 1 and
  // 0. The fourth finds 0 and goes to the check word with W's xt on the stack, which leaves 99 in
  // place of 7.
  int64_t halt = calls(CALLER, {w, w, w, w});
  run(CALLER, halt);
  EXPECT_EQ(rig.stack(p), (std::vector<int64_t>{7, 7, 7, 99}));
  EXPECT_EQ(n->ram[w - 3] & V4_ENTRY_TTL_MASK, 0);
  EXPECT_EQ(acc(w)->executions, 4u) << "the diverted call is charged too";
  EXPECT_EQ(acc(check)->executions, 0u) << "a diverted call is not a call of the check word";

  // While the policy runs ((ACL-BUSY) set) nothing is counted down or diverted.
  rig.clear_stack(p);
  // With a TTL of 1 and the busy cell clear, this run would leave 7 and then 99 three times. Four
  // times 7 and an unchanged flags cell show that the busy cell stops both the countdown and the
  // divert.
  n->ram[w - 3] = 1ll << V4_ENTRY_TTL_SHIFT;
  n->ram[rig.map.acl_busy] = 1;
  run(CALLER, halt);
  EXPECT_EQ(rig.stack(p), (std::vector<int64_t>{7, 7, 7, 7}));
  EXPECT_EQ(n->ram[w - 3], 1ll << V4_ENTRY_TTL_SHIFT);
}

TEST_F(Accounts, TheTtlCheckCases) {
  int64_t w = rig.define(p, "W");
  int64_t check = rig.define(p, "ACL-CALL");
  // The TTL sits from bit 16 up in the flags cell, and a countdown must leave the bits below it
  // alone: 2 << 16 | 5 becomes 1 << 16 | 5. The denied bit wins over a remaining TTL, which is
  // then not used up.
  struct Case {
    const char* what;
    int64_t flags;
    int64_t busy;
    int64_t callx;  // the cell at (ACL-CALLX)
    bool full;      // the data stack holds 1024 cells
    bool diverted;
    int64_t flags_after;
  } cases[] = {
      {"TTL 2: counted down", 2ll << 16 | 5, 0, check, false, false, 1ll << 16 | 5},
      {"TTL 0: diverted", 5, 0, check, false, true, 5},
      {"denied with a TTL: diverted", 1ll << 16 | V4_ENTRY_DENIED, 0, check, false, true, 1ll << 16 | V4_ENTRY_DENIED},
      {"the policy running", 0, 1, check, false, false, 0},
      {"no access-check word", 0, 0, 0, false, false, 0},
      {"an access-check word outside RAM", 0, 0, 40000, false, false, 0},
      {"a full data stack: called as it is", 0, 0, check, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.clear_stack(p);
    if (c.full)
      for (uint32_t i = 0; i < NODE_DATA_DEPTH_MAX; i++) node_ds_push(n, 1);
    n->ram[w - 3] = c.flags;
    n->ram[rig.map.acl_busy] = c.busy;
    n->ram[rig.map.acl_callx] = c.callx;
    // Taken after the optional fill, so the difference checked below is the check's own push. A
    // divert pushes the target's xt, which needs one free cell; with 1024 cells in use the call
    // has to go through undiverted.
    uint32_t depth = n->ds.depth;
    int64_t to = v4_acl_ttl_check(n, &rig.map, w);
    EXPECT_EQ(to, c.diverted ? check : w);
    EXPECT_EQ(n->ram[w - 3], c.flags_after);
    EXPECT_EQ(n->ds.depth, depth + (c.diverted ? 1 : 0));
    if (c.diverted) {
      EXPECT_EQ(n->ds.T, w);
    }
  }
  // A copy, so the rig's own map keeps its busy cell. The TTL is 0 and the check word is set,
  // which would divert the call if the map had a busy cell.
  HostMap no_busy = rig.map;
  no_busy.acl_busy = 0;
  n->ram[rig.map.acl_callx] = check;
  n->ram[w - 3] = 0;
  EXPECT_EQ(v4_acl_ttl_check(n, &no_busy, w), w) << "a map without (ACL-BUSY)";
  // The flags lie three cells below the target, so a target of 2 would put them at address -1.
  // Such targets have to come back before the flags are read.
  EXPECT_EQ(v4_acl_ttl_check(n, &rig.map, 3), 3) << "targets of 3 and below";
}

TEST_F(Accounts, OpcodesHeatThroughTheCountersAndAreTracedInOrderWhileTracing) {
  enter();
  NodePhysics* ph = rig.phys(p);
  EXPECT_EQ(n->hooks.opcode_trace, nullptr) << "no card traces yet: no opcode trace";
  // A loop of dup drop, run 300 times: 600 opcodes and 300 jumps.
  n->ram[CALLER] = branch({OP_DUP, OP_DROP}, OP_JUMP, static_cast<uint32_t>(CALLER));
  node_ds_push(n, 1);
  n->P = CALLER;
  for (int i = 0; i < 300; i++) node_step(n, &n->hooks, n->opcode_counters);
  EXPECT_EQ(ph->opcode[OP_DUP].heat, 0u) << "folded at the next physics tick";
  rig.get()->physics_tick = 1;
  v4_node_physics_tick(rig.get(), p, ph);
  uint16_t e = 0;
  // The fold sees one difference of 300 but has to end where 300 single steps would, with the heat
  // rising 1, 2, up to 300. The loop works that out the slow way.
  for (uint64_t h = 1; h <= 300; h++) e = v4_ewma(h, e);  // the per-opcode rule
  for (uint32_t op : {static_cast<uint32_t>(OP_DUP), static_cast<uint32_t>(OP_DROP), static_cast<uint32_t>(OP_JUMP)}) {
    EXPECT_EQ(ph->opcode[op].heat, 300u) << op;
    EXPECT_EQ(ph->opcode[op].ewma, e) << op;
  }
  EXPECT_EQ(ph->opcode[OP_NOP].heat, 0u);
  EXPECT_EQ(ph->opcodes.count, 0u);

  // A tracing card gives the step the trace; each opcode goes onto it.
  ASSERT_EQ(v4_l8_set_card(rig.get(), p, 16, 1), 1);  // flag value 33: trace
  EXPECT_EQ(n->hooks.opcode_trace, &ph->opcodes);
  EXPECT_EQ(n->hooks.opcode_hook, nullptr);
  // P is still at CALLER because the loop jumps to itself, so this one step puts dup, drop and the
  // jump on the trace in the order they ran.
  node_step(n, &n->hooks, n->opcode_counters);
  EXPECT_EQ(ph->opcodes.count, 3u);
  EXPECT_EQ(std::vector<uint32_t>(ph->opcodes.ring, ph->opcodes.ring + 3),
            (std::vector<uint32_t>{OP_DUP, OP_DROP, OP_JUMP}));
  v4_opcode_hook(ph, n, 32);  // not an opcode
  EXPECT_EQ(ph->opcodes.count, 3u);
  v4_l8_set_card(rig.get(), p, 8, 1);
  EXPECT_EQ(n->hooks.opcode_trace, nullptr) << "tracing off: the trace goes";
  rig.get()->physics_tick = 2;
  v4_node_physics_tick(rig.get(), p, ph);
  // The traced step ran through both the counter and the trace. Heat is taken from the counter
  // alone, so 300 becomes 301 and not 302.
  EXPECT_EQ(ph->opcode[OP_DUP].heat, 301u) << "the traced step was counted once";
}

// The opcode trace the step fills is the trace one push per opcode gives:
// the same ring, count, warming and window-check marks, and the same
// windows after the physics ticks act on the marks.
TEST_F(Accounts, TheStepsOpcodeTraceIsTheTraceOfOnePushPerOpcode) {
  enter();
  NodePhysics* ph = rig.phys(p);
  // Static because a lambda without captures can serve as the hook and still reach it. It outlives
  // the test, so its contents are cleared at the start of each run.
  static auto reference = std::make_unique<PhysicsTrace>();
  *reference = PhysicsTrace{};
  // enter() sets up the node's own traces but not this one, so its starting window is set by hand;
  // the windows are compared after each tick.
  reference->window = V4_TRACE_WINDOW_MAX;
  ASSERT_EQ(v4_l8_set_card(rig.get(), p, 16, 1), 1);  // trace
  // The plain hook and the trace both stay set, so each step feeds the two from the same
  // execution: the hook pushes opcode by opcode, and the step fills ph->opcodes its own way.
  n->hooks.opcode_hook = [](void*, NodeState*, uint32_t op) { v4_trace_push(reference.get(), op); };
  // A loop whose run of opcodes changes with the data: 1000 halved until 0,
  // then 1000 again.
  n->ram[CALLER] = branch({OP_TWO_SLASH}, OP_IF, static_cast<uint32_t>(CALLER + 2));
  n->ram[CALLER + 1] = branch({OP_DUP, OP_DROP}, OP_JUMP, static_cast<uint32_t>(CALLER));
  n->ram[CALLER + 2] = branch({OP_DROP, OP_FETCH_P}, OP_JUMP, static_cast<uint32_t>(CALLER));
  n->ram[CALLER + 3] = 1000;
  node_ds_push(n, 1000);
  n->P = CALLER;
  for (uint64_t tick = 1; tick <= 40; tick++) {
    for (int i = 0; i < 400; i++) node_step(n, &n->hooks, n->opcode_counters);
    // References, not copies, so the window and checks compared at the end of the pass are the
    // values after both sides have acted.
    const PhysicsTrace& a = ph->opcodes;
    const PhysicsTrace& b = *reference;
    ASSERT_EQ(a.count, b.count) << tick;
    ASSERT_EQ(a.next_event, b.next_event) << tick;
    ASSERT_EQ(a.warm, b.warm) << tick;
    ASSERT_EQ(a.check_due, b.check_due) << tick;
    ASSERT_EQ(std::vector<uint32_t>(a.ring, a.ring + V4_TRACE_ENTRIES),
              std::vector<uint32_t>(b.ring, b.ring + V4_TRACE_ENTRIES))
        << tick;
    // The node's physics tick adapts only its own traces, so the reference is adapted by hand. The
    // marks are compared before this, while neither side has acted on them yet.
    v4_window_adapt(reference.get());
    rig.get()->physics_tick = tick;
    v4_node_physics_tick(rig.get(), p, ph);
    ASSERT_EQ(a.window, b.window) << tick;
    ASSERT_EQ(a.checks, b.checks) << tick;
  }
  // Shows that the ring wrapped several times; otherwise equal rings would say nothing about
  // entries being overwritten.
  EXPECT_GT(ph->opcodes.count, 4u * V4_TRACE_ENTRIES);
  EXPECT_GT(ph->opcodes.checks, 5u) << "the marks were acted on";
}

TEST_F(Accounts, FoldingGivesTheHeatAndEwmaOfOneStepPerOpcode) {
  // The deltas 255 and 256 lie on both sides of the heat at which the average's input reaches its
  // cap, and heat 250 plus 20 crosses it midway. At 65533 the rounding holds the average still:
  // (65535 + 3 * 65533) / 4 rounds down to 65533, so a shortcut must not jump to 65535.
  struct Case {
    uint64_t heat;
    uint16_t ewma;
    uint64_t delta;
  } cases[] = {{0, 0, 1}, {0, 0, 255}, {0, 0, 256}, {3, 900, 1000}, {250, 65000, 20}, {1000, 65533, 7}, {0, 0, 1000000}};
  for (const Case& c : cases) {
    NodePhysics* ph = rig.phys(p);
    ph->opcode[5].heat = c.heat;
    ph->opcode[5].ewma = c.ewma;
    ph->opcode_seen[5] = 40;
    uint64_t counters[NODE_OPCODES] = {};
    // The other opcodes get counters equal to what was already seen, a difference of zero, so only
    // opcode 5 is folded.
    for (uint32_t op = 0; op < NODE_OPCODES; op++) counters[op] = ph->opcode_seen[op];
    counters[5] = 40 + c.delta;
    v4_opcode_fold(ph, counters);
    uint64_t h = c.heat;
    uint16_t e = c.ewma;
    for (uint64_t k = 0; k < c.delta; k++) e = v4_ewma(++h, e);
    EXPECT_EQ(ph->opcode[5].heat, h) << c.heat << " + " << c.delta;
    EXPECT_EQ(ph->opcode[5].ewma, e) << c.heat << " + " << c.delta;
    EXPECT_EQ(ph->opcode_seen[5], 40 + c.delta);
    // The same counters again give a difference of zero. This shows that the first fold moved
    // opcode_seen forward; without that the delta would be added twice.
    v4_opcode_fold(ph, counters);
    EXPECT_EQ(ph->opcode[5].heat, h) << "nothing new";
  }
}

TEST_F(Accounts, EwmaRule) {
  // The rows fit (min(heat * 256, 65535) + 3 * old) / 4, rounded down: heat 1 over 100 gives (256
  // + 300) / 4 = 139, and heat 256 over 0 gives 65535 / 4 = 16383. Heat 0 is a case apart and
  // gives 0 whatever the old value. The largest heat must hit the cap and not overflow.
  struct Case {
    uint64_t heat;
    uint16_t old;
    uint16_t expected;
  } cases[] = {{0, 500, 0}, {1, 0, 64}, {1, 100, 139}, {255, 0, 16320}, {256, 0, 16383}, {~0ull, 65535, 65535}};
  for (const Case& c : cases) EXPECT_EQ(v4_ewma(c.heat, c.old), c.expected) << c.heat << " " << c.old;
}

TEST_F(Accounts, ForgetResetsThatWordAndEveryLaterOneAndTellsTheHostOnceEach) {
  int64_t a = rig.define(p, "A"), b = rig.define(p, "B"), c = rig.define(p, "C"), d = rig.define(p, "D");
  for (int64_t xt : {a, b, c, d}) acc(xt)->heat = 5;
  int64_t hot = rig.map.hot;
  // The hot list in RAM has its count in the first cell, the next slot in the second and the xts
  // from the fourth on. Here it holds A, C and D, with the next slot at 2.
  n->ram[hot] = 3;
  n->ram[hot + 1] = 2;
  n->ram[hot + 3] = a;
  n->ram[hot + 4] = c;
  n->ram[hot + 5] = d;
  acc(c)->release = 0x99;

  v4_word_forgotten(rig.get(), p, n, b);
  // Words are forgotten by address, and the IDs rise with the addresses here: B, C and D are 1, 2
  // and 3, each reported once.
  EXPECT_EQ(rig.forgotten, (std::vector<std::pair<uint32_t, uint32_t>>{{p, 1}, {p, 2}, {p, 3}}));
  EXPECT_EQ(rig.released, std::vector<void*>{reinterpret_cast<void*>(0x99)});
  EXPECT_NE(acc(a), nullptr);
  EXPECT_EQ(acc(a)->heat, 5u);
  for (int64_t xt : {b, c, d}) {
    EXPECT_EQ(v4_word_start(rig.get(), p, xt), 0);
    EXPECT_EQ(acc(xt), nullptr);
  }
  for (uint32_t id : {1u, 2u, 3u}) EXPECT_EQ(rig.account(p, id)->xt, 0);
  EXPECT_EQ(n->ram[hot], 1) << "entries at or above the address leave the hot list";
  EXPECT_EQ(n->ram[hot + 3], a);
  EXPECT_EQ(n->ram[hot + 4], 0);
  // One entry is left, so the old next slot 2 would point past the list; it goes back to 0.
  EXPECT_EQ(n->ram[hot + 1], 0) << "the host's next slot is not below the count";

  // B, C and D have no accounts any more, so forgetting them again tells the host nothing. Only A,
  // in the next call, adds a fourth report.
  v4_word_forgotten(rig.get(), p, n, b);
  v4_word_forgotten(rig.get(), p, n, 0);  // below 5 counts as 5: A now
  EXPECT_EQ(rig.forgotten.size(), 4u);
  EXPECT_EQ(rig.forgotten.back(), (std::pair<uint32_t, uint32_t>{p, 0}));
}

TEST_F(Accounts, ARedefinedWordGetsANewAccountAndTheOlderLeavesTheHotList) {
  int64_t bar = rig.define(p, "BAR");
  int64_t old = rig.define(p, "FOO");
  // FOB has the same length and the same first two letters as FOO, so it would leave the hot list
  // too if names were not compared in full.
  int64_t fob = rig.define(p, "FOB");
  acc(old)->heat = 12;
  int64_t hot = rig.map.hot;
  n->ram[hot] = 4;
  n->ram[hot + 1] = 3;
  n->ram[hot + 3] = bar;
  n->ram[hot + 4] = old;
  n->ram[hot + 5] = 0;  // a stray 0 goes too
  n->ram[hot + 6] = fob;
  // The new entry takes the older FOO off the hot list, and the gaps close: BAR, FOO, 0, FOB
  // becomes BAR, FOB. With a count of 2 the old next slot 3 is out of range and returns to 0.
  int64_t foo = rig.define(p, "FOO");
  EXPECT_EQ(acc(foo), rig.account(p, 3));
  EXPECT_EQ(acc(foo)->heat, 0u);
  EXPECT_EQ(acc(old), rig.account(p, 1)) << "the older entry keeps its own account";
  EXPECT_EQ(acc(old)->heat, 12u);
  EXPECT_EQ(n->ram[hot], 2);
  EXPECT_EQ(n->ram[hot + 3], bar);
  EXPECT_EQ(n->ram[hot + 4], fob);
  EXPECT_EQ(n->ram[hot + 5], 0);
  EXPECT_EQ(n->ram[hot + 6], 0);
  EXPECT_EQ(n->ram[hot + 1], 0);
}

TEST_F(Accounts, NamesAreFoundInContextThenForthUpTo31Characters) {
  int64_t forth_dup = rig.define(p, "DUP");
  int64_t newer_dup = rig.define(p, "DUP");
  std::string long_name(31, 'L');
  int64_t longest = rig.define(p, long_name);
  // Names are addressed in bytes, four to a cell, so this is the start of cell 24000.
  const int64_t text = 4 * 24000;  // a byte address
  auto find = [&](const std::string& name) {
    rig.put_bytes(n, text, name);
    return v4_find_word(&rig.map, n, text, static_cast<int64_t>(name.size()));
  };
  n->ram[rig.map.context] = 0;  // the head cell 0 holds no entry
  n->ram[0] = 0;
  EXPECT_EQ(find("DUP"), newer_dup) << "the newest of the FORTH chain";
  // CONTEXT holds the address of a head cell, and that cell holds the xt of the vocabulary's
  // newest entry. Starting the chain at the older DUP makes the two search orders give different
  // answers.
  n->ram[24500] = forth_dup;  // a vocabulary whose newest entry is the older DUP
  n->ram[rig.map.context] = 24500;
  EXPECT_EQ(find("DUP"), forth_dup) << "CONTEXT first";
  n->ram[rig.map.context] = 0;
  n->ram[newer_dup - 3] = V4_ENTRY_HIDDEN;
  EXPECT_EQ(find("DUP"), forth_dup) << "hidden entries are not found";
  EXPECT_EQ(find(long_name + "XYZ"), longest) << "the first 31 characters";
  EXPECT_EQ(find("DU"), 0);
  // DU and DUPE check that the length counts: neither a shorter nor a longer name may match DUP.
  EXPECT_EQ(find("DUPE"), 0);
  EXPECT_EQ(v4_find_word(&rig.map, n, text, 0), 0);
  EXPECT_EQ(v4_find_word(&rig.map, n, text, -3), 0);
  EXPECT_EQ(v4_find_word(&rig.map, n, -100, 3), 0) << "outside RAM the name reads as zeros";
}

TEST_F(Accounts, HottestWordsEqualHeatsNewestFirst) {
  // IDs and addresses rise in the order of definition. A and B get the same heat below, so B, the
  // newer one, has to come out first; COLD keeps heat 0 and is neither counted nor listed.
  int64_t a = rig.define(p, "A"), b = rig.define(p, "B"), c = rig.define(p, "C"), cold = rig.define(p, "COLD");
  acc(a)->heat = 5;
  acc(b)->heat = 5;
  acc(c)->heat = 9;
  (void)cold;
  EXPECT_EQ(rig.request(p, -38), 0u);
  EXPECT_EQ(rig.stack(p), std::vector<int64_t>{3}) << "(HOT#): the words with heat";
  struct Case {
    int64_t i;
    int64_t xt, heat;
  } cases[] = {{0, c, 9}, {1, b, 5}, {2, a, 5}, {3, 0, 0}, {-1, 0, 0}};
  for (const Case& k : cases) {
    rig.clear_stack(p);
    EXPECT_EQ(rig.request(p, -39, {k.i}), 0u);
    EXPECT_EQ(rig.stack(p), (std::vector<int64_t>{k.xt, k.heat})) << "(HOT) " << k.i;
  }
  int64_t xts[2];
  uint64_t heats[2];
  // Three words have heat but the arrays hold two, so the function has to stop at the limit it is
  // given.
  EXPECT_EQ(v4_hottest_words(rig.get(), p, n, xts, heats, 2), 2u) << "at most the maximum";
}

TEST_F(Accounts, TestwordCalledByTheInterpreterHasEntropy1) {
  // The interpreter's call site at (RUNX) runs TESTWORD once.
  int64_t t = rig.define(p, "TESTWORD", 0, {ops({OP_FETCH_P, OP_DROP, OP_RETURN}), 1});
  enter();
  // The call sits at (RUNX) itself, so it returns to RUNX + 1, an address the call hook charges.
  // The jump to itself in that cell is where run() stops.
  n->ram[rig.map.runx] = branch({}, OP_CALL, static_cast<uint32_t>(t));
  n->ram[rig.map.runx + 1] = branch({}, OP_JUMP, static_cast<uint32_t>(rig.map.runx + 1));
  run(rig.map.runx, rig.map.runx + 1);
  EXPECT_EQ(rig.request(p, -35, {t}), 0u);
  EXPECT_EQ(rig.stack(p), std::vector<int64_t>{1}) << "' TESTWORD ENTROPY@";
}

// One row per request: what is pushed, what it leaves, the error it raises.
TEST_F(Accounts, ThePhysicsRequests) {
  int64_t w = rig.define(p, "WORD");
  int64_t data = rig.define(p, "DATA", V4_ENTRY_DATA, {ops({OP_RETURN}), 0});
  const int64_t name = 4 * 24000, other = 4 * 24100, cells = 25000;
  rig.put_bytes(n, name, "WORD");
  rig.put_bytes(n, other, "NONE");
  // The cells are 0, 2, 0, 2: mean 1 and variance 1, which is 65536 with 16 fraction bits. For the
  // slope, a zero cell counts as log 0 and a 2 as -15 * 45426; the line fitted over positions 0 to
  // 3 falls by 15 * 45426 / 5 = 136278 a step, which is returned as a positive decay.
  for (int64_t i = 0; i < 4; i++) n->ram[cells + i] = (i % 2) ? 2 : 0;
  enter();
  NodePhysics* ph = rig.phys(p);
  // Written straight into the record so that the reading requests have known values without a run
  // of the inference. The INFER-RUN row replaces it later, which is why the early exit reads 0
  // first and 1 afterwards.
  ph->inference = InferResult{300, 400, 500, 600, 0};
  ph->card_changes = 6;
  // The rows run in order on one node and build on each other: the 42 stored by HEAT! is what
  // ENTROPY@ reads, and the 17 from ENTROPY! lasts until RESET-ENTROPY. Holding card 20 leaves the
  // change count at 6, and releasing it keeps the card. Moving a row can break those after it.
  struct Case {
    const char* what;
    int64_t request;
    std::vector<int64_t> args;
    std::vector<int64_t> left;
    uint64_t error;
  } cases[] = {
      {"FREEZE-WORD", -21, {name, 4}, {}, 0},
      {"FROZEN? of a frozen word", -23, {name, 4}, {-1}, 0},
      {"UNFREEZE-WORD", -22, {name, 4}, {}, 0},
      {"FROZEN? after", -23, {name, 4}, {0}, 0},
      {"FROZEN? of no word", -23, {other, 4}, {0}, 0},
      {"HEAT!", -24, {42, name, 4}, {}, 0},
      {"HEAT@", -25, {name, 4}, {42}, 0},
      {"HEAT@ of no word", -25, {other, 4}, {0}, 0},
      {"HEAT! of no word", -24, {42, other, 4}, {}, 0},
      {"Q.VARIANCE", -26, {cells, 4}, {65536, 0}, 0},
      {"Q.VARIANCE past RAM", -26, {32767, 2}, {0, 0}, 0},
      {"Q.VARIANCE of no cells", -26, {cells, 0}, {0, 0}, 0},
      {"Q.VARIANCE of 4097 cells", -26, {cells, 4097}, {0, 0}, 0},
      {"INFER-DECAY-SLOPE: the logs of 2/65536 are negative", -27, {cells, 4}, {15 * 45426 / 5, 0}, 0},
      {"INFER-WINDOW-WIDTH of 4 cells: the limit", -28, {cells, 4}, {4}, 0},
      {"INFER-WINDOW-WIDTH at a negative address", -28, {-1, 4}, {0}, 0},
      {"INFER-WINDOW@", -30, {}, {300}, 0},
      {"INFER-DECAY@", -31, {}, {400, 0}, 0},
      {"INFER-VARIANCE@", -32, {}, {500, 0}, 0},
      {"INFER-FIT@", -33, {}, {600, 0}, 0},
      {"INFER-EARLY-EXIT@", -34, {}, {0}, 0},
      {"ENTROPY@", -35, {w}, {42}, 0},
      {"ENTROPY!", -36, {17, w}, {}, 0},
      {"(XT-HEAT)", -40, {w}, {17}, 0},
      {"(XT-HEAT) of no word", -40, {w + 1}, {0}, 0},
      {"ENTROPY@ of a data word's parameter field", -35, {data + 1}, {0}, 0},
      {"ENTROPY@ of no word", -35, {w + 1}, {}, REQ_REFUSED_ERROR},
      {"ENTROPY! of no word", -36, {1, w + 1}, {}, REQ_REFUSED_ERROR},
      {"RESET-ENTROPY", -37, {}, {}, 0},
      {"(XT-HEAT) after the reset", -40, {w}, {0}, 0},
      {"L8-CARD@", -41, {}, {8, 6}, 0},
      {"L8-HOLD 20", -42, {20}, {}, 0},
      {"L8-CARD@ held", -41, {}, {20, 6}, 0},
      {"L8-HOLD 64 does nothing", -42, {64}, {}, 0},
      {"L8-HOLD -1 releases", -42, {-1}, {}, 0},
      {"L8-CARD@ released", -41, {}, {20, 6}, 0},
      {"L8-HOLD with an empty stack", -42, {}, {}, REQ_REFUSED_ERROR},
      {"INFER-RUN over an empty trace: an early exit", -29, {}, {}, 0},
      {"INFER-EARLY-EXIT@ after it", -34, {}, {1}, 0},
      {"the first unknown request", -43, {}, {}, REQ_REFUSED_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    rig.clear_stack(p);
    n->stopped = 0;
    std::vector<int64_t> args = c.args;
    for (int64_t a : args) node_ds_push(n, a);
    // The fault record is cleared for each row, so an error raised by an earlier row cannot be
    // taken for this one's.
    n->fault_count = 0;
    n->fault_address = 0;
    v4_kernel_request(&rig.devices[p], static_cast<uint64_t>(c.request));
    EXPECT_EQ(n->fault_count ? n->fault_address : 0, c.error);
    EXPECT_EQ(rig.stack(p), c.left);
    if (c.request == -42 && !c.args.empty() && c.args[0] == 20) {
      EXPECT_EQ(ph->l8.held, 1);
      EXPECT_EQ(ph->trace, 1) << "card 20, flag value 41: trace on, decay off";
      EXPECT_EQ(ph->decay, 0);
    }
  }
  EXPECT_EQ(ph->l8.held, 0);
  EXPECT_EQ(acc(w)->ewma, 0);
}

TEST_F(Accounts, ResultsThatWouldNotFitOnAFullStackAreRefused) {
  int64_t w = rig.define(p, "W");
  enter();
  acc(w)->heat = 3;
  // A request is served when the depth without its arguments plus the number of its results is at
  // most 1024. Request -39 takes one cell and leaves two, so it is refused at 1023 and served at
  // 1022; -35 takes one and leaves one, so 1023 is enough.
  struct Case {
    int64_t request;
    uint32_t depth;  // before the request's arguments
    std::vector<int64_t> args;
    bool served;
  } cases[] = {
      {-30, 1024, {}, false},  {-30, 1023, {}, true},  {-31, 1023, {}, false}, {-31, 1022, {}, true},
      {-34, 1024, {}, false},  {-38, 1024, {}, false}, {-41, 1023, {}, false}, {-41, 1022, {}, true},
      {-39, 1023, {0}, false}, {-39, 1022, {0}, true}, {-35, 1023, {w}, true}, {-26, 1022, {25000, 4}, true},
      {-23, 1022, {0, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.request << " at depth " << c.depth);
    rig.clear_stack(p);
    // A marker at the very bottom, where an overflow would show as a lost cell. It counts towards
    // the depth, which is why the fill loop starts at 1.
    node_ds_push(n, 0x5EED);  // the deepest cell
    for (uint32_t i = 1; i < c.depth; i++) node_ds_push(n, static_cast<int64_t>(i));
    for (int64_t a : c.args) node_ds_push(n, a);
    // Includes the arguments, so a refused request has to leave them on the stack as well.
    uint32_t before = n->ds.depth;
    uint64_t error = rig.request(p, c.request);
    EXPECT_EQ(error, c.served ? 0u : REQ_REFUSED_ERROR);
    if (!c.served) {
      EXPECT_EQ(n->ds.depth, before) << "nothing taken";
    }
    EXPECT_LE(n->ds.depth, NODE_DATA_DEPTH_MAX);
    EXPECT_EQ(node_ds_peek(n, n->ds.depth - 1), 0x5EED) << "the deepest cell is kept";
  }
}

TEST_F(Accounts, WithoutAccountsOrPhysicsRequestsAnswerAsIfNoneExisted) {
  // A rig with neither accounts nor physics. Most requests must keep their stack effect and answer
  // with zeros, so that node code calling them stays balanced; ENTROPY@ is the one refused here,
  // because it needs a word's account.
  AccountsRig bare(false, false);
  uint32_t q = bare.add_node();
  NodeState* m = bare.node(q);
  int64_t w = bare.define(q, "W");
  v4_accounts_reset(bare.get(), q, m);
  EXPECT_EQ(m->hooks.call_hook, nullptr) << "no accounts: no hooks";
  EXPECT_EQ(bare.request(q, -35, {w}), REQ_REFUSED_ERROR);
  bare.clear_stack(q);
  EXPECT_EQ(bare.request(q, -40, {w}), 0u);
  EXPECT_EQ(bare.stack(q), std::vector<int64_t>{0});
  bare.clear_stack(q);
  EXPECT_EQ(bare.request(q, -41), 0u);
  EXPECT_EQ(bare.stack(q), (std::vector<int64_t>{0, 0}));
  bare.clear_stack(q);
  EXPECT_EQ(bare.request(q, -31), 0u);
  EXPECT_EQ(bare.stack(q), (std::vector<int64_t>{0, 0}));
  bare.clear_stack(q);
  EXPECT_EQ(bare.request(q, -42, {3}), 0u);
  EXPECT_EQ(bare.stack(q), std::vector<int64_t>{});
  m->P = 8192;
  EXPECT_EQ(v4_call_hook(&bare.devices[q], m, w), w);
  // From here on the calls get no physics record to work on: the sync must leave the trace unset
  // and the tick must return.
  v4_opcode_hook_sync(bare.get(), q);
  EXPECT_EQ(m->hooks.opcode_trace, nullptr);
  v4_physics_tick(bare.get());
}

TEST_F(Accounts, ADeathClearsThePlacesRecordsAndSwitchesItsPhysicsOff) {
  int64_t w = rig.define(p, "W");
  enter();
  n->P = 8192;
  // Charges one call first, so the zeros checked after the death are counts that were cleared and
  // not ones that were never raised.
  v4_call_hook(&rig.devices[p], n, w);
  ASSERT_EQ(acc(w)->executions, 1u);
  // The place leaves the mesh before its death is reported, so the clean-up has to manage with the
  // place number and the node state it is handed.
  mesh_remove_node(&rig.get()->mesh, p);
  v4_node_death(reinterpret_cast<uint64_t>(rig.get()), p, n);
  EXPECT_EQ(rig.phys(p)->on, 0);
  EXPECT_EQ(v4_word_start(rig.get(), p, w), 0);
  EXPECT_EQ(rig.account(p, 0)->xt, 0);
  EXPECT_EQ(rig.account(p, 0)->executions, 0u);
  EXPECT_EQ(rig.account(p, 0)->since_drain, 0u);
}

}  // namespace
