// Births: the Mama birth in Hera, baby births of new VMs, the console and
// drive births over a one-capsule image, and experiment runs.
//
// Every step of a birth is an early return with its BirthResult. Once the
// registry record exists, a failure leaves it stillborn with a
// "PARITY:BIRTH_FAILED" line. A stillborn VM has no name and so can never be
// reached by KILL; its memory, switch slot and Stadium cell are released at
// once (unless its code is still on the call chain), so that failing births
// cannot use up the heap. The quota slot and the session stay, as they do
// for a killed VM.
#include "capsule_birth.h"

#include "capsule_console.h"
#include "capsule_hooks.h"
#include "drevalcore/block/blockdev.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/vm/zedaru/kernel_zedaru_channels.h"
#include "drevalcore/vm/fleet/switch_signal.h"
#include "drevalcore/vm/context/vm_arena.h"
#include "drevalcore/vm/context/vm_switch.h"
#include "drevalcore/vm/fleet/vm_parity_lines.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "drevalcore/crypto/xxh64.h"
#include "engine/stadium.h"
#include "forth/vm.h"
#include "word_source/core/display_words.h"

namespace {

constexpr char CONSOLE_PAYLOAD[] = "Block 4997\n";
static_assert(sizeof(CONSOLE_PAYLOAD) - 1 == CAPSULE_CONSOLE_PAYLOAD_LEN, "the console payload is 11 bytes");

// Home-blocks header fields a drive birth reads.
constexpr uint32_t HEADER_IDENTITY_GROUP = 48;
constexpr uint32_t HEADER_GROUP_COUNT = 52;
constexpr uint64_t GROUP_BYTES = 4096;
constexpr uint64_t BLOCKS_PER_GROUP = 4;
constexpr uint64_t DRIVE_BLOCK_BYTES = 1024;

uint32_t read_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

bool hooks_complete() {
  const CapsuleHooks* h = capsule_hooks();
  return h->exec_payload && h->dict_hash && h->child_vm_new;
}

// The part of a capsule name before its first ':' equals word, ignoring case.
bool prefix_is(const char* name, const char* word) {
  uint64_t i = 0;
  for (; word[i]; i++) {
    if (capsule_ascii_lower(static_cast<uint8_t>(name[i])) != capsule_ascii_lower(static_cast<uint8_t>(word[i])))
      return false;
  }
  return name[i] == 0 || name[i] == ':';
}

// The signature step: logs a nonzero result at WARN; with the contributor
// rule also refuses a contributor capsule on real hardware. 0 goes on, 1
// refuses. Signature slots come from the built-in image; an index the image
// has no slot for reads as "no root key".
int32_t signature_step(const CapsuleDirectory* dir, const CapsuleDescriptor* descs, const CapsuleName* names,
                       const uint8_t* arena, const CapsuleDescriptor* desc, const char* name, bool contrib_rule) {
  int32_t image_count = capsule_get_count();
  int32_t count = dir->count < static_cast<uint32_t>(image_count > 0 ? image_count : 0)
                      ? static_cast<int32_t>(dir->count)
                      : image_count;
  int32_t index = static_cast<int32_t>(desc - descs);
  int32_t sig = capsule_sig_check(descs, names, capsule_get_signatures(), arena, count, index);
  if (sig != CAPSULE_SIG_OK) log_message(LOG_WARN, "capsule sig: %s: %s", name, capsule_sig_name(sig));
  if (sig == CAPSULE_SIG_INVALID) return 1;
  if (contrib_rule && contrib_capsule_refused(desc->flags, sig)) {
    log_message(LOG_WARN, "capsule sig: %s: contrib capsule refused on real hardware (%s)", name,
                capsule_sig_name(sig));
    return 1;
  }
  return 0;
}

// The VMs that exist: records in state live, and also those stopped,
// switched out or being born, which hold a VM as much as a live one does.
// Only dead and stillborn records hold none.
uint32_t vms_in_being() {
  uint32_t n = 0;
  VmRecord r;
  for (uint32_t i = 0; capsule_vm_lookup_index(i, &r) == 0; i++) {
    if (r.state != VM_DEAD && r.state != VM_STILLBORN && r.vm) n++;
  }
  return n;
}

// True while the VM's code may still be running somewhere up the call chain.
bool vm_in_use(const VM* vm) {
  return vm == vm_current() || vm == vm_interpreting() || vm->interpret_depth > 0 || vm->call_depth > 0 ||
         vm->colon_depth > 0;
}

// Releases what a stillborn VM took: its switch slot, its own Stadium cell
// and its memory. The record stays stillborn without a VM.
void release_stillborn(VmRecord* r) {
  VM* vm = r->vm;
  if (!vm || vm_in_use(vm)) return;
  if (console_redirect_vm() == vm) console_redirect_set(nullptr);
  switch_signal_remove(r->id);
  if (r->stadium_cell != -1) {
    session_set_pinned(r->id, 0);
    stadium_evict_own(r->id, r->stadium_cell);
    if (StadiumSession* s = session_find(r->id)) {
      if (s->cell == r->stadium_cell) s->cell = -1;
    }
    r->stadium_cell = -1;
  }
  capsule_child_vm_free(vm);
  r->vm = nullptr;
}

void stillborn(VmRecord* r, uint64_t capsule_id, int32_t error, uint64_t partial_hash) {
  r->state = VM_STILLBORN;
  r->dict_hash = partial_hash;
  capsule_parity_birth_failed(r->id, capsule_id, error, partial_hash);
  release_stillborn(r);
}

// Copies the ACL fields of every word of vm that the creator also knows.
void capsule_inherit_word_acl(VM* vm, VM* creator) {
  for (DictEntry* e = vm->latest; e; e = e->link) {
    // The inheritance runs after the payload: what the payload pinned or
    // denied in its own VM (a lockdown) is kept, never loosened.
    if (e->acl_pinned || !e->acl_allow) continue;
    DictEntry* src = vm_find_word(creator, dict_entry_name(e), e->name_len);
    if (!src) continue;
    e->acl_ttl = src->acl_ttl;
    e->acl_allow = src->acl_allow;
    e->acl_mode = src->acl_mode;
    e->acl_pinned = src->acl_pinned;
  }
}

void capsule_birth_post_payload(VM*) {}

// A one-capsule image around a payload that lives outside the built-in image.
struct SyntheticImage {
  CapsuleDirectory dir;
  CapsuleDescriptor desc;
  CapsuleName name;
};

void synthetic_image(SyntheticImage* img, const uint8_t* payload, uint64_t length, uint64_t hash,
                     const char* name) {
  rt::memset(img, 0, sizeof *img);
  img->dir.magic = CAPD;
  img->dir.arena = payload;
  img->dir.arena_size = length;
  img->dir.count = 1;
  img->dir.capacity = 1;
  img->dir.count_again = 1;
  img->desc.magic = CAPS;
  img->desc.version = 0;
  img->desc.hash_algorithm = CAPSULE_HASH_XXH64;
  img->desc.id = hash;
  img->desc.hash = hash;
  img->desc.payload_offset = 0;
  img->desc.payload_length = length;
  img->desc.flags = FLAG_ACTIVE | FLAG_PRODUCTION;
  for (uint32_t i = 0; i + 1 < CAPSULE_NAME_SIZE && name[i]; i++) img->name.name[i] = name[i];
}

int32_t synthetic_birth(const uint8_t* payload, uint64_t length, uint64_t hash, const char* name, VmId creator,
                        VmId* out_id, VM** out_vm) {
  SyntheticImage img;
  synthetic_image(&img, payload, length, hash, name);
  VmId id = vm_id_none();
  VM* vm = nullptr;
  int32_t rc = capsule_birth_baby(img.name.name, &img.dir, &img.desc, &img.name, payload, creator, 1, &id, &vm);
  if (rc != BIRTH_OK) return rc;
  capsule_vm_set_name(id, name);
  if (out_id) *out_id = id;
  if (out_vm) *out_vm = vm;
  return BIRTH_OK;
}

}  // namespace

