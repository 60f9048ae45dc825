// Wire-binding of user drives (see wirebind.h).
#include "wirebind.h"

#include "capsule/capsule_birth.h"
#include "capsule/capsule_console.h"
#include "drevalcore/block/blk_reloc.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blockdev.h"
#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "forth/vm.h"
#include "identity_cert.h"
#include "identity_mint.h"
#include "word_source/block/block_words.h"

namespace {

// Turns a verified user drive into a console VM and a user VM, and takes them down again on eject
// or removal. wirebind_attach checks the certificate, then the identity record, then the username,
// and only then starts births, so a refused drive leaves no VM to undo. current holds the latest
// attach, which eject and the space check act on, while live holds an entry per bound drive, as
// long as it has room, so that removal can find the VMs. wirebind_sweep_dead frees entries whose
// user VM died by another path.
constexpr uint32_t LIVE_ENTRIES = 13;
constexpr uint32_t CERT_GROUPS_MAX = 4;
constexpr uint32_t NAME_BYTES = 32;
constexpr uint32_t RUN_TRIPLES = 8;

struct CurrentAttach {
  uint32_t attached;
  VmId user;
  BlockDevice* drive;
  char username[NAME_BYTES];
};
constinit CurrentAttach current = {};

struct LiveIdentity {
  int32_t in_use;
  BlockDevice* drive;
  VmId user;
  char username[NAME_BYTES];
  // The switch-signal slot index, or -1 when none was given; 0 is a real slot, hence the >= 0 test
  // in live_free.
  int32_t slot;
};
constinit LiveIdentity live[LIVE_ENTRIES] = {};

alignas(8) constinit uint8_t cert_buffer[CERT_GROUPS_MAX * MINT_GROUP_BYTES] = {};
// Holds a drive's seed between read and check, so wirebind_attach zeroes it on each path that
// follows the read.
alignas(8) constinit uint8_t record_page[MINT_GROUP_BYTES] = {};

void say(const char* a, const char* b = nullptr, const char* c = nullptr) {
  console_print(a);
  if (b) console_print(b);
  console_println(c ? c : "");
}

void clear_current() { current = CurrentAttach{}; }

bool record_gone(VmId id) {
  VmRecord* r = capsule_vm_find(id);
  return !r || r->state == VM_DEAD;
}

void user_vm_name(char* out, uint64_t size, const char* username) { rt::snprintf(out, size, "%s~user", username); }

LiveIdentity* live_alloc() {
  for (LiveIdentity& e : live)
    if (!e.in_use) return &e;
  return nullptr;
}

LiveIdentity* live_find(BlockDevice* drive) {
  for (LiveIdentity& e : live)
    if (e.in_use && e.drive == drive) return &e;
  return nullptr;
}

void live_free(LiveIdentity* e) {
  if (!e) return;
  if (e->slot >= 0) switch_signal_remove(e->user);
  e->in_use = 0;
  e->drive = nullptr;
  rt::memset(e->username, 0, sizeof e->username);
  e->slot = -1;
}

}  // namespace

int32_t wirebind_read_group(BlockDevice* drive, uint32_t g, uint8_t* page) { return mint_read_group(drive, g, page); }

// Refusing '~' keeps a username from matching a user VM name: the username bob~user would collide
// with the VM made for bob.
int32_t wirebind_username_ok(const char* name) {
  return name && name[0] && mint_text_ok(name, NAME_BYTES, 1) && !rt::strchr(name, '~');
}

int32_t wirebind_verify_cert(BlockDevice* drive, const uint8_t* header, VM* vm, IdentityCert* out) {
  if (!drive || !header || !vm || !out) return -1;
  uint32_t group = mint_get_u32(header + HB_CERT_GROUP);
  uint32_t count = mint_get_u32(header + HB_CERT_COUNT);
  const uint8_t* root = vm_root_pubkey(vm);
  if (group == 0 || count == 0 || !root) return -1;
  // The count comes from the drive: bound it before it sizes the read.
  uint32_t n = count > CERT_GROUPS_MAX ? CERT_GROUPS_MAX : count;
  // Group g starts at block 4g, so this bound keeps the last block, 4 times (group + n) minus 1,
  // within 32 bits; the cast stops the sum itself from wrapping.
  if (static_cast<uint64_t>(group) + n > 0x40000000ull) return -1;
  for (uint32_t i = 0; i < n; i++) {
    if (wirebind_read_group(drive, group + i, cert_buffer + i * MINT_GROUP_BYTES) != 0) return -1;
  }
  rt::memset(out, 0, sizeof *out);
  return identity_cert_load(out, cert_buffer, static_cast<uint64_t>(n) * MINT_GROUP_BYTES, root, header + HB_UUID, 0);
}

