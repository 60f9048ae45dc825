// The L8 words of the inference word set: read the learner's mode, feed its
// regime classifier, apply the mode, force an arm.
//
//   L8-MODE        ( -- mode )                          the mode 0..15, 0 without state
//   L8-UPDATE      ( entropy cv temporal stability -- )  one classification; Q48.16
//                                                        values, stability unused
//   L8-APPLY       ( -- )                               the mode's flags into the config
//   L8-TABLE-FORCE ( n -- )                             arm (n >> 1) AND 0x3F and its flags
//
// A word that finds too few cells reports the underflow (and sets the error
// flag) as every pop does, and then leaves the learner as it was: a missing
// argument is never taken for a 0.
#include "engine/l8_learner.h"
#include "forth/vm.h"
#include "forth/word_sets.h"
#include "inference_words.h"

namespace {

// Pops n cells into out (top last); false when the stack held fewer.
bool pop_cells(VM* vm, int32_t n, Cell* out) {
  bool enough = vm->dsp + 1 >= n;
  for (int32_t i = n - 1; i >= 0; i--) out[i] = vm_pop(vm);
  return enough;
}

inline double q_to_double(Cell q) { return static_cast<double>(static_cast<uint64_t>(q)) / 65536.0; }

void w_l8_mode(VM* vm) {
  const L8State* s = vm->engine.learner;
  vm_push(vm, s ? static_cast<Cell>(s->mode) : 0);
}

void w_l8_update(VM* vm) {
  Cell v[4];  // entropy cv temporal stability
  if (!pop_cells(vm, 4, v) || !vm->engine.learner) return;
  L8Features f{};
  f.entropy = q_to_double(v[0]);
  f.cv = q_to_double(v[1]);
  f.temporal = q_to_double(v[2]);
  f.stability = q_to_double(v[3]);
  l8_classify_regime(&f, vm->engine.learner);
}

void w_l8_apply(VM* vm) {
  if (vm->engine.learner && vm->engine.l8_config) l8_apply_regime(vm->engine.learner, vm->engine.l8_config);
}

void w_l8_table_force(VM* vm) {
  Cell n;
  if (!pop_cells(vm, 1, &n)) return;
  if (vm->engine.learner && vm->engine.l8_config)
    l8_force_arm(vm->engine.learner, vm->engine.l8_config, static_cast<uint32_t>(static_cast<uint64_t>(n)));
}

}  // namespace

void register_l8_words(VM* vm) {
  vm_register_word(vm, "L8-MODE", w_l8_mode);
  vm_register_word(vm, "L8-UPDATE", w_l8_update);
  vm_register_word(vm, "L8-APPLY", w_l8_apply);
  vm_register_word(vm, "L8-TABLE-FORCE", w_l8_table_force);
}