bool contrib_capsule_refused(uint32_t flags, int32_t sig_result) {
  if ((flags & FLAG_CONTRIB) == 0) return false;
  const TimerCalibration* cal = timer_calibration_record();
  bool real_hardware = cal == nullptr || cal->vm_mode == 0;
  return real_hardware && sig_result != CAPSULE_SIG_OK;
}

int32_t capsule_core_name_match(const char* capsule_name) {
  if (!capsule_name) return 0;
  return prefix_is(capsule_name, "Hera") || prefix_is(capsule_name, "Artemis") || prefix_is(capsule_name, "Zizode")
             ? 1
             : 0;
}

uint64_t capsule_console_hash(const uint8_t* payload, uint64_t length) { return xxh64(payload, length, 0); }
uint64_t capsule_drive_hash(const uint8_t* payload, uint64_t length) { return xxh64(payload, length, 0); }

int32_t capsule_blkdev_read(BlockDevice* drive, uint64_t block, uint8_t* out) {
  if (!drive || !out || block > 0xFFFFFFFFull) return -1;
  return blkdev_read(drive, static_cast<uint32_t>(block), out) == BLKDEV_OK ? 0 : -1;
}

int32_t capsule_birth_mama(VM* hera, const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                           const CapsuleName* names, const uint8_t* arena) {
  const CapsuleHooks* hooks = capsule_hooks();
  if (!hera || !dir || !descs || !names || !arena || !hooks->exec_payload || !hooks->dict_hash) return BIRTH_REFUSED;
  const CapsuleDescriptor* desc = capsule_find_mama_init(dir, descs);
  if (!desc || capsule_validate(desc, arena, dir->arena_size, 1) != CAPSULE_VALID) return BIRTH_REFUSED;
  const char* name = names[desc - descs].name;
  if (signature_step(dir, descs, names, arena, desc, name, false) != 0) return BIRTH_REFUSED;
  const uint8_t* payload = capsule_payload(desc, arena);
  if (!payload) return BIRTH_REFUSED;
  if (hooks->exec_payload(hera, payload, desc->payload_length) != 0) return BIRTH_STILLBORN;
  uint64_t h = hooks->dict_hash(hera);
  capsule_parity_mama_init(desc->id, desc->hash, h);
  if (VmRecord* r = capsule_vm_find(vm_id_mama())) {
    r->capsule_id = desc->id;
    r->dict_hash = h;
  }
  vm_id_seed(desc->hash);
  return BIRTH_OK;
}

