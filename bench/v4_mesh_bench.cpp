// Benchmarks of the v4 engine's hot path: node steps per second for one node
// in a tight loop (stepped alone and through the mesh tick), and for a ring
// of 16 wired nodes passing messages on by wire operations.
//
// Built only with -DDREVALCORE_BENCH=ON; the engine sources are compiled into
// the benchmark without the sanitizers of the host library.
#include <benchmark/benchmark.h>

#include <vector>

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

}  // namespace

BENCHMARK_MAIN();
