// VM control, physics and Stadium words.
//
// VM-STEP, VM-EXEC and VM-CALL run code in another VM inside the caller's
// word, without a switch of VM context: the caller's interpreter state is
// saved on its state stack, the console line tag names the target for the
// time of the run, and the target's interpreter nests one level. Text
// arguments are copied into fixed buffers first and must lie wholly inside
// the running VM's memory.
//
// Rules that hold:
// - A VM that is already running on the current call chain (the caller
//   itself, the caller of a nested run in progress, or the target of one
//   while it interprets) is never entered again: the word refuses with
//   "<word>: VM already running: <name>".
// - Refusals print one console line and leave the caller's error flag clear,
//   except the "expects" and "invalid address" cases (and VM-CALL's empty
//   target stack). VM-HEAT, VM-ERROR? and SWITCH-MARK-WORK print nothing.
// - Every STADIUM word acts for the running VM's own identity: STADIUM-EVICT
//   refuses a cell of another identity as it refuses a pinned one.
#include "vm_control_words.h"

#include "hera/console_repl.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "engine/stadium.h"
#include "forth/vm.h"
#include "engine/vm_physics.h"
#include "forth/vm_state_stack.h"
#include "capsule_words.h"

namespace {

constexpr int64_t NAME_MAX = 63;        // longest VM name
constexpr int64_t COMMAND_MAX = 1024;   // longest command line
constexpr uint64_t NAME_BUFFER = 64;
constexpr uint64_t COMMAND_BUFFER = 1025;
constexpr int32_t RUN_CHAIN_MAX = 64;   // nested runs in progress at once

// ---- Stack and text helpers -------------------------------------------------------
int32_t depth(const VM* vm) { return vm->dsp + 1; }

// Pops the top cell; callers check the depth first.
Cell take(VM* vm) { return vm->ds[vm->dsp--]; }

// Prints one console line made of a message and a name.
void say(const char* message, const char* name) {
  char line[192];
  rt::snprintf(line, sizeof line, "%s%s", message, name);
  console_println(line);
}

// Prints "<word>: <text>" and sets the caller's error flag.
void refuse(VM* vm, const char* word, const char* text) {
  char line[96];
  rt::snprintf(line, sizeof line, "%s: %s", word, text);
  console_println(line);
  vm_set_error(vm);
}

bool name_length_ok(Cell len) { return len >= 1 && len <= NAME_MAX; }

// ---- Nested runs ----------------------------------------------------------------------
// The VMs of the nested runs in progress: for each run its caller and target.
struct RunLink {
  const VM* vm;
  uint32_t caller;  // 1 the caller of the run, 0 its target
};
constinit RunLink run_chain[RUN_CHAIN_MAX * 2] = {};
constinit int32_t run_chain_len = 0;

bool run_chain_full() { return run_chain_len + 2 > RUN_CHAIN_MAX * 2; }

void run_chain_enter(const VM* caller, const VM* target) {
  run_chain[run_chain_len++] = RunLink{caller, 1};
  run_chain[run_chain_len++] = RunLink{target, 0};
}

void run_chain_leave() { run_chain_len -= 2; }

// Finds the named VM for a word that drives it. On a refusal the line is
// printed and null returned; otherwise rec holds the record.
VM* driven_target(VM* caller, const char* word, const char* name, VmRecord* rec) {
  char message[64];
  if (capsule_vm_lookup_name_ci(name, rec) != 0) {
    rt::snprintf(message, sizeof message, "%s: VM not found: ", word);
    say(message, name);
    return nullptr;
  }
  if (!rec->vm || rec->state == VM_STATE_STILLBORN || rec->state == VM_STATE_DEAD) {
    rt::snprintf(message, sizeof message, "%s: VM not available: ", word);
    say(message, name);
    return nullptr;
  }
  if (rec->vm == caller || vm_control_run_active(rec->vm) || run_chain_full()) {
    rt::snprintf(message, sizeof message, "%s: VM already running: ", word);
    say(message, name);
    return nullptr;
  }
  return rec->vm;
}

// VM-EXEC and VM-CALL: the same steps, VM-CALL also moves the result.
void run_command(VM* vm, bool call) {
  const char* word = call ? "VM-CALL" : "VM-EXEC";
  char message[96];
  if (depth(vm) < 4) {
    rt::snprintf(message, sizeof message, "%s: expects S\" cmd\" S\" name\" %s -- too few items on the stack", word,
                 word);
    console_println(message);
    vm_set_error(vm);
    return;
  }
  Cell name_len = take(vm);
  Cell name_addr = take(vm);
  Cell cmd_len = take(vm);
  Cell cmd_addr = take(vm);

  if (!name_length_ok(name_len) || cmd_len < 0 || cmd_len > COMMAND_MAX) {
    rt::snprintf(message, sizeof message, "%s: %s", word,
                 name_length_ok(name_len) ? "command too long" : "VM name too long or empty");
    console_println(message);
    if (call) vm_push(vm, 0);
    return;
  }
  char name[NAME_BUFFER];
  if (!capsule_copy_text(vm, name_addr, name_len, name, sizeof name)) {
    return refuse(vm, word, "invalid VM-name address on the stack");
  }
  char command[COMMAND_BUFFER];
  if (!capsule_copy_text(vm, cmd_addr, cmd_len, command, sizeof command)) {
    return refuse(vm, word, "invalid command address on the stack");
  }

  VmRecord rec;
  VM* target = driven_target(vm, word, name, &rec);
  if (!target) {
    if (call) vm_push(vm, 0);
    return;
  }
  // A child VM (a user VM, a VM born from a drive) never runs code in Hera
  // or another core VM; the core VMs keep the word among themselves.
  if (capsule_vm_is_core(rec.id) && !capsule_vm_is_core_vm(vm)) {
    rt::snprintf(message, sizeof message, "%s: refused -- a child VM cannot drive %s", word, rec.name);
    console_println(message);
    vm_set_error(vm);
    if (call) vm_push(vm, 0);
    return;
  }

  vm_physics_touch(rec.id);
  log_message(call ? LOG_DEBUG : LOG_INFO, "%s: '%s' -> '%s'", word, command, name);
  CapsuleTagSave tag;
  capsule_tag_enter(&tag, rec.name);
  vm_state_push(vm);
  run_chain_enter(vm, target);
  vm_interpret(target, command);
  // An ABORT ends only this command line, as it ends a console line; a flag
  // left set would silence every later line of the target.
  target->abort_flag = 0;
  run_chain_leave();
  vm_state_pop(vm);
  capsule_tag_leave(&tag);

  if (target->error) {
    rt::snprintf(message, sizeof message, "%s: ERROR in ", word);
    say(message, name);
    target->error = 0;
    if (call) vm_push(vm, 0);
    return;
  }
  if (!call) return;
  if (target->dsp < 0) {
    console_println("VM-CALL: target left empty stack");
    vm_set_error(vm);
    vm_push(vm, 0);
    return;
  }
  vm_push(vm, take(target));
}

// VM-HEAT, VM-ERROR? and SWITCH-MARK-WORK: the named record, silently; false
// when the pair was refused or no record has the name.
bool quiet_record(VM* vm, VmRecord* rec) {
  char name[CAPSULE_WORD_NAME_MAX];
  if (capsule_pop_name(vm, "", name, CAPSULE_NAME_QUIET | CAPSULE_NAME_NO_ERROR) != CAPSULE_NAME_OK) return false;
  return capsule_vm_lookup_name_ci(name, rec) == 0;
}

bool need(VM* vm, int32_t n, const char* underflow) {
  if (depth(vm) >= n) return true;
  vm_fail(vm, "%s", underflow);
  return false;
}

}  // namespace

