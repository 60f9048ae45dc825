// The inference and learner word set: Q.VARIANCE ... BAYES-BUCKET-UPPER.
//
// This file holds the inference group: three statistics over an array of
// cells in VM memory, the window's diversity, one inference run on demand and
// the five fetches of the VM's inference outputs (0 while it has none). The
// L8 and BAYES groups register after it from their own files.
//
// An array ( addr u ) must lie wholly inside the VM's memory: u >= 1, addr
// below its end and u cells from addr not past it. The check is made without
// forming addr + 8u, which wraps for huge u; a refused array logs an ERROR,
// sets the error flag and pushes 0.
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "engine/inference.h"
#include "engine/rolling_window.h"
#include "forth/vm.h"
#include "forth/word_sets.h"
#include "inference_words.h"

namespace {

static_assert(VM_MEMORY_SIZE == 0x500000, "the array check assumes 5 MiB of VM memory");

// The array ( addr u ), popped u first; its cells in *cells (in place, or an
// aligned copy the caller frees through *copy). false after a refusal (0
// pushed) or a failed pop.
bool pop_array(VM* vm, const uint64_t** cells, uint64_t* n, uint64_t** copy) {
  *cells = nullptr;
  *n = 0;
  *copy = nullptr;
  Cell u = vm_pop(vm);
  uint64_t addr = static_cast<uint64_t>(vm_pop(vm));
  if (u < 1 || addr > VM_MEMORY_SIZE - 1) {
    vm_fail(vm, "inference: bad array reference (addr=%llu u=%lld)", addr, static_cast<long long>(u));
    vm_push(vm, 0);
    return false;
  }
  uint64_t count = static_cast<uint64_t>(u);
  if (count > (VM_MEMORY_SIZE - addr) / 8) {
    vm_fail(vm, "inference: array reference out of bounds (addr=%llu u=%lld)", addr, static_cast<long long>(u));
    vm_push(vm, 0);
    return false;
  }
  const uint8_t* p = vm->memory + addr;
  if ((reinterpret_cast<uint64_t>(p) & 7) == 0) {
    *cells = reinterpret_cast<const uint64_t*>(p);
  } else {
    // An unaligned array is read from an aligned copy.
    *copy = static_cast<uint64_t*>(rt::malloc(count * 8));
    if (!*copy) {
      vm_fail(vm, "inference: out of memory for the array copy");
      vm_push(vm, 0);
      return false;
    }
    rt::memcpy(*copy, p, count * 8);
    *cells = *copy;
  }
  *n = count;
  return true;
}

// Pops addr u, computes f over the cells and pushes it (a refused array has
// already pushed its 0).
void push_of_array(VM* vm, uint64_t (*f)(const uint64_t*, uint64_t)) {
  const uint64_t* cells;
  uint64_t n;
  uint64_t* copy;
  if (!pop_array(vm, &cells, &n, &copy)) return;
  vm_push(vm, static_cast<Cell>(f(cells, n)));
  rt::free(copy);
}

uint64_t window_width_of(const uint64_t* cells, uint64_t n) {
  return infer_window_search(cells, n, infer_variance(cells, n));
}

void w_q_variance(VM* vm) { push_of_array(vm, infer_variance); }
void w_infer_decay_slope(VM* vm) { push_of_array(vm, infer_decay_slope); }
void w_infer_window_width(VM* vm) { push_of_array(vm, window_width_of); }

void w_window_diversity(VM* vm) { vm_push(vm, static_cast<Cell>(rolling_window_diversity(vm->engine.window))); }

// One run now, on whatever the window holds: nothing is adopted, no counter
// moves and the clock at the last inference stays.
void w_infer_run(VM* vm) {
  if (!inference_outputs_ensure(vm)) return vm_fail(vm, "INFER-RUN: allocation failed for InferenceOutputs");
  InferenceInput input{vm, vm->engine.window};
  infer_run(&input, vm->engine.inference);
}

void w_infer_window_fetch(VM* vm) {
  const InferenceOutputs* o = vm->engine.inference;
  vm_push(vm, o ? static_cast<Cell>(o->adaptive_window_width) : 0);
}

void w_infer_decay_fetch(VM* vm) {
  const InferenceOutputs* o = vm->engine.inference;
  vm_push(vm, o ? static_cast<Cell>(o->adaptive_decay_slope) : 0);
}

void w_infer_variance_fetch(VM* vm) {
  const InferenceOutputs* o = vm->engine.inference;
  vm_push(vm, o ? static_cast<Cell>(o->window_variance_q48) : 0);
}

void w_infer_fit_fetch(VM* vm) {
  const InferenceOutputs* o = vm->engine.inference;
  vm_push(vm, o ? static_cast<Cell>(o->slope_fit_quality_q48) : 0);
}

void w_infer_early_exit_fetch(VM* vm) {
  const InferenceOutputs* o = vm->engine.inference;
  vm_push(vm, o ? static_cast<Cell>(o->early_exit) : 0);
}

}  // namespace

void register_inference_words(VM* vm) {
  vm_register_word(vm, "Q.VARIANCE", w_q_variance);
  vm_register_word(vm, "INFER-DECAY-SLOPE", w_infer_decay_slope);
  vm_register_word(vm, "INFER-WINDOW-WIDTH", w_infer_window_width);
  vm_register_word(vm, "WINDOW-DIVERSITY", w_window_diversity);
  vm_register_word(vm, "INFER-RUN", w_infer_run);
  vm_register_word(vm, "INFER-WINDOW@", w_infer_window_fetch);
  vm_register_word(vm, "INFER-DECAY@", w_infer_decay_fetch);
  vm_register_word(vm, "INFER-VARIANCE@", w_infer_variance_fetch);
  vm_register_word(vm, "INFER-FIT@", w_infer_fit_fetch);
  vm_register_word(vm, "INFER-EARLY-EXIT@", w_infer_early_exit_fetch);
  register_l8_words(vm);
  register_bayes_words(vm);
}