void wirebind_attach(BlockDevice* drive, const uint8_t* header, VM* hera) {
  if (!drive || !header || !hera) return;
  // A drive without a certificate, or a system without a root key, is not treated as an error and
  // passes without a message.
  if (mint_get_u32(header + HB_CERT_GROUP) == 0 || mint_get_u32(header + HB_CERT_COUNT) == 0 ||
      !vm_root_pubkey(hera)) {
    return;
  }
  IdentityCert cert = {};
  if (wirebind_verify_cert(drive, header, hera, &cert) != 0) {
    return say("WIREBIND: cert verification FAILED -- drive refused");
  }
  uint32_t group = mint_get_u32(header + HB_IDENTITY_GROUP);
  if (group == 0 || mint_get_u32(header + HB_IDENTITY_COUNT) == 0) {
    return say("WIREBIND: verified cert but no identity_src region -- refusing");
  }
  // A failed read is folded into result 1, so it takes the same unreadable path as a 1 from
  // identity_record_check.
  int32_t check = wirebind_read_group(drive, group, record_page) == 0 ? identity_record_check(record_page) : 1;
  if (check == 1) {
    rt::memset(record_page, 0, sizeof record_page);
    return say("WIREBIND: verified cert but identity record unreadable -- refusing");
  }
  if (check == 2) {
    rt::memset(record_page, 0, sizeof record_page);
    return say("WIREBIND: verified cert but identity record corrupt -- refusing");
  }
  // Possession: the record's key must be the certified one and its seed must
  // derive it, so a copy of the public groups alone binds nobody.
  bool holds = rt::memcmp(record_page + offsetof(IdentityRecord, public_key), cert.public_key, 32) == 0 &&
               identity_record_holds_seed(record_page);
  char username[NAME_BYTES];
  // The name must be copied out before the page is zeroed, and the forced NUL ends a field that
  // fills its 32 bytes.
  rt::memcpy(username, record_page + offsetof(IdentityRecord, username), NAME_BYTES);
  username[NAME_BYTES - 1] = 0;
  rt::memset(record_page, 0, sizeof record_page);
  if (!holds) return say("WIREBIND: cert verification FAILED -- drive refused");
  if (!wirebind_username_ok(username)) return say("WIREBIND: empty or oversized username -- refusing");
  // The longest name needs 31 bytes, 5 for ~user and 1 for the NUL: 37 of these 40.
  char user_name[NAME_BYTES + 8];
  user_vm_name(user_name, sizeof user_name, username);

  VmRecord rec;
  // A live VM already holding this name ends the attach quietly before any birth, so the name is
  // not bound twice.
  if (capsule_vm_lookup_name(username, &rec) == 0 && rec.state == VM_LIVE) return;
  VmId console_id = vm_id_none();
  VM* console_vm = nullptr;
  if (capsule_console_birth(username, hera->identity, &console_id, &console_vm) != BIRTH_OK) {
    return say("WIREBIND: console VM birth FAILED");
  }
  capsule_vm_set_name(console_id, username);
  VmId user_id = vm_id_none();
  VM* user_vm = nullptr;
  if (capsule_birth_from_drive(drive, header, user_name, hera->identity, &user_id, &user_vm) != BIRTH_OK || !user_vm) {
    say("WIREBIND: user VM birth FAILED");
    // The console VM already exists at this point, so it is killed to avoid leaving half a pair;
    // the name set above is what lets the lookup find it.
    wirebind_kill_named(username);
    return;
  }
  capsule_vm_set_name(user_id, user_name);
  vm_identity_cert_install(user_vm, &cert);

  // A later attach overwrites this record. The earlier drive keeps its live entry, so its removal
  // is still handled, but EJECT reaches only the newest.
  current.attached = 1;
  current.user = user_id;
  current.drive = drive;
  rt::memcpy(current.username, username, NAME_BYTES);

  LiveIdentity* e = live_alloc();
  if (e) {
    e->in_use = 1;
    e->drive = drive;
    e->user = user_id;
    e->slot = switch_signal_add(user_id);
    if (e->slot < 0) say("WIREBIND: switch-signal table full -- this identity won't be preempted");
    rt::memcpy(e->username, username, NAME_BYTES);
  } else {
    say("WIREBIND: live-identity table full -- detach/switch tracking degraded for this attach");
  }
  say("WIREBIND: ", username, " attached and ready -- USE it to begin");
}

// A failed check also forgets the attach: a user VM that is dead or merely switched out clears
// current, so even asking through wirebind_attached_name can change state.
int32_t wirebind_current(VmRecord* out) {
  VmRecord rec;
  if (current.attached && capsule_vm_lookup_id(current.user, &rec) == 0 && rec.state == VM_LIVE && rec.vm) {
    if (out) *out = rec;
    return 0;
  }
  clear_current();
  return -1;
}

