// The contract checks A4' and A1, and the perturbation generator they use.
#include "test_contract.h"

#include "drevalcore/log/log.h"
#include "engine/rolling_window.h"
#include "forth/vm.h"

namespace {

// The xorshift state must not be zero: shifts and XORs of zero give zero again, so the generator
// would return 0 from then on.
constinit uint64_t fuzz_state = TEST_FUZZ_SALT;
constinit int32_t violations = 0;

// A fresh run: both stacks empty, no error, no pending exit or abort.
void clean_run(VM* vm, const char* input) {
  // The reset covers these five fields only; whatever else the input changed carries over to the
  // next run.
  vm->error = 0;
  vm->dsp = -1;
  vm->rsp = -1;
  vm->exit_flag = 0;
  vm->abort_flag = 0;
  vm_interpret(vm, input ? input : "");
}

// Moves the indexes only, and the cells keep their old values; -1 means empty because an index
// names the top cell.
void empty_stacks(VM* vm) {
  vm->dsp = -1;
  vm->rsp = -1;
  vm->error = 0;
}

}  // namespace

// The product wraps modulo 2^64, and round 0 gives the salt itself. The same round always starts
// the same sequence, so a logged round number is enough to repeat its perturbation.
void test_fuzz_seed(uint32_t round) {
  fuzz_state = static_cast<uint64_t>(round) * 0x9E3779B97F4A7C15ull ^ TEST_FUZZ_SALT;
}

uint64_t test_fuzz_next() {
  uint64_t x = fuzz_state;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  fuzz_state = x;
  return x;
}

void test_snapshot(VM* vm, TestSnapshot* out) {
  out->dsp = vm->dsp;
  out->rsp = vm->rsp;
  out->error = vm->error;
  // A dsp of 2 means three used cells, and -1 means none. The clamps keep the copy inside both
  // arrays, while out->dsp keeps the unclamped index.
  int32_t used = vm->dsp + 1;
  if (used < 0) used = 0;
  if (used > TEST_SNAPSHOT_CELLS) used = TEST_SNAPSHOT_CELLS;
  for (int32_t i = 0; i < TEST_SNAPSHOT_CELLS; i++) out->cells[i] = i < used ? vm->ds[i] : 0;
}

int32_t test_snapshot_equal(const TestSnapshot* a, const TestSnapshot* b) {
  // Comparing the indexes first lets a->dsp bound the loop for both snapshots. The return stack is
  // compared by depth alone, and data cells past the first 1024 are not compared.
  if (a->dsp != b->dsp || a->rsp != b->rsp || a->error != b->error) return 0;
  for (int32_t i = 0; i <= a->dsp && i < TEST_SNAPSHOT_CELLS; i++)
    if (a->cells[i] != b->cells[i]) return 0;
  return 1;
}

void test_physics_save(VM* vm, TestPhysicsFields* out) {
  const VmEngineState& e = vm->engine;
  out->decay_slope = e.decay_slope;
  // An engine without a window is saved as 0 in both window fields, and the restore then leaves
  // them out.
  out->window_size = e.window ? e.window->window_size : 0;
  out->tick_ns = static_cast<int64_t>(e.vm_tick_ns);
  out->p25 = e.heat_p25;
  out->p50 = e.heat_p50;
  out->p75 = e.heat_p75;
  out->prefetch_attempts = e.prefetch_attempts;
  out->window_total = e.window ? e.window->total : 0;
}

// Also serves as the setter for random values: test_perturb_physics fills the same struct and
// writes it through here.
void test_physics_restore(VM* vm, const TestPhysicsFields* f) {
  VmEngineState& e = vm->engine;
  e.decay_slope = f->decay_slope;
  if (e.window) {
    e.window->window_size = f->window_size;
    e.window->total = f->window_total;
  }
  e.vm_tick_ns = static_cast<uint64_t>(f->tick_ns);
  e.heat_p25 = f->p25;
  e.heat_p50 = f->p50;
  e.heat_p75 = f->p75;
  e.prefetch_attempts = f->prefetch_attempts;
}

void test_perturb_physics(VM* vm, uint32_t round) {
  test_fuzz_seed(round);
  TestPhysicsFields f;
  // The order of the draws decides which field gets which number, so moving one changes what every
  // round tests.
  f.decay_slope = test_fuzz_next() | 1;
  // The size ends up in 1..4095, as a remainder of 0 becomes 1.
  uint32_t size = static_cast<uint32_t>(test_fuzz_next() % 4096);
  f.window_size = size ? size : 1;
  f.tick_ns = static_cast<int64_t>(test_fuzz_next() | 1);
  f.p25 = static_cast<int64_t>(test_fuzz_next() & 0x7FFF);
  f.p50 = static_cast<int64_t>(test_fuzz_next() & 0xFFFF);
  f.p75 = static_cast<int64_t>(test_fuzz_next() & 0x1FFFF);
  f.prefetch_attempts = test_fuzz_next();
  f.window_total = test_fuzz_next();
  test_physics_restore(vm, &f);
}

int32_t test_contract_a4(VM* vm, const char* word, const char* input, uint32_t expect_error, uint32_t implemented,
                         int32_t rounds) {
  // An ineligible case returns before anything runs, so the VM is left untouched.
  if (!implemented || expect_error) return 1;
  int32_t n = rounds > 0 ? rounds : 4;

  // Static storage is shared by all calls, so this function must not be entered again while it is
  // running.
  static TestSnapshot baseline, fuzzed;  // 8 KiB each: off the native stack
  clean_run(vm, input);
  test_snapshot(vm, &baseline);

  TestPhysicsFields saved;
  // Saved after the baseline run, so the engine fields put back at the end are those the baseline
  // left.
  test_physics_save(vm, &saved);
  bool violated = false;
  // Stops at the first violation, so one case adds at most 1 to the count.
  for (int32_t r = 0; r < n && !violated; r++) {
    test_perturb_physics(vm, static_cast<uint32_t>(r));
    clean_run(vm, input);
    test_snapshot(vm, &fuzzed);
    if (!test_snapshot_equal(&baseline, &fuzzed)) {
      log_message(LOG_ERROR, "[A4' CONTRACT] VIOLATION: %s '%s' result changed under physics perturbation (round %d)",
                  word ? word : "", input ? input : "", r);
      log_message(LOG_ERROR, "  baseline dsp=%d  fuzzed dsp=%d", baseline.dsp, fuzzed.dsp);
      violations++;
      violated = true;
    }
    empty_stacks(vm);
  }
  // Reached with or without a violation, so random tuning never outlives the check. The caller
  // gets empty stacks back, not the ones it had before.
  test_physics_restore(vm, &saved);
  empty_stacks(vm);
  return violated ? 0 : 1;
}

int32_t test_contract_a1(VM* vm) {
  static TestSnapshot before, after;
  // Works on the VM as it stands: no input is run and the stacks are not cleared, so the check
  // covers whatever the caller left there.
  test_snapshot(vm, &before);
  vm_tick(vm);
  test_snapshot(vm, &after);
  if (test_snapshot_equal(&before, &after)) return 1;
  log_message(LOG_ERROR, "[A1 CONTRACT] VIOLATION: vm_tick() modified exec-equiv fields");
  log_message(LOG_ERROR, "  dsp before=%d after=%d  rsp before=%d after=%d", before.dsp, after.dsp, before.rsp,
              after.rsp);
  violations++;
  return 0;
}

void test_contract_reset() { violations = 0; }

int32_t test_contract_violations() { return violations; }
