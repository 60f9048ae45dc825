// The mint and pairing test words of Hera's capsule set (see mint_words.h).
#include "mint_words.h"

#include "capsule/capsule_birth.h"
#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/identity/drive_service.h"
#include "drevalcore/vm/identity/identity_mint.h"
#include "drevalcore/vm/identity/wirebind.h"
#include "forth/vm.h"
#include "capsule_words.h"

namespace {

constexpr uint64_t FULL_NAME_BYTES = 64;
constexpr uint64_t USERNAME_BYTES = 32;
constexpr uint64_t EMAIL_BYTES = 64;
constexpr uint64_t PHONE_BYTES = 24;
constexpr uint32_t UUID_BYTES = 16;
constexpr uint32_t CERT_GROUP_BYTES = 4096;
constexpr uint64_t PAIR_LINE_MAX = 96;

// The last successful MINT-SCRATCH, kept for MINT-SCRATCH-EMIT.
struct ScratchResult {
  uint8_t uuid[UUID_BYTES];
  uint8_t cert[CERT_GROUP_BYTES];
  uint32_t valid;
};
constinit ScratchResult scratch = {};

struct MintFields {
  char full_name[FULL_NAME_BYTES];
  char username[USERNAME_BYTES];
  char email[EMAIL_BYTES];
  char phone[PHONE_BYTES];
  int32_t restrict_flag;
};

void say(const char* a, const char* b = nullptr, const char* c = nullptr) {
  console_print(a);
  if (b) console_print(b);
  console_println(c ? c : "");
}

// Steps 1 and 2 of MINT and MINT-SCRATCH: restrict, then the four fields.
bool pop_fields(VM* vm, const char* expects, MintFields* f) {
  if (vm->dsp < 0) {
    say(expects);
    vm_set_error(vm);
    return false;
  }
  f->restrict_flag = vm_pop(vm) != 0 ? 1 : 0;
  return mint_pop_field(vm, f->phone, PHONE_BYTES, "phone") == 0 &&
         mint_pop_field(vm, f->email, EMAIL_BYTES, "email") == 0 &&
         mint_pop_field(vm, f->username, USERNAME_BYTES, "username") == 0 &&
         mint_pop_field(vm, f->full_name, FULL_NAME_BYTES, "full_name") == 0;
}

// The home-blocks drive and its header for the pairing words, or false.
bool home_drive(BlockDevice** drive, const uint8_t** header) {
  *drive = usb_home_drive();
  *header = usb_home_header();
  return *drive && *header;
}

}  // namespace

int32_t mint_pop_field(VM* vm, char* buffer, uint64_t size, const char* field) {
  if (vm->dsp < 1) {
    console_print("MINT: expects S\" ");
    console_print(field);
    console_println("\" -- nothing on the stack");
    vm_set_error(vm);
    return -1;
  }
  Cell len = vm_pop(vm);
  Cell addr = vm_pop(vm);
  if (len < 0 || static_cast<uint64_t>(len) >= size) {
    say("MINT: ", field, " too long or negative length");
    vm_set_error(vm);
    return -1;
  }
  buffer[0] = 0;
  if (len == 0) return 0;
  // The whole text must lie inside the VM's memory, not just its first byte.
  const uint8_t* p = vm_range_ok(vm, static_cast<uint64_t>(addr), static_cast<uint64_t>(len))
                         ? vm_host_ptr(vm, static_cast<uint64_t>(addr))
                         : nullptr;
  if (!p) {
    say("MINT: invalid address on the stack for ", field);
    vm_set_error(vm);
    return -1;
  }
  rt::memcpy(buffer, p, static_cast<uint64_t>(len));
  buffer[len] = 0;
  return 0;
}

void mint_emit_hex_bytes(const uint8_t* bytes, uint64_t count) {
  static const char digits[] = "0123456789abcdef";
  char line[8 * 6 + 1];
  for (uint64_t i = 0; i < count; i += 8) {
    uint64_t n = 0;
    for (uint64_t j = i; j < count && j < i + 8; j++) {
      line[n++] = digits[bytes[j] >> 4];
      line[n++] = digits[bytes[j] & 15];
      rt::memcpy(line + n, " C, ", 4);
      n += 4;
    }
    line[n] = 0;
    console_println(line);
  }
}

void word_mint(VM* vm) {
  MintFields f;
  if (!pop_fields(vm, "MINT: expects a restrict? flag on top of the stack", &f)) return;
  BlockDevice* drive = usb_attached_drive();
  if (!drive) {
    say("MINT: no drive attached");
    return vm_push(vm, 0);
  }
  int32_t rc = identity_mint(drive, vm, f.full_name, f.username, f.email, f.phone, nullptr, nullptr,
                             f.restrict_flag, 0);
  static const char* const lines[] = {
      "MINT: identity minted",
      "MINT: refused -- drive already a recognized home-blocks drive",
      "MINT: refused -- Vorn has no installed cert to sign with",
      "MINT: refused -- no entropy source",
      "MINT: FAILED -- cert construction error",
      "MINT: FAILED -- devblock write error (drive may be partially minted)",
      "MINT: refused -- full_name/username missing or a field too long",
      "MINT: FAILED -- wrote identity but post-write verification failed (see log for which check)",
  };
  if (rc >= 0 && rc <= MINT_VERIFY_FAILED) say(lines[rc]);
  vm_push(vm, rc == MINT_OK ? 1 : 0);
}

