// The VM registry and the run log.
//
// The registry is a singly linked list of kernel-heap records from Hera's on,
// appended in birth order, and a count that includes the tombstones. Ending
// a VM (KILL, BYE, reap) releases its switch slot and its own Stadium cell,
// tears the VM down through the births' teardown and leaves the record dead.
// A VM whose code may be on the current call chain is never torn down:
// freeing it would pull the ground from under the code now running.
#include "vm_registry.h"

#include "capsule/capsule_console.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "switch_signal.h"
#include "vm_parity_lines.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "engine/stadium.h"
#include "forth/vm.h"
#include "forth/vm_interpret_state.h"

namespace {

constinit VmRecord* head = nullptr;
constinit uint32_t record_count = 0;
constinit CapsuleVmTeardown teardown_fn = nullptr;

constinit RunRecord runs[RUN_LOG_ENTRIES] = {};
constinit uint32_t run_next = 0;
constinit uint32_t run_kept = 0;
constinit uint64_t run_counter = 0;

VmRecord* record_new(VmId id, int32_t state, uint64_t capsule_id, VM* vm) {
  auto* r = static_cast<VmRecord*>(rt::calloc(1, sizeof(VmRecord)));
  if (!r) return nullptr;
  r->id = id;
  r->state = state;
  r->capsule_id = capsule_id;
  r->parent = vm_id_mama();
  r->vm = vm;
  r->stadium_cell = -1;
  return r;
}

int32_t copy_out(const VmRecord* r, VmRecord* out) {
  if (!r || !out) return -1;
  *out = *r;
  out->next = nullptr;
  return 0;
}

bool names_equal_ci(const char* a, const char* b) {
  for (;; a++, b++) {
    uint8_t x = capsule_ascii_lower(static_cast<uint8_t>(*a));
    uint8_t y = capsule_ascii_lower(static_cast<uint8_t>(*b));
    if (x != y) return false;
    if (x == 0) return true;
  }
}

VmRecord* find_name(const char* name, bool ignore_case) {
  if (!name) return nullptr;
  for (VmRecord* r = head; r; r = r->next) {
    if (ignore_case ? names_equal_ci(r->name, name) : rt::strcmp(r->name, name) == 0) return r;
  }
  return nullptr;
}

// The running VM, the interpreting VM, and a VM inside a nested interpret or
// word call (VM-EXEC runs one VM's line from inside another's word).
bool on_call_chain(const VM* vm) {
  if (!vm) return false;
  return vm == vm_current() || vm == vm_interpreting() || vm->interpret_depth > 0 || vm->call_depth > 0 ||
         vm->colon_depth > 0;
}

void release_cell(VmRecord* r) {
  // The cell may have lost its patron and gone to another identity since.
  if (r->stadium_cell != -1) stadium_evict_own(r->id, r->stadium_cell);
  r->stadium_cell = -1;
}

// The console must never go on relaying its lines to a VM that is gone.
void tear_down(VM* vm) {
  if (!vm) return;
  if (console_redirect_vm() == vm) console_redirect_set(nullptr);
  if (teardown_fn) teardown_fn(vm);
  else vm_destroy(vm);
}

void clear_name(VmRecord* r) { rt::memset(r->name, 0, sizeof r->name); }

void kill_line(const char* name, const char* ending) {
  console_print("KILL: ");
  console_print(name);
  console_println(ending);
}

}  // namespace

uint8_t capsule_ascii_lower(uint8_t c) { return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c; }

void capsule_vm_copy_name(char* dst, const char* src) {
  if (!dst) return;
  rt::memset(dst, 0, VM_NAME_MAX);
  if (!src) return;
  for (uint32_t i = 0; i + 1 < VM_NAME_MAX && src[i]; i++) dst[i] = src[i];
}

namespace {
void core_vms_clear();
}  // namespace

void capsule_vm_registry_init(VM* hera) {
  core_vms_clear();
  while (head) {
    VmRecord* next = head->next;
    rt::free(head);
    head = next;
  }
  record_count = 0;
  head = record_new(vm_id_mama(), VM_LIVE, 0, hera);
  if (head) {
    capsule_vm_copy_name(head->name, "Hera");
    record_count = 1;
  }
  console_set_tag_name("Hera");
}

VmRecord* capsule_vm_new_record(VmId id, uint64_t capsule_id) {
  VmRecord* r = record_new(id, VM_BEING_BORN, capsule_id, nullptr);
  if (!r) return nullptr;
  VmRecord** link = &head;
  while (*link) link = &(*link)->next;
  *link = r;
  record_count++;
  return r;
}

uint32_t capsule_vm_live_count() {
  uint32_t n = 0;
  for (VmRecord* r = head; r; r = r->next)
    if (r->state == VM_LIVE) n++;
  return n;
}

VmRecord* capsule_vm_find(VmId id) {
  for (VmRecord* r = head; r; r = r->next)
    if (vm_id_equal(r->id, id)) return r;
  return nullptr;
}

int32_t capsule_vm_lookup_id(VmId id, VmRecord* out) { return copy_out(capsule_vm_find(id), out); }

int32_t capsule_vm_lookup_index(uint32_t n, VmRecord* out) {
  VmRecord* r = head;
  for (uint32_t i = 0; r && i < n; i++) r = r->next;
  return copy_out(r, out);
}

int32_t capsule_vm_lookup_name(const char* name, VmRecord* out) { return copy_out(find_name(name, false), out); }

