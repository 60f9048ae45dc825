// The v4 node's instruction set and step: every opcode's effect and stack
// needs, slot decoding, branch targets, packing, port execution, waits and
// resumes, and the bound on unext repeats inside one step.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fixtures/v4_fixture.h"

namespace {

using v4test::branch;
using v4test::ops;
using v4test::Solo;

constexpr int64_t IO = 29929;
constexpr int64_t LIT = static_cast<int64_t>(0xDEADBEEFCAFEF00Dull);

std::vector<int64_t> data_of(const Solo& s) {
  std::vector<int64_t> v;
  for (uint32_t k = s.node->ds.depth; k-- > 0;) v.push_back(s.at(k));
  return v;
}

std::vector<int64_t> returns_of(const Solo& s) {
  std::vector<int64_t> v;
  for (uint32_t k = s.node->rs.depth; k-- > 0;) v.push_back(node_rs_peek(s.node.get(), k));
  return v;
}

// One instruction word at RAM 0, stepped once; stacks are listed bottom first.
struct OpCase {
  const char* name;
  InstructionWord word;
  std::vector<int64_t> data, ret;
  uint64_t A, B;
  std::vector<int64_t> data_after, ret_after;
  uint64_t A_after, B_after;
  int64_t P_after;
  uint32_t executed;
  int64_t stored_at = -1;  // a RAM cell the word must have stored 9 into
};

TEST(V4Step, EveryOpcodeDoesWhatItsRowSays) {
  const int64_t MIN = INT64_MIN, MAX = INT64_MAX;
  const uint64_t TOP = 1ull << 63;
  const OpCase cases[] = {
      {"; returns", ops({OP_RETURN}), {}, {50}, 0, 0, {}, {}, 0, 0, 50, 1},
      {"ex swaps P and R", ops({OP_EX}), {}, {50}, 0, 0, {}, {1}, 0, 0, 50, 1},
      {"jump", branch({}, OP_JUMP, 0x123), {}, {}, 0, 0, {}, {}, 0, 0, 0x123, 1},
      {"call", branch({}, OP_CALL, 0x40), {}, {}, 0, 0, {}, {1}, 0, 0, 0x40, 1},
      {"next with R 2 branches", branch({}, OP_NEXT, 0x77), {}, {2}, 0, 0, {}, {1}, 0, 0, 0x77, 1},
      {"next with R 0 pops and falls through", branch({}, OP_NEXT, 0x77), {}, {0}, 0, 0, {}, {}, 0, 0, 1, 1},
      {"if with T 0 jumps, T stays", branch({}, OP_IF, 0x30), {0}, {}, 0, 0, {0}, {}, 0, 0, 0x30, 1},
      {"if with T 5 falls through", branch({}, OP_IF, 0x30), {5}, {}, 0, 0, {5}, {}, 0, 0, 1, 1},
      {"-if with T -1 falls through", branch({}, OP_MINUS_IF, 0x30), {-1}, {}, 0, 0, {-1}, {}, 0, 0, 1, 1},
      {"-if with T 0 jumps", branch({}, OP_MINUS_IF, 0x30), {0}, {}, 0, 0, {0}, {}, 0, 0, 0x30, 1},
      {"-if with T 5 jumps", branch({}, OP_MINUS_IF, 0x30), {5}, {}, 0, 0, {5}, {}, 0, 0, 0x30, 1},
      {"unext repeats the word", ops({OP_DUP, OP_UNEXT}), {5}, {2}, 0, 0, {5, 5, 5, 5}, {}, 0, 0, 1, 10},
      {"unext with R 0 pops and goes on", ops({OP_UNEXT, OP_DUP}), {5}, {0}, 0, 0, {5, 5}, {}, 0, 0, 1, 6},
      {"@p takes the whole next cell", ops({OP_FETCH_P}), {}, {}, 0, 0, {LIT}, {}, 0, 0, 2, 6},
      {"@+", ops({OP_FETCH_PLUS}), {}, {}, 10, 0, {77}, {}, 11, 0, 1, 6},
      {"@b", ops({OP_FETCH_B}), {}, {}, 0, 10, {77}, {}, 0, 10, 1, 6},
      {"@", ops({OP_FETCH}), {}, {}, 10, 0, {77}, {}, 10, 0, 1, 6},
      {"!p", ops({OP_STORE_P}), {9}, {}, 0, 0, {}, {}, 0, 0, 2, 6, 1},
      {"!+", ops({OP_STORE_PLUS}), {9}, {}, 20, 0, {}, {}, 21, 0, 1, 6, 20},
      {"!b", ops({OP_STORE_B}), {9}, {}, 0, 20, {}, {}, 0, 20, 1, 6, 20},
      {"!", ops({OP_STORE}), {9}, {}, 20, 0, {}, {}, 20, 0, 1, 6, 20},
      {"+* adds S when A is odd", ops({OP_PLUS_STAR}), {4, 6}, {}, 1, 0, {4, 5}, {}, 0, 0, 1, 6},
      {"+* only shifts when A is even", ops({OP_PLUS_STAR}), {4, 6}, {}, 2, 0, {4, 3}, {}, 1, 0, 1, 6},
      {"+* puts bit 0 of the sum on top of A", ops({OP_PLUS_STAR}), {4, 3}, {}, 3, 0, {4, 3}, {}, TOP | 1, 0, 1, 6},
      {"+* sum wraps, shift is arithmetic", ops({OP_PLUS_STAR}), {1, MAX}, {}, 1, 0, {1, MIN / 2}, {}, 0, 0, 1, 6},
      {"2*", ops({OP_TWO_STAR}), {-3}, {}, 0, 0, {-6}, {}, 0, 0, 1, 6},
      {"2* into the sign", ops({OP_TWO_STAR}), {1ll << 62}, {}, 0, 0, {MIN}, {}, 0, 0, 1, 6},
      {"2/ keeps the sign", ops({OP_TWO_SLASH}), {-5}, {}, 0, 0, {-3}, {}, 0, 0, 1, 6},
      {"2/ of a positive", ops({OP_TWO_SLASH}), {5}, {}, 0, 0, {2}, {}, 0, 0, 1, 6},
      {"2/ of the least", ops({OP_TWO_SLASH}), {MIN}, {}, 0, 0, {MIN / 2}, {}, 0, 0, 1, 6},
      {"inv", ops({OP_INV}), {0}, {}, 0, 0, {-1}, {}, 0, 0, 1, 6},
      {"+", ops({OP_PLUS}), {3, 4}, {}, 0, 0, {7}, {}, 0, 0, 1, 6},
      {"+ wraps", ops({OP_PLUS}), {MAX, 1}, {}, 0, 0, {MIN}, {}, 0, 0, 1, 6},
      {"and", ops({OP_AND}), {12, 10}, {}, 0, 0, {8}, {}, 0, 0, 1, 6},
      {"xor", ops({OP_XOR}), {12, 10}, {}, 0, 0, {6}, {}, 0, 0, 1, 6},
      {"drop", ops({OP_DROP}), {1, 2}, {}, 0, 0, {1}, {}, 0, 0, 1, 6},
      {"dup", ops({OP_DUP}), {7}, {}, 0, 0, {7, 7}, {}, 0, 0, 1, 6},
      {"pop", ops({OP_POP}), {}, {9}, 0, 0, {9}, {}, 0, 0, 1, 6},
      {"over", ops({OP_OVER}), {1, 2}, {}, 0, 0, {1, 2, 1}, {}, 0, 0, 1, 6},
      {"a", ops({OP_A}), {}, {}, 0x55, 0, {0x55}, {}, 0x55, 0, 1, 6},
      {"nop", ops({OP_NOP}), {}, {}, 0, 0, {}, {}, 0, 0, 1, 6},
      {"push", ops({OP_PUSH}), {4}, {}, 0, 0, {}, {4}, 0, 0, 1, 6},
      {"b!", ops({OP_B_STORE}), {12}, {}, 0, 0, {}, {}, 0, 12, 1, 6},
      {"a!", ops({OP_A_STORE}), {12}, {}, 0, 0, {}, {}, 12, 0, 1, 6},
  };
  for (const OpCase& c : cases) {
    Solo s;
    s->ram[0] = c.word;
    s->ram[1] = LIT;
    s->ram[10] = 77;
    for (int64_t v : c.data) node_ds_push(s.node.get(), v);
    for (int64_t v : c.ret) node_rs_push(s.node.get(), v);
    s->A = c.A;
    s->B = c.B;
    EXPECT_EQ(s.step(), c.executed) << c.name;
    EXPECT_EQ(data_of(s), c.data_after) << c.name;
    EXPECT_EQ(returns_of(s), c.ret_after) << c.name;
    EXPECT_EQ(s->A, c.A_after) << c.name;
    EXPECT_EQ(s->B, c.B_after) << c.name;
    EXPECT_EQ(s->P, c.P_after) << c.name;
    EXPECT_EQ(s->fault_count, 0) << c.name;
    if (c.stored_at >= 0) {
      EXPECT_EQ(s->ram[c.stored_at], 9) << c.name;
    }
    EXPECT_EQ(s.hooks.instructions, c.executed) << c.name;
  }
}

// Each opcode's needs, from its row: data cells, data push, return cells,
// return push.
struct Needs {
  uint32_t op, data, data_push, ret, ret_push;
};
const Needs NEEDS[] = {
    {OP_RETURN, 0, 0, 1, 0},   {OP_EX, 0, 0, 1, 0},        {OP_JUMP, 0, 0, 0, 0},    {OP_CALL, 0, 0, 0, 1},
    {OP_UNEXT, 0, 0, 1, 0},    {OP_NEXT, 0, 0, 1, 0},      {OP_IF, 1, 0, 0, 0},      {OP_MINUS_IF, 1, 0, 0, 0},
    {OP_FETCH_P, 0, 1, 0, 0},  {OP_FETCH_PLUS, 0, 1, 0, 0}, {OP_FETCH_B, 0, 1, 0, 0}, {OP_FETCH, 0, 1, 0, 0},
    {OP_STORE_P, 1, 0, 0, 0},  {OP_STORE_PLUS, 1, 0, 0, 0}, {OP_STORE_B, 1, 0, 0, 0}, {OP_STORE, 1, 0, 0, 0},
    {OP_PLUS_STAR, 2, 0, 0, 0}, {OP_TWO_STAR, 1, 0, 0, 0},  {OP_TWO_SLASH, 1, 0, 0, 0}, {OP_INV, 1, 0, 0, 0},
    {OP_PLUS, 2, 0, 0, 0},     {OP_AND, 2, 0, 0, 0},       {OP_XOR, 2, 0, 0, 0},     {OP_DROP, 1, 0, 0, 0},
    {OP_DUP, 1, 1, 0, 0},      {OP_POP, 0, 1, 1, 0},       {OP_OVER, 2, 1, 0, 0},    {OP_A, 0, 1, 0, 0},
    {OP_NOP, 0, 0, 0, 0},      {OP_PUSH, 1, 0, 0, 1},      {OP_B_STORE, 1, 0, 0, 0}, {OP_A_STORE, 1, 0, 0, 0},
};

// Runs op in slot 0 (nops behind it) at the given depths; returns the fault
// kind, or -1 when none was raised.
int32_t fault_at(uint32_t op, uint32_t data_depth, uint32_t ret_depth) {
  Solo s;
  node_set_fault_vector(s.node.get(), 0x200);
  s->ram[0] = ops({op});
  s->ram[1] = 5;
  s->ram[10] = 1;
  s->A = s->B = 10;
  for (uint32_t i = 0; i < data_depth; i++) node_ds_push(s.node.get(), 1);
  for (uint32_t i = 0; i < ret_depth; i++) node_rs_push(s.node.get(), 1);
  uint32_t executed = s.step();
  if (s->fault_count == 0) return -1;
  // The fault abandons the word: nothing counted, both stacks empty.
  EXPECT_EQ(executed, 0u);
  EXPECT_EQ(s.counters[OP_NOP], 0u);
  EXPECT_EQ(s->ds.depth, 0u);
  EXPECT_EQ(s->rs.depth, 0u);
  EXPECT_EQ(s->P, static_cast<int64_t>(0x200 + s->fault_kind));
  return static_cast<int32_t>(s->fault_kind);
}

TEST(V4Step, StackNeedsAreCheckedBeforeEveryOpcode) {
  for (const Needs& n : NEEDS) {
    SCOPED_TRACE(testing::Message() << "opcode " << n.op);
    if (n.data > 0) {
      EXPECT_EQ(fault_at(n.op, n.data - 1, n.ret), FAULT_DATA_UNDERFLOW);
    }
    if (n.ret > 0) {
      EXPECT_EQ(fault_at(n.op, n.data, 0), FAULT_RETURN_UNDERFLOW);
    }
    if (n.data_push) {
      EXPECT_EQ(fault_at(n.op, NODE_DATA_DEPTH_MAX, n.ret), FAULT_DATA_OVERFLOW);
    }
    if (n.ret_push) {
      EXPECT_EQ(fault_at(n.op, n.data, NODE_RETURN_DEPTH_MAX), FAULT_RETURN_OVERFLOW);
    }
    // With exactly what it needs the opcode raises nothing.
    EXPECT_EQ(fault_at(n.op, n.data, n.ret), -1);
  }
  // The order of the tests: underflows before overflows.
  EXPECT_EQ(fault_at(OP_POP, NODE_DATA_DEPTH_MAX, 0), FAULT_RETURN_UNDERFLOW);
  EXPECT_EQ(fault_at(OP_PUSH, 0, NODE_RETURN_DEPTH_MAX), FAULT_DATA_UNDERFLOW);
}

TEST(V4Step, SlotsDecodeTheirOpcodeAndAddressField) {
  const uint32_t masks[] = {0x7FFFFFF, 0x3FFFFF, 0x1FFFF, 0xFFF, 0x7F, 0x3, 0};
  const uint32_t slots[NODE_SLOTS] = {1, 2, 3, 29, 30, 31};
  InstructionWord w = node_pack_word(slots, 2);
  for (uint32_t s = 0; s <= NODE_SLOTS; s++) {
    EXPECT_EQ(node_slot_address_mask(s), masks[s]) << s;
    EXPECT_EQ(node_slot_opcode(w, s), s < NODE_SLOTS ? slots[s] : 0u) << s;
    EXPECT_EQ(node_slot_address(0xFFFFFFFF, s), masks[s]) << s;
  }
  EXPECT_EQ(node_word_field(w), 2u);
  EXPECT_EQ(node_field_valid(3), 1);
  EXPECT_EQ(node_field_valid(4), 0);
  // A branch replaces only the low bits of P that its slot's field covers.
  const int64_t P = 0x5555;
  const int64_t targets[] = {0, 0, 0, 0x5000, 0x5500, 0x5554};
  for (uint32_t s = 0; s < NODE_SLOTS; s++) EXPECT_EQ(node_branch_target(P, 0, s), targets[s]) << s;
  EXPECT_EQ(node_branch_target(0x7FFFFFFF, 0x10000000 | 0x12, 0), (0x7FFFFFFF & ~0x7FFFFFF) | 0x12);
}

TEST(V4Step, PackVectors) {
  struct {
    uint32_t ops[NODE_SLOTS];
    uint32_t field;
    InstructionWord word;
  } cases[] = {
      {{8, 31, 8, 29, 28, 28}, 0, 0x47D1DE70},  // @p a! @p push nop nop
      {{8, 13, 4, 28, 28, 28}, 0, 0x4349CE70},  // @p !+ unext nop nop nop
      {{2, 0, 0, 0, 0, 0}, 0, 0x10000000},      // jump to 0
      {{28, 28, 28, 28, 28, 28}, 3, 0xE739CE73},
      {{32, 28, 28, 28, 28, 28}, 0, 0xFFFFFFFF},  // an opcode above 31
      {{28, 28, 28, 28, 28, 28}, 4, 0xFFFFFFFF},  // a field above 3
  };
  for (auto c : cases) EXPECT_EQ(node_pack_word(c.ops, c.field), c.word) << std::hex << c.word;
}

TEST(V4Step, BranchesInEverySlotExecuteWhatComesBefore) {
  for (uint32_t slot = 0; slot < NODE_SLOTS; slot++) {
    Solo s;
    InstructionWord w = 0;
    for (uint32_t i = 0; i < slot; i++) w |= OP_DUP << (27 - 5 * i);
    w |= OP_JUMP << (27 - 5 * slot);
    s->ram[0x5554] = w;  // address field 0
    s->P = 0x5554;
    s.push({3});
    EXPECT_EQ(s.step(), slot + 1) << slot;
    EXPECT_EQ(s->ds.depth, slot + 1) << slot;
    EXPECT_EQ(s->P, node_branch_target(0x5555, 0, slot)) << slot;
  }
  // A call in slot 5 keeps all but the low 2 bits of P.
  Solo s;
  s->ram[0x5554] = branch({OP_NOP, OP_NOP, OP_NOP, OP_NOP, OP_NOP}, OP_CALL, 2);
  s->P = 0x5554;
  EXPECT_EQ(s.step(), 6u);
  EXPECT_EQ(s->P, 0x5556);
  EXPECT_EQ(s->rs.R, 0x5555);
}

// Steps a node that executes from its ports, handing it the next word
// whenever it waits in a port read, until the last word has been used up.
void run_from_port(Solo& s, const std::vector<uint64_t>& words, int max_steps = 100) {
  size_t next = 0;
  for (int i = 0; i < max_steps; i++) {
    if (s->port_read_pending) {
      if (next == words.size()) return;
      node_deliver(s.node.get(), 0, words[next++]);
    }
    s.step();
    if (next == words.size() && !s->port_read_pending && !s.hooks.resume) return;
  }
}

TEST(V4Step, PortExecutedLoadStoresTheWordsThatFollow) {
  // @p !+ unext nop nop nop with R = 3: four words from the port are stored,
  // then R is popped and slots 3 to 5 run.
  Solo s(IO);
  s->P = IO + 8;
  s->A = 100;
  s.rpush({3});
  run_from_port(s, {0x4349CE70, 11, 22, 33, 44});
  EXPECT_EQ(s->ram[100], 11);
  EXPECT_EQ(s->ram[103], 44);
  EXPECT_EQ(s->ram[104], 0);
  EXPECT_EQ(s->A, 104u);
  EXPECT_EQ(s->rs.depth, 0u);
  EXPECT_EQ(s->P, IO + 8);  // port execution leaves P on the port
  EXPECT_EQ(s.counters[OP_FETCH_P], 4u);
  EXPECT_EQ(s.counters[OP_STORE_PLUS], 4u);
  EXPECT_EQ(s.counters[OP_UNEXT], 4u);
  EXPECT_EQ(s.counters[OP_NOP], 3u);
  EXPECT_EQ(s->fault_count, 0);

  // A jump in slot 0 from the port lands exactly on its 27-bit address.
  run_from_port(s, {0x10000000 | 0x1234});
  EXPECT_EQ(s->P, 0x1234);
}

TEST(V4Step, FetchRunsFromRamIntoRomAndFaultsPastIt) {
  Solo s;
  node_set_fault_vector(s.node.get(), 0x300);
  s->ram[0x7FFF] = ops({OP_NOP});
  s->P = 0x7FFF;
  EXPECT_EQ(s.step(), 6u);
  EXPECT_EQ(s->P, 0x8000);
  EXPECT_EQ(s.step(), 0u);  // no ROM: an address fault at 0x8000
  EXPECT_EQ(s->fault_kind, FAULT_ADDRESS);
  EXPECT_EQ(s->fault_address, 0x8000u);
  EXPECT_EQ(s->P, 0x300);

  static const uint64_t rom[] = {ops({OP_A})};
  node_load_rom(s.node.get(), rom, 1);
  s->P = 0x8000;
  EXPECT_EQ(s.step(), 6u);
  EXPECT_EQ(s->ds.T, 0);
  EXPECT_EQ(s->P, 0x8001);
}

TEST(V4Step, MemoryOpcodesFaultOnAddressesTheyCannotUse) {
  struct {
    const char* what;
    uint32_t op;
    uint64_t A;
  } cases[] = {
      {"@ beyond the ROM", OP_FETCH, 0x8000},
      {"! into the ROM", OP_STORE, 0x8000},
      {"!+ far away", OP_STORE_PLUS, 0x123456789},
  };
  for (auto c : cases) {
    Solo s;
    node_set_fault_vector(s.node.get(), 0x300);
    s->ram[0] = ops({c.op, OP_DUP});
    s->A = c.A;
    s.push({1});
    EXPECT_EQ(s.step(), 0u) << c.what;
    EXPECT_EQ(s->fault_kind, FAULT_ADDRESS) << c.what;
    EXPECT_EQ(s->fault_address, c.A) << c.what;
    EXPECT_EQ(s->A, c.A) << c.what;
    EXPECT_EQ(s.counters[c.op], 0u) << c.what;
  }
}

TEST(V4Step, StoreRaisingAnErrorCountsAndGoesToItsHandler) {
  Solo s;
  node_set_fault_vector(s.node.get(), 0x300);
  node_set_error_address(s.node.get(), 32766);
  s->ram[32765] = ops({OP_STORE_P, OP_DUP});
  s->P = 32765;
  s.push({12, 7});
  EXPECT_EQ(s.step(), 1u);  // the !p counts
  EXPECT_EQ(s.counters[OP_STORE_P], 1u);
  EXPECT_EQ(s.counters[OP_DUP], 0u);
  EXPECT_EQ(s->fault_kind, FAULT_ERROR_RAISED);
  EXPECT_EQ(s->fault_address, 7u);
  EXPECT_EQ(s->P, 0x305);  // not advanced past the store
  EXPECT_EQ(data_of(s), std::vector<int64_t>{12});

  Solo t;
  node_set_fault_vector(t.node.get(), 0x300);
  node_set_error_address(t.node.get(), 32766);
  t->ram[0] = ops({OP_STORE_PLUS});
  t->A = 32766;
  t.push({3});
  EXPECT_EQ(t.step(), 1u);
  EXPECT_EQ(t->A, 32767u);  // !+ still advances A
}

TEST(V4Step, PortWriteEndsTheStepAndTheWordGoesOnAtTheNextSlot) {
  Solo s(IO);
  s->P = 0;
  s->B = IO + 2;
  s->ram[0] = ops({OP_FETCH_P, OP_STORE_B, OP_FETCH_P});
  s->ram[1] = 111;
  s->ram[2] = 222;
  EXPECT_EQ(s.step(), 2u);
  EXPECT_EQ(s->port_write_pending, 1u);
  EXPECT_EQ(s->port_write_port, 2u);
  EXPECT_EQ(s->port_write_value, 111);
  EXPECT_EQ(s.step(), 0u);  // waits while the write is pending
  node_clear_port_write(s.node.get());
  EXPECT_EQ(s.step(), 4u);  // slots 2 to 5
  EXPECT_EQ(data_of(s), std::vector<int64_t>{222});
  EXPECT_EQ(s->P, 3);
}

TEST(V4Step, PortReadWaitsAndRunsTheSameOpcodeAgain) {
  Solo s(IO);
  s->B = IO + 3;
  s->ram[0] = ops({OP_FETCH_B, OP_DUP});
  EXPECT_EQ(s.step(), 0u);
  EXPECT_EQ(s->port_read_pending, 1u);
  EXPECT_EQ(s->port_read_port, 3);
  EXPECT_EQ(s.step(), 0u);
  node_deliver(s.node.get(), 3, 5);
  EXPECT_EQ(s.step(), 6u);
  EXPECT_EQ(data_of(s), (std::vector<int64_t>{5, 5}));
}

TEST(V4Step, AFaultWhileSuspendedDropsTheSuspendedWord) {
  Solo s(IO);
  node_set_fault_vector(s.node.get(), 0x300);
  node_set_error_address(s.node.get(), 32766);
  s->B = IO + 3;
  s->A = 0x99;
  s->ram[0] = ops({OP_FETCH_B, OP_DUP});
  s->ram[0x305] = ops({OP_A});
  EXPECT_EQ(s.step(), 0u);
  EXPECT_EQ(node_wake_with_error(s.node.get(), 18), 1);
  EXPECT_EQ(s.step(), 6u);  // the handler runs, not the suspended @b
  EXPECT_EQ(data_of(s), std::vector<int64_t>{0x99});
  EXPECT_EQ(s.counters[OP_FETCH_B], 0u);
}

TEST(V4Step, HooksSeeEveryCallAndOpcode) {
  struct Seen {
    std::vector<uint32_t> ops;
    int64_t call_target = -1;
  } seen;
  Solo s;
  s.hooks.call_hook = [](void* user, NodeState*, int64_t target) {
    static_cast<Seen*>(user)->call_target = target;
    return target + 0x10;
  };
  s.hooks.call_hook_user = &seen;
  s.hooks.opcode_hook = [](void* user, NodeState*, uint32_t op) { static_cast<Seen*>(user)->ops.push_back(op); };
  s.hooks.opcode_hook_user = &seen;
  s->ram[0] = branch({OP_NOP}, OP_CALL, 0x40);
  EXPECT_EQ(s.step(), 2u);
  EXPECT_EQ(seen.call_target, 0x40);
  EXPECT_EQ(s->P, 0x50);
  EXPECT_EQ(s->rs.R, 1);
  EXPECT_EQ(seen.ops, (std::vector<uint32_t>{OP_NOP, OP_CALL}));
  EXPECT_EQ(s.counters[OP_NOP], 1u);
  EXPECT_EQ(s.counters[OP_CALL], 1u);
  EXPECT_EQ(s.hooks.instructions, 2u);
}

// The step's own opcode trace holds the very opcodes the opcode hook sees,
// in order, wrapping at 4096 entries; its event runs when the count reaches
// the next event, and a faulting opcode is no more traced than counted.
TEST(V4Step, TheOpcodeTraceHoldsWhatTheHookSeesAndRunsItsEvent) {
  struct Seen {
    std::vector<uint32_t> ops;
  } seen;
  static std::vector<uint64_t> events;
  events.clear();
  auto trace = std::make_unique<NodeTrace>();
  trace->next_event = 4000;
  Solo s;
  s.hooks.opcode_hook = [](void* user, NodeState*, uint32_t op) { static_cast<Seen*>(user)->ops.push_back(op); };
  s.hooks.opcode_hook_user = &seen;
  s.hooks.opcode_trace = trace.get();
  s.hooks.opcode_trace_event = [](NodeTrace* t) {
    events.push_back(t->count);
    t->next_event = t->count + 1000;
  };
  s->ram[0] = ops({OP_DUP, OP_DROP, OP_NOP, OP_A});
  s->ram[1] = branch({OP_DROP, OP_DUP, OP_DROP}, OP_JUMP, 0);
  s.push({7});
  for (int i = 0; i < 1000; i++) s.step();  // 6 + 4 opcodes every two steps
  ASSERT_EQ(seen.ops.size(), 5000u);
  EXPECT_EQ(trace->count, 5000u);
  EXPECT_EQ(events, (std::vector<uint64_t>{4000, 5000}));
  // The ring holds the newest 4096, the older ones overwritten.
  for (uint32_t i = 5000 - NODE_TRACE_ENTRIES; i < 5000; i++)
    ASSERT_EQ(trace->ring[i % NODE_TRACE_ENTRIES], seen.ops[i]) << i;

  // An opcode that faults (drop on an empty stack) is not traced.
  Solo f;
  NodeTrace* t = trace.get();
  *t = NodeTrace{};
  t->next_event = ~0ull;
  f.hooks.opcode_trace = t;
  f->ram[0] = ops({OP_NOP, OP_DROP});
  f.step();
  EXPECT_EQ(t->count, 1u);
  EXPECT_EQ(t->ring[0], static_cast<uint32_t>(OP_NOP));
  EXPECT_EQ(f.counters[OP_DROP], 0u);
}

// A unext loop longer than one step's bound goes on over several steps and
// ends exactly where one long step would have.
TEST(V4Step, LongUnextLoopsSpanStepsWithTheSameResult) {
  Solo s;
  const int64_t count = 10000;
  for (int64_t i = 0; i <= count; i++) s->ram[100 + i] = i;
  s->ram[0] = ops({OP_FETCH_PLUS, OP_PLUS, OP_UNEXT});  // sum RAM cells from A
  s->A = 100;
  s.push({0});
  s.rpush({count});
  uint32_t steps = 0, total = 0, most = 0;
  while (s->rs.depth > 0 && steps < 100) {
    uint32_t n = s.step();
    total += n;
    most = n > most ? n : most;
    steps++;
  }
  EXPECT_EQ(s->ds.T, count * (count + 1) / 2);
  EXPECT_EQ(s->A, 100u + count + 1);
  EXPECT_EQ(total, 3 * (count + 1) + 3);
  EXPECT_EQ(steps, static_cast<uint32_t>((count + NODE_UNEXT_REPEATS_PER_STEP) / NODE_UNEXT_REPEATS_PER_STEP));
  EXPECT_LE(most, 3 * NODE_UNEXT_REPEATS_PER_STEP);
  EXPECT_EQ(s->P, 1);
  EXPECT_EQ(s.hooks.resume, 0u);

  // A count of all ones would otherwise run for ever inside one step.
  Solo t;
  t->ram[0] = ops({OP_UNEXT});
  t.rpush({-1});
  EXPECT_EQ(t.step(), NODE_UNEXT_REPEATS_PER_STEP);
  EXPECT_EQ(t->rs.R, -1 - static_cast<int64_t>(NODE_UNEXT_REPEATS_PER_STEP));
  EXPECT_EQ(t->rs.depth, 1u);
}

TEST(V4Step, StoppedOrWaitingNodesDoNothing) {
  struct {
    const char* what;
    void (*arrange)(NodeState*);
  } cases[] = {
      {"stopped", [](NodeState* n) { n->stopped = 1; }},
      {"port write", [](NodeState* n) { n->port_write_pending = 1; }},
      {"port read", [](NodeState* n) { n->port_read_pending = 1; }},
      {"wire op", [](NodeState* n) { n->wire_op_pending = 1; }},
  };
  for (auto c : cases) {
    Solo s;
    s->ram[0] = ops({OP_NOP});
    c.arrange(s.node.get());
    EXPECT_EQ(s.step(), 0u) << c.what;
    EXPECT_EQ(s->P, 0) << c.what;
  }
}

}  // namespace