void word_mint_scratch(VM* vm) {
  MintFields f;
  if (!pop_fields(vm, "MINT-SCRATCH: expects a restrict? flag on top of the stack", &f)) return;
  uint8_t uuid[UUID_BYTES];
  int32_t rc = identity_mint_scratch(vm, f.full_name, f.username, f.email, f.phone, f.restrict_flag, uuid,
                                     scratch.cert);
  if (rc == MINT_OK) {
    rt::memcpy(scratch.uuid, uuid, UUID_BYTES);
    scratch.valid = 1;
    char hex[2 * UUID_BYTES + 1];
    for (uint32_t i = 0; i < UUID_BYTES; i++) rt::snprintf(hex + 2 * i, 3, "%02x", uuid[i]);
    say("MINT-SCRATCH: identity minted (scratch device, no real drive touched) -- drive_uuid ", hex);
    return vm_push(vm, 1);
  }
  // A failed mint may have left part of a certificate in the kept group:
  // only a successful one is ever emitted.
  if (scratch.valid == 0) rt::memset(scratch.cert, 0, sizeof scratch.cert);
  static const char* const lines[] = {
      nullptr,
      "MINT-SCRATCH: refused -- scratch device already reads as minted",
      "MINT-SCRATCH: refused -- Vorn has no installed cert to sign with",
      "MINT-SCRATCH: refused -- no entropy source",
      "MINT-SCRATCH: FAILED -- cert construction error",
      "MINT-SCRATCH: FAILED -- scratch device write error",
      "MINT-SCRATCH: refused -- full_name/username missing or a field too long",
      "MINT-SCRATCH: FAILED -- minted but post-write verification failed (see log for which check)",
  };
  if (rc > 0 && rc <= MINT_VERIFY_FAILED) say(lines[rc]);
  vm_push(vm, 0);
}

void word_mint_scratch_emit(VM* vm) {
  if (!scratch.valid) {
    say("MINT-SCRATCH-EMIT: refused -- no successful MINT-SCRATCH yet");
    return vm_push(vm, 0);
  }
  say("HEX");
  say("CREATE UNATTENDED-ID-UUID");
  mint_emit_hex_bytes(scratch.uuid, UUID_BYTES);
  say("CREATE UNATTENDED-ID-CERT");
  mint_emit_hex_bytes(scratch.cert, CERT_GROUP_BYTES);
  say("DECIMAL");
  vm_push(vm, 1);
}

void word_runcap_test(VM* vm) {
  if (!capsule_words_need(vm, 2, "RUNCAP-TEST: expects S\" name\" RUNCAP-TEST -- nothing on the stack", 1)) return;
  char name[CAPSULE_WORD_NAME_MAX];
  int32_t r = capsule_pop_name(vm, "RUNCAP-TEST", name, 0);
  if (r == CAPSULE_NAME_BAD_ADDRESS) return;
  if (r != CAPSULE_NAME_OK) {
    vm_push(vm, 0);
    return vm_push(vm, 1);
  }
  BlockDevice* drive;
  const uint8_t* header;
  if (!home_drive(&drive, &header)) {
    say("RUNCAP-TEST: no home-blocks drive attached");
    vm_push(vm, 0);
    return vm_push(vm, 1);
  }
  VmId id = vm_id_none();
  int32_t rc = capsule_birth_from_drive(drive, header, name, vm->identity, &id, nullptr);
  vm_push(vm, rc == BIRTH_OK ? 1 : 0);
  vm_push(vm, rc);
}

void word_pair_test(VM* vm) {
  if (!capsule_words_need(vm, 2, "PAIR-TEST: expects S\" name\" PAIR-TEST -- nothing on the stack", 1)) return;
  char name[CAPSULE_WORD_NAME_MAX];
  int32_t r = capsule_pop_name(vm, "PAIR-TEST", name, 0);
  if (r == CAPSULE_NAME_BAD_ADDRESS) return;
  // The name becomes VM names and a Forth line: it must be a plain username.
  if (r == CAPSULE_NAME_OK && !wirebind_username_ok(name)) {
    say("PAIR-TEST: name too long or empty");
    r = CAPSULE_NAME_BAD_LENGTH;
  }
  if (r != CAPSULE_NAME_OK) return vm_push(vm, 0);
  char user_name[CAPSULE_WORD_NAME_MAX + 8];
  rt::snprintf(user_name, sizeof user_name, "%s~user", name);
  BlockDevice* drive;
  const uint8_t* header;
  if (!home_drive(&drive, &header)) {
    say("PAIR-TEST: no home-blocks drive attached");
    return vm_push(vm, 0);
  }
  VmId console_id = vm_id_none();
  VM* console_vm = nullptr;
  if (capsule_console_birth(name, vm->identity, &console_id, &console_vm) != BIRTH_OK || !console_vm) {
    say("PAIR-TEST: console birth FAILED");
    return vm_push(vm, 0);
  }
  VmId user_id = vm_id_none();
  if (capsule_birth_from_drive(drive, header, user_name, vm->identity, &user_id, nullptr) != BIRTH_OK) {
    say("PAIR-TEST: user birth FAILED");
    return vm_push(vm, 0);
  }
  char line[PAIR_LINE_MAX];
  int32_t n = rt::snprintf(line, sizeof line, "S\" %s\" 3 VM-NAME-REG", user_name);
  if (n >= 1 && n <= static_cast<int32_t>(PAIR_LINE_MAX - 1)) vm_interpret(console_vm, line);
  say("PAIR-TEST: console + user VM pair live");
  vm_push(vm, 1);
}

#if defined(DREVALCORE_HOST)
void mint_words_reset_for_tests() { scratch = ScratchResult{}; }
#endif