int32_t capsule_birth_baby(const char* capsule_name, const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                           const CapsuleName* names, const uint8_t* arena, VmId creator, int32_t skip_signature,
                           VmId* out_id, VM** out_vm) {
  // 1-5: the capsule.
  if (!capsule_name || !dir || !descs || !names || !arena || !hooks_complete()) return BIRTH_REFUSED;
  const CapsuleHooks* hooks = capsule_hooks();
  const CapsuleDescriptor* desc = capsule_find_by_name(dir, descs, names, capsule_name);
  if (!desc) return BIRTH_REFUSED;
  if ((desc->flags & FLAG_ACTIVE) == 0 || (desc->flags & FLAG_REVOKED) != 0) return BIRTH_INACTIVE;
  if (capsule_validate(desc, arena, dir->arena_size, 1) != CAPSULE_VALID) return BIRTH_REFUSED;
  if (!skip_signature && signature_step(dir, descs, names, arena, desc, capsule_name, true) != 0)
    return BIRTH_REFUSED;

  // 6: the VM limit, one VM per Stadium quota slot.
  if (vms_in_being() >= stadium_slot_count()) {
    capsule_parity_birth_failed(vm_id_none(), desc->id, BIRTH_VM_LIMIT, 0);
    return BIRTH_VM_LIMIT;
  }

  // 7-9: record, VM and identity.
  VmId id = vm_id_next();
  VmRecord* r = capsule_vm_new_record(id, desc->id);
  if (!r) return BIRTH_REFUSED;
  VM* vm = hooks->child_vm_new();
  r->vm = vm;
  if (!vm) {
    stillborn(r, desc->id, BIRTH_NO_VM, 0);
    return BIRTH_NO_VM;
  }
  vm->identity = id;

  // 10: native stack and switch slot.
  if (dv_vm_native_stack_alloc(&vm->native_stack) == 0) {
    switch_signal_add(id);
  } else {
    vm->native_stack = VmNativeStack{};
    log_message(LOG_WARN, "capsule_birth_baby: native stack allocation failed for %s", capsule_name);
  }

  // 11-13: Stadium quota, own patron cell and session.
  VmId parent = stadium_richest_identity();
  if (vm_id_is_none(parent)) parent = vm_id_mama();
  stadium_quota_birth(id, parent);
  int32_t core = capsule_core_name_match(capsule_name);
  StadiumCell patron = stadium_record(0, 0, STADIUM_COOL);
  patron.next_free = STADIUM_NO_NEXT;
  int64_t cell = stadium_admit(id, &patron);
  r->stadium_cell = cell;
  if (cell != -1) {
    if (StadiumSession* s = session_register(id, creator, capsule_name)) {
      s->cell = cell;
      if (core) session_set_pinned(id, 1);
    }
  }

  // 14: Zizode draws.
  if (prefix_is(capsule_name, "Zizode")) register_framebuffer_words(vm);

  // 15-17: the payload.
  const uint8_t* payload = capsule_payload(desc, arena);
  if (!payload) {
    stillborn(r, desc->id, BIRTH_REFUSED, 0);
    return BIRTH_REFUSED;
  }
  if (hooks->exec_payload(vm, payload, desc->payload_length) != 0) {
    stillborn(r, desc->id, BIRTH_STILLBORN, hooks->dict_hash(vm));
    return BIRTH_STILLBORN;
  }
  capsule_birth_post_payload(vm);
  uint64_t h = hooks->dict_hash(vm);
  r->state = VM_LIVE;
  r->dict_hash = h;

  // 18-20: the common channel, the PARITY line, the creator's ACL fields.
  kh_channel_subscribe(0, id);
  capsule_parity_birth(id, desc->id, desc->hash, h);
  if (VmRecord* cr = capsule_vm_find(creator)) {
    if (cr->vm && cr->vm != vm) capsule_inherit_word_acl(vm, cr->vm);
  }

  if (out_id) *out_id = id;
  if (out_vm) *out_vm = vm;
  return BIRTH_OK;
}