void wirebind_kill_named(const char* name) {
  if (!name || !name[0]) return;
  VmRecord rec;
  if (capsule_vm_lookup_name(name, &rec) != 0 || rec.state == VM_DEAD || rec.state == VM_STILLBORN) return;
  // The console must not keep pointing at a VM that is about to be freed.
  if (rec.vm && console_redirect_vm() == rec.vm) console_redirect_set(nullptr);
  const char* tag = console_get_tag_name();
  if (tag && rt::strcmp(tag, rec.name) == 0) console_set_tag_name("Hera");
  capsule_vm_kill(rec.name);
}

int32_t wirebind_eject() {
  VmRecord rec;
  if (wirebind_current(&rec) != 0) {
    say("EJECT: nothing attached via WIREBIND");
    return -1;
  }
  // The writeback works on the user VM, so it has to come before the kills.
  block_words_writeback(rec.vm);
  char username[NAME_BYTES];
  rt::memcpy(username, current.username, NAME_BYTES);
  char user_name[VM_NAME_MAX];
  rt::memcpy(user_name, rec.name, VM_NAME_MAX);
  wirebind_kill_named(username);
  wirebind_kill_named(user_name);
  // The lookup must run before clear_current, which nulls the drive it searches by.
  live_free(live_find(current.drive));
  clear_current();
  say("EJECT: ", user_name, " flushed and detached");
  return 0;
}

void wirebind_device_gone(BlockDevice* drive) {
  LiveIdentity* e = live_find(drive);
  if (!e) return;
  VmRecord* r = capsule_vm_find(e->user);
  if (r && r->state != VM_STILLBORN && r->state != VM_DEAD) {
    char user_name[VM_NAME_MAX];
    rt::memcpy(user_name, r->name, VM_NAME_MAX);
    // The console VM goes at once, even when the user VM's own kill has to wait.
    wirebind_kill_named(e->username);
    if (r->state == VM_SWITCHED_OUT) {
      // Reaped later: the console must not be left on it meanwhile.
      if (r->vm && console_redirect_vm() == r->vm) console_redirect_set(nullptr);
      const char* tag = console_get_tag_name();
      if (tag && rt::strcmp(tag, user_name) == 0) console_set_tag_name("Hera");
      // The live entry stays in use here, so wirebind_sweep_dead can free it, and its
      // switch-signal slot, once the record is dead or gone.
      capsule_vm_set_reap_pending(e->user, 1);
      say("WIREBIND: ", user_name, " device gone but VM is switched-out -- deferred reap");
      if (current.drive == drive) clear_current();
      return;
    }
    wirebind_kill_named(user_name);
    say("WIREBIND: ", user_name, " detached without flush (device already gone)");
  }
  if (current.drive == drive) clear_current();
  live_free(e);
}

void wirebind_sweep_dead() {
  for (LiveIdentity& e : live)
    if (e.in_use && record_gone(e.user)) live_free(&e);
}

void wirebind_check_space() {
  if (!current.attached || !current.drive) return;
  VmRecord rec;
  if (capsule_vm_lookup_id(current.user, &rec) != 0 || rec.state != VM_LIVE || !rec.vm) return;
  uint64_t free_blocks = 0, total = 0;
  if (blk_device_space(current.drive, &free_blocks, &total) != 0 || total == 0) return;
  // Goes on only strictly below ten percent free: of 1000 blocks, 100 free gives 10000 >= 10000
  // and returns, while 99 gives 9900 and continues.
  if (free_blocks * 100 >= total * 10) return;
  const IdentityCert* cert = vm_identity_cert(rec.vm);
  uint8_t tag[8] = {};
  if (cert) rt::memcpy(tag, cert->public_key, sizeof tag);
  // A run already filed under this tag means the user was extended before; without this test each
  // further check on a still-full drive would allocate again.
  if (blk_run_find(tag) >= 0) return;
  uint64_t head = 0;
  if (blk_run_alloc(tag, RUN_TRIPLES, &head) != 0) {
    return say("WIREBIND: overflow trigger fired but Artemis has no room to extend into");
  }
  say("WIREBIND: ", current.username, " running low on drive space -- extended onto system-resident storage");
}

const char* wirebind_attached_name() {
  VmRecord rec;
  return wirebind_current(&rec) == 0 ? current.username : nullptr;
}

#if defined(DREVALCORE_HOST)
void wirebind_reset_for_tests() {
  clear_current();
  // Sets slot to -1 without removing the switch signal, unlike live_free.
  for (LiveIdentity& e : live) e = LiveIdentity{0, nullptr, {}, {}, -1};
}

int32_t wirebind_live_count_for_tests() {
  int32_t n = 0;
  for (const LiveIdentity& e : live) n += e.in_use ? 1 : 0;
  return n;
}
#endif
