// The capsule word set: its two registrars, the inspection words over the
// built-in image, EXEC, Hera's BYE, and the name-pair and line-tag helpers the
// words of the whole set use.
//
// Hera's registrar lays the set twice: once in FORTH, then again in the root
// vocabulary MAMA (with EXEC a third time), and ends with FORTH DEFINITIONS.
// All entries of one name share one primitive, and lookup takes the newest,
// so Hera's BYE is this set's and not the system set's. The birth and
// lifecycle words and the VM control and Stadium words live in their own
// files; the registrars only lay them in the set's order.
#include "capsule_words.h"

#include "capsule/capsule_loader.h"
#include "drevalcore/capsule/capsule.h"
#include "drevalcore/console/console.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm_id.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "forth/vm.h"
#include "vm_control_words.h"

#include "lifecycle_words.h"
#include "log_words.h"
#include "mint_words.h"

namespace {

struct CapsuleWord {
  const char* name;
  WordHandler handler;  // null: the word's service is not part of the system
};

// Hera's set in registration order.
constexpr CapsuleWord HERA_WORDS[] = {
    {"BYE", word_bye},
    {"CONNECT-ZEDARU", word_connect_zedaru},
    {"CONNECT-ARTEMIS", word_connect_artemis},
    {"BIRTH", word_birth},
    {"KILL", word_kill},
    {"EJECT", word_eject},
    {"START", word_start},
    {"STOP", word_stop},
    {"USE", word_use},
    {"EXEC", word_exec},
    {"CAPSULE-COUNT", word_capsule_count},
    {"CAPSULE@", word_capsule_fetch},
    {"CAPSULE-HASH@", word_capsule_hash_fetch},
    {"CAPSULE-FLAGS@", word_capsule_flags_fetch},
    {"CAPSULE-LEN@", word_capsule_len_fetch},
    {"CAPSULE-BIRTH", word_capsule_birth},
    {"CAPSULE-RUN", word_capsule_run},
    {"MINT", word_mint},
    {"MINT-SCRATCH", word_mint_scratch},
    {"MINT-SCRATCH-EMIT", word_mint_scratch_emit},
    {"WORKER-BIRTH", word_worker_birth},
    {"UNATTENDED-BIRTH", word_unattended_birth},
    {"CONSOLE-ATTACH", word_console_attach},
    {"LOG-SHOW", word_log_show},
    {"NAME>XT", word_name_to_xt},
    {"RUNCAP-TEST", word_runcap_test},
    {"PAIR-TEST", word_pair_test},
    {"MAMA-VM-ID", word_mama_vm_id},
    {"VM-COUNT", word_vm_count},
    {"VM-CONSERVED?", word_vm_conserved_q},
    {"VM-PHYSICS-STATUS", word_vm_physics_status},
    {"VM-STEP", word_vm_step},
    {"VM-EXEC", word_vm_exec},
    {"SWITCH-MARK-WORK", word_switch_mark_work},
    {"VM-CALL", word_vm_call},
    {"VM-HEAT", word_vm_heat},
    {"VM-ERROR?", word_vm_error_q},
    {"STADIUM-ADMIT", word_stadium_admit},
    {"STADIUM-EVICT", word_stadium_evict},
    {"STADIUM-RES@", word_stadium_res_fetch},
    {"STADIUM-RES-PULL", word_stadium_res_pull},
    {"STADIUM-RES-PUSH", word_stadium_res_push},
    {"STADIUM-HEAT@", word_stadium_heat_fetch},
    {"STADIUM-HEAT!", word_stadium_heat_store},
    {"STADIUM-WORD-HEAT", word_stadium_word_heat},
    {"CAPSULE-TEST", word_capsule_test},
};
static_assert(sizeof HERA_WORDS / sizeof HERA_WORDS[0] == 46, "Hera's set has 46 words");

// The subset every child VM gets, in registration order.
constexpr CapsuleWord CHILD_WORDS[] = {
    {"STOP", word_stop},
    {"EXEC", word_exec},
    {"VM-EXEC", word_vm_exec},
    {"SWITCH-MARK-WORK", word_switch_mark_work},
    {"VM-CALL", word_vm_call},
    {"VM-HEAT", word_vm_heat},
    {"VM-ERROR?", word_vm_error_q},
    {"USE", word_use},
    {"STADIUM-ADMIT", word_stadium_admit},
    {"STADIUM-EVICT", word_stadium_evict},
    {"STADIUM-RES@", word_stadium_res_fetch},
    {"STADIUM-RES-PULL", word_stadium_res_pull},
    {"STADIUM-RES-PUSH", word_stadium_res_push},
    {"STADIUM-HEAT@", word_stadium_heat_fetch},
    {"STADIUM-HEAT!", word_stadium_heat_store},
    {"STADIUM-WORD-HEAT", word_stadium_word_heat},
    {"BIRTH", word_birth},
    {"CAPSULE-BIRTH", word_capsule_birth},
};
static_assert(sizeof CHILD_WORDS / sizeof CHILD_WORDS[0] == 18, "the child set has 18 words");

template <uint64_t N>
void register_list(VM* vm, const CapsuleWord (&words)[N]) {
  for (const CapsuleWord& w : words)
    if (w.handler) vm_register_word(vm, w.name, w.handler);
}

// "<word><text>" on one console line.
void say(const char* word, const char* text) {
  char line[128];
  rt::snprintf(line, sizeof line, "%s%s", word, text);
  console_println(line);
}

uint64_t image_count() {
  int32_t n = capsule_get_count();
  return n > 0 ? static_cast<uint64_t>(n) : 0;
}

// The descriptor a handle names: handle i + 1 is capsule i. Null for handle 0
// and for any value that no capsule of the image has.
const CapsuleDescriptor* descriptor_of(Cell handle) {
  UCell h = static_cast<UCell>(handle);
  const CapsuleDescriptor* descs = capsule_get_descriptors();
  if (h == 0 || h > image_count() || !descs) return nullptr;
  return &descs[h - 1];
}

// Common body of the three field readers: pops a handle and pushes the field
// that `field` reads, 0 for handle 0. A handle that CAPSULE@ cannot have
// given is refused with the error flag (and 0 pushed).
void read_field(VM* vm, const char* word, uint64_t (*field)(const CapsuleDescriptor*)) {
  if (vm->dsp < 0) {
    log_message(LOG_ERROR, "%s: stack underflow", word);
    vm_set_error(vm);
    return;
  }
  Cell h = vm_pop(vm);
  if (h == 0) {
    vm_push(vm, 0);
    return;
  }
  const CapsuleDescriptor* d = descriptor_of(h);
  if (!d) {
    vm_push(vm, 0);
    vm_fail(vm, "%s: invalid descriptor handle", word);
    return;
  }
  vm_push(vm, static_cast<Cell>(field(d)));
}

}  // namespace

