// The system-extras word set: word-usage statistics from the execution heat
// of dictionary entries, a per-VM pseudo-random generator, WAIT (heat-clock
// ticks), the version banner, the (- comment, INIT (the block set's), and the four superuser
// words. The registrar lays the set once in the current vocabulary, then
// creates the root vocabulary QUILLMOTH and lays ENTROPY@, ENTROPY! and the
// set again inside it, and ends with FORTH DEFINITIONS.
//
// The superuser words read and set only the VM's own fields: the session
// flag, whether key material is installed, and the public key (never the
// seed).
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/context/vm_arena.h"
#include "engine/engine_state.h"
#include "forth/vm.h"
#include "forth/vm_fleet.h"
#include "forth/word_sets.h"
#include "word_source/block/init_word.h"

namespace {

constexpr char VERSION_TEXT[] = "Quillmoth v3.2.0 aarch64 kernel 2026-11-20T19:25:50+00:00";
constexpr uint32_t TOP_WORDS_MAX = 1000;

// The generator (Knuth's MMIX LCG) keeps its seed per VM, so SEED in one VM
// cannot steer another's RANDOM.
uint64_t prng_next(VM* vm) {
  uint64_t& seed = vm->engine.prng_seed;
  seed = seed * 0x5851F42D4C957F2Dull + 0x14057B7EF767814Full;
  return seed;
}

bool need(VM* vm, int32_t cells, const char* message) {
  if (vm->dsp + 1 >= cells) return true;
  vm_fail(vm, "%s", message);
  return false;
}

// The entry a token names, or null with the word's message and the error flag.
DictEntry* entry_of(VM* vm, Cell token, const char* word) {
  if (token == 0) {
    vm_fail(vm, "%s: null dictionary entry", word);
    return nullptr;
  }
  auto* e = reinterpret_cast<DictEntry*>(static_cast<uintptr_t>(token));
  if (!vm_dictionary_contains(vm, e)) {
    vm_fail(vm, "%s: invalid dictionary entry address %p (not in dictionary)", word, static_cast<void*>(e));
    return nullptr;
  }
  return e;
}

void w_entropy_fetch(VM* vm) {
  if (!need(vm, 1, "ENTROPY@: data stack underflow")) return;
  DictEntry* e = entry_of(vm, vm_pop(vm), "ENTROPY@");
  if (!e) return;
  vm_push(vm, e->execution_heat);
  log_message(LOG_DEBUG, "ENTROPY@: word execution heat = %ld", e->execution_heat);
}

void w_entropy_store(VM* vm) {
  if (!need(vm, 2, "ENTROPY!: data stack underflow")) return;
  Cell token = vm_pop(vm);
  Cell n = vm_pop(vm);
  DictEntry* e = entry_of(vm, token, "ENTROPY!");
  if (!e) return;
  e->execution_heat = n;
  log_message(LOG_DEBUG, "ENTROPY!: set word execution heat to %ld", n);
}

void w_word_entropy(VM* vm) {
  rt::printf("Word Usage Statistics (Execution Heat Counts):\n");
  rt::printf("=============================================\n");
  int64_t total = 0;
  int32_t words = 0;
  for (DictEntry* e = vm->latest; e; e = e->link) {
    words++;
    if (e->execution_heat <= 0) continue;
    rt::printf("%.*s: %ld\n", static_cast<int32_t>(e->name_len), dict_entry_name(e), e->execution_heat);
    total += e->execution_heat;
  }
  rt::printf("-------------------------------------\n");
  rt::printf("Total executions: %ld\n", total);
  rt::printf("Total words: %d\n", words);
  if (total >= 1) rt::printf("Average executions per word: %ld\n", total / words);
}

void w_reset_entropy(VM* vm) {
  for (DictEntry* e = vm->latest; e; e = e->link) {
    if (e->execution_heat <= 0) continue;
    e->execution_heat = 0;
    e->temperature_q8 = 0;
    e->avg_latency_ns = 0;
    e->last_exec_ns = 0;
  }
}

void w_top_words(VM* vm) {
  if (!need(vm, 1, "TOP-WORDS: data stack underflow")) return;
  Cell n = vm_pop(vm);
  if (n <= 0) {
    rt::printf("TOP-WORDS: invalid count %ld\n", n);
    return;
  }
  auto** hot = static_cast<DictEntry**>(rt::malloc(TOP_WORDS_MAX * sizeof(DictEntry*)));
  if (!hot) return vm_fail(vm, "TOP-WORDS: out of memory");
  uint32_t count = 0;
  for (DictEntry* e = vm->latest; e && count < TOP_WORDS_MAX; e = e->link)
    if (e->execution_heat > 0) hot[count++] = e;
  for (uint32_t i = 0; i + 1 < count; i++) {
    for (uint32_t j = 0; j + 1 < count - i; j++) {
      if (hot[j]->execution_heat < hot[j + 1]->execution_heat) {
        DictEntry* t = hot[j];
        hot[j] = hot[j + 1];
        hot[j + 1] = t;
      }
    }
  }
  rt::printf("Top %ld most frequently used words:\n", n);
  rt::printf("==================================\n");
  for (uint32_t i = 0; i < count && static_cast<Cell>(i) < n; i++) {
    rt::printf("%d. %.*s: %ld\n", static_cast<int32_t>(i + 1), static_cast<int32_t>(hot[i]->name_len),
               dict_entry_name(hot[i]), hot[i]->execution_heat);
  }
  rt::free(hot);
}

void w_paren_dash(VM* vm) {
  InputLine& in = vm->input;
  int32_t depth = 1;
  while (in.pos < in.length && depth > 0) {
    char c = in.text[in.pos++];
    if (c == '(') depth++;
    if (c == ')') depth--;
  }
  if (depth > 0) log_message(LOG_WARN, "(- comment not terminated");
  log_message(LOG_DEBUG, "(- comment parsed (init.4th metadata marker)");
}

void w_version(VM*) { rt::printf("%s\n", VERSION_TEXT); }

void w_seed(VM* vm) {
  if (!need(vm, 1, "SEED: data stack underflow")) return;
  Cell n = vm_pop(vm);
  vm->engine.prng_seed = n == 0 ? 1 : static_cast<uint64_t>(n);
  log_message(LOG_DEBUG, "SEED: PRNG seeded with %lu", vm->engine.prng_seed);
}

void w_random(VM* vm) {
  if (!need(vm, 2, "RANDOM: data stack underflow (need lo hi)")) return;
  Cell hi = vm_pop(vm);
  Cell lo = vm_pop(vm);
  if (hi < lo) {
    Cell t = hi;
    hi = lo;
    lo = t;
  }
  uint64_t r = prng_next(vm) >> 16;
  uint64_t range = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo) + 1;
  Cell result = static_cast<Cell>(static_cast<uint64_t>(lo) + (range ? r % range : r));
  vm_push(vm, result);
  log_message(LOG_DEBUG, "RANDOM: [%ld, %ld] -> %ld", lo, hi, result);
}