int32_t capsule_console_birth(const char* name, VmId creator, VmId* out_id, VM** out_vm) {
  if (!name) return BIRTH_REFUSED;
  auto* payload = static_cast<uint8_t*>(rt::malloc(CAPSULE_CONSOLE_PAYLOAD_LEN));
  if (!payload) return BIRTH_NO_VM;
  rt::memcpy(payload, CONSOLE_PAYLOAD, CAPSULE_CONSOLE_PAYLOAD_LEN);
  uint64_t hash = capsule_console_hash(payload, CAPSULE_CONSOLE_PAYLOAD_LEN);
  int32_t rc = synthetic_birth(payload, CAPSULE_CONSOLE_PAYLOAD_LEN, hash, name, creator, out_id, out_vm);
  rt::free(payload);
  return rc;
}

int32_t capsule_birth_from_drive(BlockDevice* drive, const uint8_t* header, const char* name, VmId creator,
                                 VmId* out_id, VM** out_vm) {
  if (!drive || !header || !name || !out_id) return BIRTH_REFUSED;
  uint32_t group = read_u32(header + HEADER_IDENTITY_GROUP);
  uint32_t count = read_u32(header + HEADER_GROUP_COUNT);
  if (group == 0 || count <= 1) return BIRTH_REFUSED;
  // The count comes from the drive: bound it before it sizes anything.
  uint64_t n = static_cast<uint64_t>(count) - 1;
  if (n > CAPSULE_DRIVE_MAX_GROUPS) {
    log_message(LOG_WARN, "capsule_birth_from_drive: %llu personality groups exceed the limit of %u", n,
                CAPSULE_DRIVE_MAX_GROUPS);
    return BIRTH_REFUSED;
  }
  uint64_t first = (static_cast<uint64_t>(group) + 1) * BLOCKS_PER_GROUP;
  uint64_t blocks = n * BLOCKS_PER_GROUP;
  if (first + blocks > 0x100000000ull) return BIRTH_REFUSED;
  uint64_t size = n * GROUP_BYTES;
  auto* buffer = static_cast<uint8_t*>(rt::malloc(size));
  if (!buffer) return BIRTH_NO_VM;
  for (uint64_t b = 0; b < blocks; b++) {
    if (capsule_blkdev_read(drive, first + b, buffer + b * DRIVE_BLOCK_BYTES) != 0) {
      rt::free(buffer);
      return BIRTH_REFUSED;
    }
  }
  uint64_t length = 0;
  while (length < size && buffer[length] != 0) length++;
  uint64_t hash = capsule_drive_hash(buffer, length);
  int32_t rc = synthetic_birth(buffer, length, hash, name, creator, out_id, out_vm);
  rt::free(buffer);
  return rc;
}