// ---- Registrars -----------------------------------------------------------------
void register_capsule_words(VM* vm) {
  if (!vm) return;
  register_list(vm, HERA_WORDS);
  vm_bootstrap_root_vocabulary(vm, "MAMA");
  register_list(vm, HERA_WORDS);
  vm_register_word(vm, "EXEC", word_exec);
  // FORTH DEFINITIONS: both CONTEXT and CURRENT back to FORTH.
  vocab_init(vm);
  vm->search.context = vm->search.forth;
  vocab_sync_cells(vm);
  VM_TRACE("FORTH selected (CONTEXT := FORTH)");
  vm->search.current = vm->search.context;
  vocab_sync_cells(vm);
}

void register_capsule_child_words(VM* vm) {
  if (!vm) return;
  register_list(vm, CHILD_WORDS);
}

// ---- Name-pair and line-tag rules -------------------------------------------------
bool capsule_words_need(VM* vm, int32_t cells, const char* expects, int32_t set_error) {
  if (vm->dsp + 1 >= cells) return true;
  if (expects) console_println(expects);
  if (set_error) vm_set_error(vm);
  return false;
}

int32_t capsule_pop_name(VM* vm, const char* word, char* out, uint32_t flags) {
  Cell len = vm_pop(vm);
  Cell addr = vm_pop(vm);
  out[0] = 0;
  bool quiet = (flags & CAPSULE_NAME_QUIET) != 0;
  if (len < 1 || len > static_cast<Cell>(CAPSULE_WORD_NAME_MAX - 1)) {
    if (!quiet) say(word, ": name too long or empty");
    return CAPSULE_NAME_BAD_LENGTH;
  }
  if (!capsule_copy_text(vm, addr, len, out, CAPSULE_WORD_NAME_MAX)) {
    if (!quiet) say(word, ": invalid address on the stack");
    if (!(flags & CAPSULE_NAME_NO_ERROR)) vm_set_error(vm);
    return CAPSULE_NAME_BAD_ADDRESS;
  }
  return CAPSULE_NAME_OK;
}