int32_t capsule_vm_lookup_name_ci(const char* name, VmRecord* out) { return copy_out(find_name(name, true), out); }

uint32_t capsule_vm_count() { return record_count; }

void capsule_vm_set_state(VmId id, int32_t state) {
  if (VmRecord* r = capsule_vm_find(id)) r->state = state;
}

void capsule_vm_set_reap_pending(VmId id, int32_t flag) {
  if (VmRecord* r = capsule_vm_find(id)) r->reap_pending = flag;
}

void capsule_vm_set_name(VmId id, const char* name) {
  if (VmRecord* r = capsule_vm_find(id)) capsule_vm_copy_name(r->name, name);
}

void capsule_vm_set_teardown(CapsuleVmTeardown fn) { teardown_fn = fn; }

int32_t capsule_vm_kill(const char* name) {
  if (!name) return -1;
  VmRecord* r = find_name(name, true);
  if (!r) {
    kill_line(name, " not found");
    return -1;
  }
  if (vm_id_equal(r->id, vm_id_mama())) {
    console_println("KILL: cannot kill Hera");
    return -1;
  }
  if (r->state == VM_DEAD) {
    kill_line(name, " already dead");
    return 0;
  }
  if (r->state == VM_SWITCHED_OUT) {
    kill_line(name, " refused -- switched-out (context parked)");
    return -1;
  }
  if (on_call_chain(r->vm)) {
    kill_line(name, " refused -- running (on the current call chain)");
    return -1;
  }
  switch_signal_remove(r->id);
  release_cell(r);
  tear_down(r->vm);
  r->vm = nullptr;
  r->state = VM_DEAD;
  clear_name(r);
  capsule_parity_kill(r->id, name);
  kill_line(name, " dead");
  return 0;
}

void capsule_vm_kill_all_nonmama() {
  for (VmRecord* r = head; r; r = r->next) {
    if (vm_id_equal(r->id, vm_id_mama()) || r->state == VM_DEAD) continue;
    release_cell(r);
    if (r->state == VM_SWITCHED_OUT) {
      log_message(LOG_WARN, "capsule_vm_kill_all_nonmama: leaving %s allocated (switched-out)", r->name);
    } else if (on_call_chain(r->vm)) {
      log_message(LOG_WARN, "capsule_vm_kill_all_nonmama: leaving %s allocated (running)", r->name);
    } else if (r->vm) {
      r->vm->halt = 1;
      tear_down(r->vm);
    }
    r->vm = nullptr;
    r->state = VM_DEAD;
    capsule_parity_kill(r->id, r->name);
  }
}

void capsule_vm_reap(VmId id) {
  VmRecord* r = capsule_vm_find(id);
  if (!r || r->state == VM_DEAD || vm_id_equal(r->id, vm_id_mama())) return;
  // A parked or running context is resumed by the code now running: the reap
  // waits (the flag stays set) until the VM is at rest.
  if (r->state == VM_SWITCHED_OUT || on_call_chain(r->vm)) return;
  switch_signal_remove(r->id);
  release_cell(r);
  tear_down(r->vm);
  capsule_parity_kill(r->id, r->name);
  console_print("REAP: ");
  console_print(r->name[0] ? r->name : "(unnamed)");
  console_println(" tombstone reclaimed");
  r->vm = nullptr;
  r->state = VM_DEAD;
  r->reap_pending = 0;
  clear_name(r);
}

// ---- Run log ------------------------------------------------------------------

void run_log_init() {
  for (RunRecord& e : runs) {
    e = RunRecord{};
    e.vm = vm_id_none();
  }
  run_next = 0;
  run_kept = 0;
  run_counter = 0;
}

uint64_t run_log_append(const RunRecord* record) {
  if (!record) return 0;
  run_counter++;
  RunRecord& e = runs[run_next];
  e = *record;
  e.run_id = run_counter;
  run_next = (run_next + 1) % RUN_LOG_ENTRIES;
  if (run_kept < RUN_LOG_ENTRIES) run_kept++;
  return run_counter;
}

int32_t run_log_find(uint64_t run_id, RunRecord* out) {
  if (run_id == 0 || run_id > run_counter || !out) return -1;
  const RunRecord& e = runs[(run_id - 1) % RUN_LOG_ENTRIES];
  if (e.run_id != run_id) return -1;
  *out = e;
  return 0;
}

uint32_t run_log_count() { return run_kept; }

// ---- Core VMs -------------------------------------------------------------
namespace {
constexpr uint32_t CORE_VMS = 8;
constinit VmId core_vms[CORE_VMS] = {};
constinit uint32_t core_count = 0;
void core_vms_clear() { core_count = 0; }
}  // namespace

void capsule_vm_mark_core(VmId id) {
  if (capsule_vm_is_core(id) || core_count >= CORE_VMS) return;
  core_vms[core_count++] = id;
}

int32_t capsule_vm_is_core(VmId id) {
  if (vm_id_is_mama(id)) return 1;
  for (uint32_t i = 0; i < core_count; i++)
    if (vm_id_equal(core_vms[i], id)) return 1;
  return 0;
}

int32_t capsule_vm_is_core_vm(const VM* vm) {
  if (!vm) return 0;
  for (VmRecord* r = head; r; r = r->next)
    if (r->vm == vm) return capsule_vm_is_core(r->id);
  return 0;
}