int32_t vm_control_run_active(const VM* vm) {
  if (!vm) return 0;
  for (int32_t i = 0; i < run_chain_len; i++)
    if (run_chain[i].vm == vm && (run_chain[i].caller || vm->interpret_depth > 0)) return 1;
  return 0;
}

// ---- Driving other VMs -------------------------------------------------------------------
void word_vm_step(VM* vm) {
  if (!capsule_words_need(vm, 2, "VM-STEP: expects S\" name\" VM-STEP -- nothing on the stack", 1)) return;
  char name[CAPSULE_WORD_NAME_MAX];
  if (capsule_pop_name(vm, "VM-STEP", name, 0) != CAPSULE_NAME_OK) return;
  VmRecord rec;
  VM* target = driven_target(vm, "VM-STEP", name, &rec);
  if (!target) return;
  vm_physics_touch(rec.id);
  CapsuleTagSave tag;
  capsule_tag_enter(&tag, rec.name);
  run_chain_enter(vm, target);
  console_repl_step(target);
  run_chain_leave();
  capsule_tag_leave(&tag);
}

void word_vm_exec(VM* vm) { run_command(vm, false); }

void word_vm_call(VM* vm) { run_command(vm, true); }

// ---- Reading the fleet ----------------------------------------------------------------
void word_vm_heat(VM* vm) {
  if (depth(vm) < 2) return vm_push(vm, 0);
  VmRecord rec;
  vm_push(vm, quiet_record(vm, &rec) ? static_cast<Cell>(vm_physics_heat_of(rec.id)) : 0);
}

