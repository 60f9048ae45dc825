// The birth and VM lifecycle words (see lifecycle_words.h).
//
// Every word is a thin shell: check and copy the stack arguments (the
// name-pair rule of capsule_words.h), call the birth, registry or console
// service, print the one result line. Births use the built-in capsule image;
// host tests may put a small image of their own in its place.
#include "lifecycle_words.h"

#include "capsule/capsule_birth.h"
#include "capsule/capsule_console.h"
#include "hera/console_repl.h"
#include "drevalcore/capsule/capsule.h"
#include "drevalcore/console/console.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/vm/identity/drive_service.h"
#include "drevalcore/vm/identity/identity_cert.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/vm/identity/vorn.h"
#include "drevalcore/vm/identity/wirebind.h"
#include "forth/vm.h"
#include "engine/vm_physics.h"
#include "forth/vm_state_stack.h"
#include "capsule_words.h"

namespace {

// The image the words birth from.
struct Image {
  const CapsuleDirectory* dir;
  const CapsuleDescriptor* descs;
  const CapsuleName* names;
  const uint8_t* arena;
};

#if defined(DREVALCORE_HOST)
constinit Image test_image = {nullptr, nullptr, nullptr, nullptr};
#endif

Image image() {
#if defined(DREVALCORE_HOST)
  if (test_image.dir) return test_image;
#endif
  return Image{capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(), capsule_get_arena()};
}

uint32_t image_count(const Image& img) { return img.dir ? img.dir->count : 0; }

int32_t birth(const Image& img, const char* capsule, VmId creator, VmId* out_id, VM** out_vm) {
  return capsule_birth_baby(capsule, img.dir, img.descs, img.names, img.arena, creator, 0, out_id, out_vm);
}

void say(const char* a, const char* b = nullptr, const char* c = nullptr) {
  console_print(a);
  if (b) console_print(b);
  console_println(c ? c : "");
}

bool dead_or_stillborn(int32_t state) { return state == VM_DEAD || state == VM_STILLBORN; }

// The certificate that USE of this record must find on the attached drive:
// the VM's own, or that of the user VM its console lines are relayed to.
const IdentityCert* required_identity(const VmRecord& rec) {
  if (rec.vm && vm_identity_cert(rec.vm)) return vm_identity_cert(rec.vm);
  char user_name[VM_NAME_MAX + 8];
  rt::snprintf(user_name, sizeof user_name, "%s~user", rec.name);
  VmRecord user;
  if (rec.name[0] && capsule_vm_lookup_name(user_name, &user) == 0 && user.state == VM_LIVE && user.vm)
    return vm_identity_cert(user.vm);
  return nullptr;
}

// True when no identity is required, or the USB drive attached last proves it.
bool identity_present(VM* vm, const VmRecord& rec) {
  const IdentityCert* need = required_identity(rec);
  if (!need) return true;
  BlockDevice* drive = usb_attached_drive();
  static uint8_t header[HOMEBLOCKS_HEADER_SIZE];
  if (!drive || homeblocks_sig_check(drive, 4, header) != HOMEBLOCKS_OK) return false;
  IdentityCert found = {};
  if (wirebind_verify_cert(drive, header, vm, &found) != 0) return false;
  return rt::memcmp(found.public_key, need->public_key, sizeof found.public_key) == 0;
}

// Prints "<word>: <what> too long or empty" or the invalid-address line for a
// refused pair; answers the pair's result.
int32_t take_pair(VM* vm, const char* word, const char* what, char* out) {
  int32_t rc = capsule_pop_name(vm, word, out, CAPSULE_NAME_QUIET);
  if (rc == CAPSULE_NAME_BAD_LENGTH) {
    console_print(word);
    console_print(": ");
    console_print(what);
    console_println(" too long or empty");
  } else if (rc == CAPSULE_NAME_BAD_ADDRESS) {
    say(word, ": invalid address on the stack");
  }
  return rc;
}

// Runs vm's console in the foreground under the record's name: state live
// for the run, stopped afterwards, the line tag put back.
void run_console(const VmRecord& rec, VM* caller, bool save_state, const char* entering) {
  CapsuleTagSave tag;
  capsule_tag_enter(&tag, rec.name);
  capsule_vm_set_state(rec.id, VM_LIVE);
  if (entering) say(entering, rec.name);
  if (save_state) vm_state_push(caller);
  console_repl(rec.vm);
  if (save_state) vm_state_pop(caller);
  capsule_vm_set_state(rec.id, VM_STOPPED);
  capsule_tag_leave(&tag);
}

void connect(VM* vm, const char* word, const char* vm_name, const char* capsule) {
  VmRecord rec;
  if (capsule_vm_lookup_name_ci(vm_name, &rec) != 0 || dead_or_stillborn(rec.state)) {
    CapsuleTagSave tag;
    capsule_tag_enter(&tag, vm_name);
    VmId id = vm_id_none();
    int32_t rc = birth(image(), capsule, vm->identity, &id, nullptr);
    capsule_tag_leave(&tag);
    if (rc != BIRTH_OK) return say(word, ": birth failed");
    capsule_vm_set_name(id, vm_name);
    if (capsule_vm_lookup_id(id, &rec) != 0) return say(word, ": registry error");
  }
  if (!rec.vm) return say(word, ": no VM pointer");
  run_console(rec, vm, false, nullptr);
}

// A worker or unattended birth's two pairs: the name pair on top, then the
// capsule pair. True with both copied; otherwise the expects line or the
// refusal was printed and a 0 pushed.
bool take_two_pairs(VM* vm, const char* word, const char* expects, const char* name_what, char* name, char* capsule) {
  if (!capsule_words_need(vm, 4, expects, 1) || take_pair(vm, word, name_what, name) != CAPSULE_NAME_OK ||
      take_pair(vm, word, "capsule name", capsule) != CAPSULE_NAME_OK) {
    vm_push(vm, 0);
    return false;
  }
  return true;
}

// A worker or unattended birth's child, born of capsule without a console.
// Null when the birth failed: "<word>: birth FAILED" was printed and a 0
// pushed.
VM* birth_child(VM* vm, const char* word, const char* capsule, VmId* id) {
  *id = vm_id_none();
  VM* child = nullptr;
  if (birth(image(), capsule, vm->identity, id, &child) != BIRTH_OK || !child) {
    say(word, ": birth FAILED");
    vm_push(vm, 0);
    return nullptr;
  }
  return child;
}

}  // namespace

