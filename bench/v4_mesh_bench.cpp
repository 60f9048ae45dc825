// Benchmarks of the v4 engine's hot path: node steps per second for one node
// in a tight loop (stepped alone and through the mesh tick), for a ring of
// 16 wired nodes passing messages on by wire operations, and for a node that
// calls a dictionary word in a loop with word accounts off and on (the call
// and opcode hooks on every step).
//
// Built only with -DDREVALCORE_BENCH=ON; the engine sources are compiled into
// the benchmark without the sanitizers of the host library.
#include <benchmark/benchmark.h>

#include <vector>

#include "fixtures/v4_accounts_fixture.h"
#include "fixtures/v4_fixture.h"

namespace {

using v4test::IO;
using v4test::IO_WIRE;
using v4test::IO_WIRE_A;
using v4test::IO_WIRE_DO;
using v4test::ops;
using v4test::Prog;

// over + dup drop, then jump back to 0: five opcodes a step.
constexpr InstructionWord LOOP_WORD = (OP_OVER << 27) | (OP_PLUS << 22) | (OP_DUP << 17) | (OP_DROP << 12) |
                                      (OP_JUMP << 7);

void BM_NodeStepTightLoop(benchmark::State& state) {
  v4test::Solo s;
  s->ram[0] = LOOP_WORD;
  s.push({1, 0});
  uint64_t opcodes = 0;
  for (auto _ : state) opcodes += s.step();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.counters["opcodes/s"] = benchmark::Counter(static_cast<double>(opcodes), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(s->ds.T);
}
BENCHMARK(BM_NodeStepTightLoop);

void BM_MeshTickOneNode(benchmark::State& state) {
  v4test::Rig r(16, 64);
  Prog p;
  p.word(LOOP_WORD);
  r.add(p);
  node_ds_push(r.node(0), 1);
  node_ds_push(r.node(0), 0);
  for (auto _ : state) benchmark::DoNotOptimize(r.tick());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));  // one node step per tick
}
BENCHMARK(BM_MeshTickOneNode);

// Each node moves whatever reaches its port 0 on to its port 1: first, look,
// move, and round again. Every message carries a large TTL that each move
// lowers by one, so the moves can be counted at the end.
void BM_MeshRing16(benchmark::State& state) {
  constexpr uint32_t N = 16;
  constexpr uint64_t TTL = 1ull << 40;
  v4test::Rig r(N, 64);
  Prog p;
  p.store(IO_WIRE, 0);
  int64_t loop = p.here();
  p.store(IO_WIRE_DO, WIRE_FIRST).store(IO_WIRE_A, 100).store(IO_WIRE_DO, WIRE_LOOK);
  p.store(IO_WIRE_A, 1).store(IO_WIRE_DO, WIRE_MOVE).jump(loop);
  for (uint32_t i = 0; i < N; i++) r.add(p);
  for (uint32_t i = 0; i < N; i++) mesh_wire(&r.mesh, i, 1, (i + 1) % N, 0);
  for (uint32_t i = 0; i < N; i++) v4test::Msg(i, 40, TTL).put(r.places[i].ports[0].in_queue);

  for (auto _ : state) benchmark::DoNotOptimize(r.tick());

  uint64_t moves = 0;
  for (uint32_t i = 0; i < N; i++) {
    WireQueue* q = r.places[i].ports[0].in_queue;
    for (uint32_t at = 0; at < q->used; at += mesh_message_cells(q->ring[(q->head + at + 6) % 1024]))
      moves += TTL - q->ring[(q->head + at + MESSAGE_TTL) % 1024];
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * N));  // node steps
  state.counters["moves/s"] = benchmark::Counter(static_cast<double>(moves), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MeshRing16);

// A caller compiled into the dictionary area calls W (over + dup drop ;) and
// jumps back: three steps, seven opcodes and one charged call a round.
// Accounts off: no hooks. On: the hooks of a node that entered the system,
// holding the card given: 8 (the starting card: decay, no tracing) or 63
// (every switch: each call and each opcode goes onto a trace).
void BM_NodeStepAccounts(benchmark::State& state) {
  constexpr int64_t CALLER = 9000;
  v4test::AccountsRig rig;
  uint32_t p = rig.add_node();
  NodeState* n = rig.node(p);
  int64_t w = rig.define(p, "W", 100ll << V4_ENTRY_TTL_SHIFT, {ops({OP_OVER, OP_PLUS, OP_DUP, OP_DROP, OP_RETURN})});
  n->ram[CALLER] = v4test::branch({}, OP_CALL, static_cast<uint32_t>(w));
  n->ram[CALLER + 1] = v4test::branch({}, OP_JUMP, static_cast<uint32_t>(CALLER));
  bool on = state.range(0) >= 0;
  if (on) {
    v4_accounts_reset(rig.get(), p, n);
    v4_l8_set_card(rig.get(), p, static_cast<uint32_t>(state.range(0)), 1);
  }
  node_ds_push(n, 1);
  node_ds_push(n, 0);
  n->P = CALLER;
  uint64_t steps = 0;
  for (auto _ : state) {
    node_step(n, &n->hooks, n->opcode_counters);
    steps++;
    // The TTL counts down with every call; keep it from reaching the recheck.
    if ((steps & 0xFFFF) == 0) n->ram[w - 3] = 100ll << V4_ENTRY_TTL_SHIFT;
  }
  state.counters["steps/s"] = benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(n->ds.T);
  state.SetLabel(on ? (state.range(0) == 63 ? "accounts on, card 63 (tracing)" : "accounts on, card 8 (no tracing)")
                    : "accounts off");
}
BENCHMARK(BM_NodeStepAccounts)->Arg(-1)->Arg(8)->Arg(63);

}  // namespace

BENCHMARK_MAIN();