void word_vm_error_q(VM* vm) {
  if (depth(vm) < 2) return vm_push(vm, 0);
  VmRecord rec;
  vm_push(vm, quiet_record(vm, &rec) && rec.vm && rec.vm->error ? -1 : 0);
}

void word_vm_conserved_q(VM* vm) { vm_push(vm, vm_physics_conserved() ? -1 : 0); }

void word_vm_physics_status(VM*) { vm_physics_status(); }

void word_switch_mark_work(VM* vm) {
  if (depth(vm) < 2) return;
  VmRecord rec;
  if (quiet_record(vm, &rec)) switch_signal_mark_ready(rec.id);
}

// ---- The running VM's Stadium quota ------------------------------------------------------
void word_stadium_admit(VM* vm) {
  if (!need(vm, 3, "STADIUM-ADMIT: stack underflow")) return;
  Cell behaviour = take(vm);
  Cell heat = take(vm);
  Cell payload = take(vm);
  if (behaviour < STADIUM_MIGRATE || behaviour > STADIUM_COOL) return vm_push(vm, -1);
  StadiumCell record =
      stadium_record(static_cast<uint64_t>(payload), static_cast<uint64_t>(heat), static_cast<uint8_t>(behaviour));
  vm_push(vm, stadium_admit(vm->identity, &record));
}

void word_stadium_evict(VM* vm) {
  if (!need(vm, 1, "STADIUM-EVICT: stack underflow")) return;
  Cell cell = take(vm);
  vm_push(vm, cell >= 0 && stadium_evict_own(vm->identity, cell) == 0 ? -1 : 0);
}

void word_stadium_res_fetch(VM* vm) { vm_push(vm, static_cast<Cell>(stadium_reservoir(vm->identity))); }

void word_stadium_res_pull(VM* vm) {
  if (!need(vm, 1, "STADIUM-RES-PULL: stack underflow")) return;
  Cell n = take(vm);
  vm_push(vm, n < 0 ? 0 : static_cast<Cell>(stadium_reservoir_withdraw(vm->identity, static_cast<uint64_t>(n))));
}

void word_stadium_res_push(VM* vm) {
  if (!need(vm, 1, "STADIUM-RES-PUSH: stack underflow")) return;
  Cell n = take(vm);
  if (n >= 0) stadium_reservoir_deposit(vm->identity, static_cast<uint64_t>(n));
}

void word_stadium_heat_fetch(VM* vm) {
  if (!need(vm, 1, "STADIUM-HEAT@: stack underflow")) return;
  Cell cell = take(vm);
  vm_push(vm, cell < 0 ? 0 : static_cast<Cell>(stadium_cell_heat(vm->identity, cell)));
}

void word_stadium_heat_store(VM* vm) {
  if (!need(vm, 2, "STADIUM-HEAT!: stack underflow")) return;
  Cell cell = take(vm);
  Cell heat = take(vm);
  if (cell >= 0 && heat >= 0) stadium_cell_set_heat(vm->identity, cell, static_cast<uint64_t>(heat));
}

void word_stadium_word_heat(VM* vm) { vm_push(vm, static_cast<Cell>(stadium_word_heat_sum(vm->identity))); }