#if defined(DREVALCORE_HOST)
void lifecycle_set_image_for_tests(const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                                   const CapsuleName* names, const uint8_t* arena) {
  test_image = Image{dir, descs, names, arena};
}
#endif

void word_birth(VM* vm) {
  if (!capsule_words_need(vm, 2, "BIRTH: expects S\" name\" BIRTH -- nothing on the stack", 1)) return;
  char name[CAPSULE_WORD_NAME_MAX];
  if (capsule_pop_name(vm, "BIRTH", name, 0) != CAPSULE_NAME_OK) return;
  // Hera is refused before the live check: her own record is live under
  // that name, and she can never be born again.
  char capsule[CAPSULE_WORD_NAME_MAX + 16];
  uint64_t n = 0;
  for (; name[n]; n++) capsule[n] = static_cast<char>(capsule_ascii_lower(static_cast<uint8_t>(name[n])));
  capsule[n] = 0;
  if (rt::strcmp(capsule, "hera") == 0) return say("BIRTH: cannot re-birth Hera");
  VmRecord rec;
  if (capsule_vm_lookup_name_ci(name, &rec) == 0 && rec.state == VM_LIVE) {
    return say("BIRTH: ", name, " already live (idempotent)");
  }
  rt::memcpy(capsule + n, ":init.4th", 10);

  VmId id = vm_id_none();
  CapsuleTagSave tag;
  capsule_tag_enter(&tag, name);
  vm_state_push(vm);
  int32_t rc = birth(image(), capsule, vm->identity, &id, nullptr);
  vm_state_pop(vm);
  capsule_tag_leave(&tag);
  if (rc != BIRTH_OK) return say("BIRTH: ", name, " FAILED");
  capsule_vm_set_name(id, name);
  vm_physics_register(id);
  say("BIRTH: ", name, " live");
}

void word_capsule_birth(VM* vm) {
  if (vm->dsp < 0) {
    log_message(LOG_ERROR, "CAPSULE-BIRTH: stack underflow");
    return vm_set_error(vm);
  }
  uint64_t i = static_cast<uint64_t>(vm_pop(vm));
  VmId id = vm_id_none();
  Image img = image();
  if (i < image_count(img)) {
    if (birth(img, img.names[i].name, vm->identity, &id, nullptr) != BIRTH_OK) id = vm_id_none();
  }
  vm_push(vm, static_cast<Cell>(id.hi));
  vm_push(vm, static_cast<Cell>(id.lo));
}

