// The heat and freezing word set: look at and steer the execution heat of
// dictionary words. A frozen word's heat never decays.
//
// Names are ( c-addr u ) pairs read from VM memory; the whole name must lie
// inside the VM's memory (not only its first byte), else the word ends
// quietly as for a name that is not found.
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr Cell DECAY_RATE_PER_US_Q16 = 1;
constexpr uint32_t ALL_HEATS_MAX = 1024;

constexpr const char* kCritical[] = {"DUP",     "DROP", "SWAP", "OVER", "ROT",   "@",      "!",
                                     "C@",      "C!",   "EXECUTE", "IF", "THEN",  "ELSE",   "DO",
                                     "LOOP",    "BEGIN", "UNTIL", "REPEAT", ".", "EMIT", "CR"};

// Pops ( [n] c-addr u ) after the error-flag and depth checks; false when the
// word must end (nothing popped on underflow). entry is null when the name is
// out of range or not found.
bool pop_name(VM* vm, int32_t cells, DictEntry** entry, const char** name, uint64_t* len, Cell* n = nullptr) {
  *entry = nullptr;
  *name = nullptr;
  *len = 0;
  if (vm->error) return false;
  if (vm->dsp + 1 < cells) {
    vm_set_error(vm);
    return false;
  }
  Cell u = vm_pop(vm);
  Cell addr = vm_pop(vm);
  if (n) *n = vm_pop(vm);
  if (u < 1 || u > static_cast<Cell>(VM_MAX_NAME)) return true;
  if (!vm_range_ok(vm, static_cast<uint64_t>(addr), static_cast<uint64_t>(u))) return true;
  *name = reinterpret_cast<const char*>(vm_host_ptr(vm, static_cast<uint64_t>(addr)));
  *len = static_cast<uint64_t>(u);
  *entry = vm_find_word(vm, *name, *len);
  return true;
}

void w_freeze_word(VM* vm) {
  DictEntry* e;
  const char* name;
  uint64_t len;
  if (pop_name(vm, 2, &e, &name, &len) && e) e->flags |= DICT_HEAT_FROZEN;
}

void w_unfreeze_word(VM* vm) {
  DictEntry* e;
  const char* name;
  uint64_t len;
  if (pop_name(vm, 2, &e, &name, &len) && e) e->flags &= ~static_cast<uint64_t>(DICT_HEAT_FROZEN);
}

void w_frozen_q(VM* vm) {
  DictEntry* e;
  const char* name;
  uint64_t len;
  if (!pop_name(vm, 2, &e, &name, &len)) return;
  vm_push(vm, e && (e->flags & DICT_HEAT_FROZEN) ? -1 : 0);
}

void w_heat_store(VM* vm) {
  DictEntry* e;
  const char* name;
  uint64_t len;
  Cell n = 0;
  if (pop_name(vm, 3, &e, &name, &len, &n) && e) e->execution_heat = n;
}

void w_heat_fetch(VM* vm) {
  DictEntry* e;
  const char* name;
  uint64_t len;
  if (!pop_name(vm, 2, &e, &name, &len)) return;
  vm_push(vm, e ? e->execution_heat : 0);
}

void w_show_heat(VM* vm) {
  DictEntry* e;
  const char* name;
  uint64_t len;
  if (!pop_name(vm, 2, &e, &name, &len) || !name) return;
  if (!e) {
    rt::printf("Word not found: %.*s\n", static_cast<int32_t>(len), name);
    return;
  }
  rt::printf("%.*s: %ld", static_cast<int32_t>(e->name_len), dict_entry_name(e), e->execution_heat);
  if (e->flags & DICT_HEAT_FROZEN) rt::printf(" (frozen)");
  if (e->flags & DICT_HEAT_PINNED) rt::printf(" (pinned)");
  rt::printf("\n");
}

void w_all_heats(VM* vm) {
  if (vm->error) return;
  auto** list = static_cast<DictEntry**>(rt::malloc(ALL_HEATS_MAX * sizeof(DictEntry*)));
  if (!list) return vm_fail(vm, "ALL-HEATS: out of memory");
  rt::printf("\n=== Execution Heat (Phase 2) ===\n");
  rt::printf("%-16s %10s %s\n", "Word", "Heat", "Status");
  rt::printf("%-16s %10s %s\n", "----", "----", "------");
  uint32_t count = 0;
  for (DictEntry* e = vm->latest; e && count < ALL_HEATS_MAX; e = e->link) list[count++] = e;
  hotwords_sort_by_heat(list, count);
  for (uint32_t i = 0; i < count; i++) {
    DictEntry* e = list[i];
    rt::printf("%-16.*s %10ld", static_cast<int32_t>(e->name_len), dict_entry_name(e), e->execution_heat);
    rt::printf("%s\n", (e->flags & DICT_HEAT_FROZEN)   ? " (frozen)"
                       : (e->flags & DICT_HEAT_PINNED) ? " (pinned)"
                                                       : "");
  }
  rt::printf("\n");
  rt::free(list);
}

void w_decay_rate_fetch(VM* vm) {
  if (vm->error) return;
  vm_push(vm, DECAY_RATE_PER_US_Q16);
}

void w_freeze_critical(VM* vm) {
  if (vm->error) return;
  for (const char* name : kCritical)
    if (DictEntry* e = vm_find_word(vm, name, rt::strlen(name))) e->flags |= DICT_HEAT_FROZEN;
}

}  // namespace

void register_physics_freeze_words(VM* vm) {
  vm_register_word(vm, "FREEZE-WORD", w_freeze_word);
  vm_register_word(vm, "UNFREEZE-WORD", w_unfreeze_word);
  vm_register_word(vm, "FROZEN?", w_frozen_q);
  vm_register_word(vm, "HEAT!", w_heat_store);
  vm_register_word(vm, "HEAT@", w_heat_fetch);
  vm_register_word(vm, "SHOW-HEAT", w_show_heat);
  vm_register_word(vm, "ALL-HEATS", w_all_heats);
  vm_register_word(vm, "DECAY-RATE@", w_decay_rate_fetch);
  vm_register_word(vm, "FREEZE-CRITICAL", w_freeze_critical);
}