void w_wait(VM* vm) {
  if (!need(vm, 1, "WAIT: stack underflow")) return;
  Cell n = vm_pop(vm);
  // A count the user gave may be huge: the break key ends it.
  for (Cell i = 0; i < n; i++) {
    if ((i & 255) == 255 && vm_break_poll(vm)) return;
    vm_tick(vm);
  }
}

void w_vorn_authenticate(VM* vm) {
  if (vm->identity_keys_installed) vm->superuser_session = 1;
}

void w_vorn_session_q(VM* vm) { vm_push(vm, vm->superuser_session ? -1 : 0); }

void w_vorn_pubkey_fetch(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "VORN-PUBKEY@: stack underflow");
  Cell i = vm_pop(vm);
  if (i < 0 || i > 3) {
    vm_push(vm, 0);
    return vm_set_error(vm);
  }
  uint64_t v = 0;
  for (int32_t b = 7; b >= 0; b--) v = v << 8 | vm->identity_pubkey[8 * i + b];
  vm_push(vm, static_cast<Cell>(v));
}

void w_vorn_cert_installed_q(VM* vm) { vm_push(vm, vm->identity_keys_installed ? -1 : 0); }

void w_heartbeat_ticks_fetch(VM* vm) { vm_push(vm, static_cast<Cell>(vm->engine.heat_clock)); }

struct Word {
  const char* name;
  WordHandler handler;
};

constexpr Word SET[] = {
    {"WORD-ENTROPY", w_word_entropy},
    {"RESET-ENTROPY", w_reset_entropy},
    {"TOP-WORDS", w_top_words},
    {"(-", w_paren_dash},
    {"INIT", init_word},
    {"VERSION", w_version},
    {"SEED", w_seed},
    {"RANDOM", w_random},
    {"WAIT", w_wait},
    {"VORN-AUTHENTICATE", w_vorn_authenticate},
    {"VORN-SESSION?", w_vorn_session_q},
    {"VORN-PUBKEY@", w_vorn_pubkey_fetch},
    {"VORN-CERT-INSTALLED?", w_vorn_cert_installed_q},
    {"HEARTBEAT-TICKS@", w_heartbeat_ticks_fetch},
};

void register_set(VM* vm) {
  for (const Word& w : SET) vm_register_word(vm, w.name, w.handler);
}

}  // namespace

void register_quillmoth_words(VM* vm) {
  if (!vm) return;
  dv_vm_arena_check_guards("register_quillmoth_words:entry");
  register_set(vm);
  vm_bootstrap_root_vocabulary(vm, "QUILLMOTH");
  dv_vm_arena_check_guards("register_quillmoth_words:post-root");
  vm_register_word(vm, "ENTROPY@", w_entropy_fetch);
  vm_register_word(vm, "ENTROPY!", w_entropy_store);
  register_set(vm);
  // FORTH DEFINITIONS: both CONTEXT and CURRENT back to FORTH.
  vocab_init(vm);
  vm->search.context = vm->search.forth;
  vocab_sync_cells(vm);
  vm->search.current = vm->search.context;
  vocab_sync_cells(vm);
  dv_vm_arena_check_guards("register_quillmoth_words:exit");
}