void word_worker_birth(VM* vm) {
  const char* word = "WORKER-BIRTH";
  char name[CAPSULE_WORD_NAME_MAX];
  char capsule[CAPSULE_WORD_NAME_MAX];
  if (!take_two_pairs(vm, word, "WORKER-BIRTH: expects S\" capsule\" S\" name\" WORKER-BIRTH", "name", name, capsule)) {
    return;
  }
  VmId id;
  if (!birth_child(vm, word, capsule, &id)) return;
  capsule_vm_set_name(id, name);
  vm_physics_register(id);
  vm_push(vm, 1);
}

void word_unattended_birth(VM* vm) {
  const char* word = "UNATTENDED-BIRTH";
  char identity[CAPSULE_WORD_NAME_MAX];
  char capsule[CAPSULE_WORD_NAME_MAX];
  if (!take_two_pairs(vm, word, "UNATTENDED-BIRTH: expects S\" capsule\" S\" name\" UNATTENDED-BIRTH",
                      "identity name", identity, capsule)) {
    return;
  }
  const uint8_t* root = vm_root_pubkey(vm);
  if (!root) {
    say("UNATTENDED-BIRTH: refused -- Vorn's root pubkey not yet loaded");
    return vm_push(vm, 0);
  }
  char vm_name[CAPSULE_WORD_NAME_MAX + 8];
  rt::snprintf(vm_name, sizeof vm_name, "%s~user", identity);

  VmId id;
  VM* child = birth_child(vm, word, capsule, &id);
  if (!child) return;
  int32_t depth = child->dsp;
  vm_interpret(child, "UNATTENDED-ID-UUID UNATTENDED-ID-CERT");
  if (child->error || child->dsp != depth + 2) {
    say("UNATTENDED-BIRTH: refused -- capsule never defined UNATTENDED-ID-UUID/UNATTENDED-ID-CERT");
    return vm_push(vm, 0);
  }
  uint64_t cert_addr = static_cast<uint64_t>(vm_pop(child));
  uint64_t uuid_addr = static_cast<uint64_t>(vm_pop(child));
  constexpr uint64_t CERT_BYTES = 4096;
  constexpr uint64_t UUID_BYTES = 16;
  const uint8_t* cert = vm_range_ok(child, cert_addr, CERT_BYTES) ? vm_host_ptr(child, cert_addr) : nullptr;
  const uint8_t* uuid = vm_range_ok(child, uuid_addr, UUID_BYTES) ? vm_host_ptr(child, uuid_addr) : nullptr;
  if (!cert || !uuid) {
    say("UNATTENDED-BIRTH: refused -- invalid identity data address");
    return vm_push(vm, 0);
  }
  IdentityCert checked = {};
  if (identity_cert_load(&checked, cert, CERT_BYTES, root, uuid, 0) != 0 ||
      vm_identity_cert_install(child, &checked) != 0) {
    say("UNATTENDED-BIRTH: refused -- cert verification FAILED");
    return vm_push(vm, 0);
  }
  capsule_vm_set_name(id, vm_name);
  vm_physics_register(id);
  say("UNATTENDED-BIRTH: identity installed, no console attached");
  vm_push(vm, 1);
}

void word_connect_zedaru(VM* vm) { connect(vm, "CONNECT-ZEDARU", "Zedaru", "zedaru:init.4th"); }

void word_connect_artemis(VM* vm) { connect(vm, "CONNECT-ARTEMIS", "Artemis", "artemis:init.4th"); }

void word_console_attach(VM* vm) {
  if (!capsule_words_need(vm, 2, "CONSOLE-ATTACH: expects S\" name\" CONSOLE-ATTACH", 1)) return vm_push(vm, 0);
  char name[CAPSULE_WORD_NAME_MAX];
  if (capsule_pop_name(vm, "CONSOLE-ATTACH", name, 0) != CAPSULE_NAME_OK) return vm_push(vm, 0);
  // The name becomes VM names and a Forth line: it must be a plain username.
  if (!wirebind_username_ok(name)) {
    say("CONSOLE-ATTACH: name too long or empty");
    return vm_push(vm, 0);
  }
  char target[CAPSULE_WORD_NAME_MAX + 8];
  rt::snprintf(target, sizeof target, "%s~user", name);
  VmRecord rec;
  if (capsule_vm_lookup_name(target, &rec) != 0 || rec.state != VM_LIVE) {
    say("CONSOLE-ATTACH: refused -- no live VM registered under that name");
    return vm_push(vm, 0);
  }
  VmId id = vm_id_none();
  VM* console_vm = nullptr;
  if (capsule_console_birth(name, vm->identity, &id, &console_vm) != BIRTH_OK || !console_vm) {
    say("CONSOLE-ATTACH: console birth FAILED");
    return vm_push(vm, 0);
  }
  char line[96];
  int32_t n = rt::snprintf(line, sizeof line, "S\" %s\" 3 VM-NAME-REG", target);
  if (n >= 1 && n <= 95) vm_interpret(console_vm, line);
  say("CONSOLE-ATTACH: console paired to target -- USE the console name to attach");
  vm_push(vm, 1);
}