int32_t capsule_run_experiment(VM* vm, const char* capsule_name, const CapsuleDirectory* dir,
                               const CapsuleDescriptor* descs, const CapsuleName* names, const uint8_t* arena,
                               uint64_t* out_run_id) {
  const CapsuleHooks* hooks = capsule_hooks();
  if (!vm || !capsule_name || !dir || !descs || !names || !arena || !hooks->exec_payload || !hooks->dict_hash)
    return BIRTH_REFUSED;
  const CapsuleDescriptor* desc = capsule_find_by_name(dir, descs, names, capsule_name);
  if (!desc) return BIRTH_REFUSED;
  uint32_t f = desc->flags;
  if ((f & FLAG_EXPERIMENT) == 0 || (f & FLAG_ACTIVE) == 0 || (f & FLAG_REVOKED) != 0) return BIRTH_INACTIVE;
  if (capsule_validate(desc, arena, dir->arena_size, 1) != CAPSULE_VALID) return BIRTH_REFUSED;
  if (signature_step(dir, descs, names, arena, desc, capsule_name, true) != 0) return BIRTH_REFUSED;

  uint64_t before = hooks->dict_hash(vm);
  const uint8_t* payload = capsule_payload(desc, arena);
  if (!payload) return BIRTH_REFUSED;
  bool failed = hooks->exec_payload(vm, payload, desc->payload_length) != 0;
  uint64_t after = hooks->dict_hash(vm);

  RunRecord run = {};
  run.vm = vm_id_mama();
  run.capsule_id = desc->id;
  run.capsule_hash = desc->hash;
  run.dict_hash_before = before;
  run.dict_hash_after = after;
  run.result = failed ? BIRTH_STILLBORN : BIRTH_OK;
  run.capsule_flags = desc->flags;
  uint64_t run_id = run_log_append(&run);
  if (out_run_id) *out_run_id = run_id;
  capsule_parity_run(vm_id_mama(), run_id, desc->id, before, after);
  return failed ? BIRTH_STILLBORN : BIRTH_OK;
}