bool capsule_copy_text(VM* vm, Cell addr, Cell len, char* buf, uint64_t size) {
  uint64_t a = static_cast<uint64_t>(addr);
  uint64_t n = static_cast<uint64_t>(len);
  if (n >= size) return false;
  // The whole text must lie inside the VM's memory, not only its first byte.
  const uint8_t* p = vm_host_ptr(vm, a);
  if (!p || !vm_range_ok(vm, a, n)) return false;
  rt::memcpy(buf, p, n);
  buf[n] = 0;
  return true;
}

void capsule_tag_enter(CapsuleTagSave* save, const char* name) {
  console_copy_tag_name(save->name, sizeof save->name);
  console_set_tag_name(name);
}

void capsule_tag_leave(const CapsuleTagSave* save) {
  console_set_tag_name(save->name[0] ? save->name : nullptr);
}

// ---- Words ------------------------------------------------------------------------
void word_bye(VM*) {
  console_println("BYE: reaping children");
  capsule_vm_kill_all_nonmama();
  console_println("BYE: cold restart");
  psci_system_reset();
}

void word_exec(VM* vm) {
  if (!capsule_words_need(vm, 2, "EXEC: expects S\" name\" EXEC -- nothing on the stack", 1)) return;
  char name[CAPSULE_WORD_NAME_MAX];
  if (capsule_pop_name(vm, "EXEC", name, 0) != CAPSULE_NAME_OK) return;
  int32_t dsp = vm->dsp;
  int32_t rsp = vm->rsp;
  log_message(LOG_INFO, "EXEC: capsule '%s'", name);
  int32_t r = capsule_exec_by_name(vm, name, capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(),
                                   capsule_get_arena());
  // The payload leaves both stacks as deep as they were, and its failures
  // stay inside: the caller sees only the console line below.
  vm->dsp = dsp;
  vm->rsp = rsp;
  vm->error = 0;
  vm->exit_flag = 0;
  if (r != CAPSULE_EXEC_OK) say("EXEC: failed: ", name);
}

void word_capsule_count(VM* vm) { vm_push(vm, static_cast<Cell>(static_cast<uint32_t>(capsule_get_count()))); }

void word_capsule_fetch(VM* vm) {
  if (vm->dsp < 0) {
    log_message(LOG_ERROR, "CAPSULE@: stack underflow");
    vm_set_error(vm);
    return;
  }
  UCell i = static_cast<UCell>(vm_pop(vm));
  vm_push(vm, i < image_count() ? static_cast<Cell>(i + 1) : 0);
}

void word_capsule_hash_fetch(VM* vm) {
  read_field(vm, "CAPSULE-HASH@", [](const CapsuleDescriptor* d) -> uint64_t { return d->hash; });
}

void word_capsule_flags_fetch(VM* vm) {
  read_field(vm, "CAPSULE-FLAGS@", [](const CapsuleDescriptor* d) -> uint64_t { return d->flags; });
}

void word_capsule_len_fetch(VM* vm) {
  read_field(vm, "CAPSULE-LEN@", [](const CapsuleDescriptor* d) -> uint64_t { return d->payload_length; });
}

void word_mama_vm_id(VM* vm) {
  VmId id = vm_id_mama();
  vm_push(vm, static_cast<Cell>(id.hi));
  vm_push(vm, static_cast<Cell>(id.lo));
}

void word_vm_count(VM* vm) { vm_push(vm, static_cast<Cell>(capsule_vm_count())); }

void word_name_to_xt(VM* vm) {
  if (vm->dsp < 1) {
    log_message(LOG_ERROR, "NAME>XT: stack underflow");
    vm_set_error(vm);
    vm_push(vm, 0);
    return;
  }
  Cell len = vm_pop(vm);
  Cell addr = vm_pop(vm);
  if (len < 0 || len > 127) {
    vm_push(vm, 0);
    return;
  }
  char text[128];
  if (!capsule_copy_text(vm, addr, len, text, sizeof text)) {
    log_message(LOG_ERROR, "NAME>XT: invalid address on the stack");
    vm_set_error(vm);
    vm_push(vm, 0);
    return;
  }
  uint64_t n = static_cast<uint64_t>(len);
  DictEntry* e = n ? vm_find_word(vm, text, n) : nullptr;
  vm_push(vm, static_cast<Cell>(reinterpret_cast<UCell>(e)));
}

void word_capsule_test(VM*) {
  console_println("Dede DORAZ Irorevi Ruriza (M7.1)");
  console_println("  Capsules: ");
  console_println("  VMs: ");
}