void word_capsule_run(VM* vm) {
  if (vm->dsp < 0) {
    log_message(LOG_ERROR, "CAPSULE-RUN: stack underflow");
    return vm_set_error(vm);
  }
  Cell i = vm_pop(vm);
  Image img = image();
  if (static_cast<uint64_t>(i) < image_count(img)) {
    capsule_run_experiment(vm, img.names[i].name, img.dir, img.descs, img.names, img.arena, nullptr);
    return;
  }
  log_message(LOG_ERROR, "CAPSULE-RUN: capsule index %lld out of range", static_cast<int64_t>(i));
  vm_set_error(vm);
}

void word_start(VM* vm) {
  if (!capsule_words_need(vm, 2, "START: expects S\" name\" START -- nothing on the stack", 1)) return;
  char name[CAPSULE_WORD_NAME_MAX];
  if (capsule_pop_name(vm, "START", name, 0) != CAPSULE_NAME_OK) return;
  VmRecord rec;
  if (capsule_vm_lookup_name_ci(name, &rec) != 0) return say("START: ", name, " not found");
  if (rec.state == VM_LIVE) return say("START: ", name, " already live");
  if (dead_or_stillborn(rec.state)) return say("START: ", name, " dead/stillborn \xE2\x80\x94 BIRTH first");
  if (!rec.vm) return say("START: ", name, " no VM pointer");
  run_console(rec, vm, true, "START: entering ");
  say("START: ", rec.name, " stopped");
}

void word_stop(VM* vm) { vm->halt = 1; }

void word_use(VM* vm) {
  if (!capsule_words_need(vm, 2, "USE: expects S\" name\" USE -- nothing on the stack", 0)) return;
  char name[CAPSULE_WORD_NAME_MAX];
  if (capsule_pop_name(vm, "USE", name, CAPSULE_NAME_NO_ERROR) != CAPSULE_NAME_OK) return;
  VmRecord rec;
  if (capsule_vm_lookup_name_ci(name, &rec) != 0) return say("USE: ", name, " not found");
  if (dead_or_stillborn(rec.state)) return say("USE: ", name, " dead/stillborn");
  if (rec.vm && !rec.vm->bootstrap_complete) {
    return say("USE: ", name, " not ready yet -- still bootstrapping, try again");
  }
  // A VM bound to an identity is served only while a drive proving that
  // identity is attached; so is the console VM of such a user VM, whose lines
  // go on to the user VM.
  if (!identity_present(vm, rec)) {
    return say("USE: ", name, " refused -- no matching identity currently attached");
  }
  console_redirect_set(vm_id_is_mama(rec.id) ? nullptr : rec.vm);
  console_set_tag_name(rec.name);
  say("USE: now using ", rec.name);
}

void word_kill(VM* vm) {
  if (!capsule_words_need(vm, 2, "KILL: expects S\" name\" KILL -- nothing on the stack", 1)) return;
  char name[CAPSULE_WORD_NAME_MAX];
  if (capsule_pop_name(vm, "KILL", name, 0) != CAPSULE_NAME_OK) return;
  VmRecord rec;
  bool retire = false;
  if (capsule_vm_lookup_name_ci(name, &rec) == 0) {
    if (rec.state == VM_SWITCHED_OUT) return say("KILL: refused -- switched-out (context parked)");
    if (rec.state == VM_LIVE) {
      retire = !vm_id_is_mama(rec.id);
      if (rec.vm && rec.vm == console_redirect_vm()) console_redirect_set(nullptr);
    }
  }
  // The heat goes back to Hera only once the VM is really dead: a kill that
  // is refused (the VM is on the call chain) leaves it live with its node.
  if (capsule_vm_kill(name) == 0 && retire) vm_physics_retire(rec.id);
}

void word_eject(VM* vm) {
  wirebind_eject();
  vorn_session_end(vm, vorn_session_drive());
}
