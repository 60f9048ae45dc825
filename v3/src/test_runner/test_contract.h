// The suite's contract checks: the adaptive engine's tuning fields may change
// how fast a program runs, never what it computes.
//
// A4': a case that passed gives the same observable result (the data stack's
// used cells, both stack indexes, the error code) after the eight engine
// fields are set to random values. The fuzzing word-test runner applies it to
// every passing case of its modules. A1: one vm_tick leaves the observable
// result unchanged; nothing in the system calls it.
//
// Violations are logged, counted, and the case counts as failed; the count is
// zeroed at the start of every suite and printed in its final lines.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

constexpr int32_t TEST_SNAPSHOT_CELLS = 1024;
constexpr uint64_t TEST_FUZZ_SALT = 0xDEADBEEFCAFEBABEull;

// What a run leaves that a program can observe.
struct TestSnapshot {
  int64_t cells[TEST_SNAPSHOT_CELLS];  // data stack cells 0..dsp, the rest 0
  int32_t dsp;
  int32_t rsp;
  uint32_t error;
};

// The engine fields A4' saves, randomises and restores, in this order.
struct TestPhysicsFields {
  uint64_t decay_slope;
  uint32_t window_size;
  int64_t tick_ns;
  int64_t p25;
  int64_t p50;
  int64_t p75;
  uint64_t prefetch_attempts;
  uint64_t window_total;
};

// The perturbation generator: xorshift64, re-seeded every round.
void test_fuzz_seed(uint32_t round);
uint64_t test_fuzz_next();

void test_snapshot(VM* vm, TestSnapshot* out);
int32_t test_snapshot_equal(const TestSnapshot* a, const TestSnapshot* b);
void test_physics_save(VM* vm, TestPhysicsFields* out);
void test_physics_restore(VM* vm, const TestPhysicsFields* fields);
void test_perturb_physics(VM* vm, uint32_t round);

// 1 when the case keeps its result in every round (or is not eligible: a stub
// or an expect-error case), 0 on a violation. rounds <= 0 means 4.
int32_t test_contract_a4(VM* vm, const char* word, const char* input, uint32_t expect_error, uint32_t implemented,
                         int32_t rounds);
// 1 when one heartbeat tick leaves the snapshot unchanged; no caller.
int32_t test_contract_a1(VM* vm);

// Zeroes the violation count.
void test_contract_reset();
// Violations counted since the last reset.
int32_t test_contract_violations();
