// Capsule validation and signature checks.
//
// capsule_validate decides whether a descriptor can be used at all: its
// structure, its bounds inside the arena, its mode flags and, when asked, the
// XXH64 of its payload. capsule_sig_check checks a signature slot against the
// capsule root key, an Ed25519 public key read once per boot from the
// certificate capsule of the image. Both return codes only.
#include "drevalcore/capsule/capsule.h"
#include "drevalcore/crypto/ed25519.h"
#include "drevalcore/crypto/x509.h"
#include "drevalcore/crypto/xxh64.h"

namespace {

// Indexed by the CAPSULE_* check codes, so the order must follow their values, with
// CAPSULE_NULL_POINTER last.
constexpr const char* CHECK_NAMES[] = {
    "valid",         "bad magic",          "bad version",   "bad hash algorithm", "bounds error",
    "mode invalid",  "revoked but active", "hash mismatch", "null pointer",
};

// Indexed by the signature codes, with NO_ROOT_KEY last; a new code needs its text at the same
// position.
constexpr const char* SIG_NAMES[] = {
    "ok",
    "missing (unsigned)",
    "INVALID -- signature does not verify",
    "no root key (cert not found/parseable)",
};

// Set once per boot by the first signature check.
constinit int32_t root_key_state = -1;
// Holds a key only while root_key_state is 1. State -1 means not tried yet, and 0 means tried
// without finding a usable key.
constinit uint8_t root_key[32] = {};

bool name_is(const CapsuleName& slot, const char* name) {
  for (uint32_t i = 0; i < CAPSULE_NAME_SIZE; i++) {
    if (slot.name[i] != name[i]) return false;
    if (name[i] == '\0') return true;
  }
  return false;
}

}  // namespace

uint64_t capsule_validate_hash(const uint8_t* payload, uint64_t length) { return xxh64(payload, length, 0); }

// Returns the code of the first check that fails, so the order decides what is reported. A null
// arena limits the work to the descriptor itself.
int32_t capsule_validate(const CapsuleDescriptor* desc, const uint8_t* arena, uint64_t arena_size,
                         int32_t check_hash) {
  if (desc == nullptr) return CAPSULE_NULL_POINTER;
  if (desc->magic != CAPS) return CAPSULE_BAD_MAGIC;
  if (desc->version != 0) return CAPSULE_BAD_VERSION;
  // Any known algorithm number passes here; only when the payload is really hashed must it be
  // XXH64.
  if (desc->hash_algorithm > CAPSULE_HASH_MAX) return CAPSULE_BAD_HASH_ALGORITHM;
  const uint64_t off = desc->payload_offset;
  const uint64_t len = desc->payload_length;
  // Written so that offset + length cannot wrap.
  if (arena != nullptr && arena_size != 0 && (off > arena_size || len > arena_size || len > arena_size - off))
    return CAPSULE_BOUNDS_ERROR;
  const uint32_t flags = desc->flags;
  const bool personality = (flags & (FLAG_PRODUCTION | FLAG_EXPERIMENT)) != 0;
  // A Mama-init capsule must carry neither the production nor the experiment flag, and every other
  // capsule at least one of them. Thus FLAG_MAMA_INIT | FLAG_PRODUCTION fails, and so does a
  // descriptor with none of the three.
  if ((flags & FLAG_MAMA_INIT) ? personality : !personality) return CAPSULE_MODE_INVALID;
  if ((flags & FLAG_REVOKED) && (flags & FLAG_ACTIVE)) return CAPSULE_REVOKED_BUT_ACTIVE;
  // An empty payload counts as valid without a look at its hash or id.
  if (check_hash == 0 || arena == nullptr || len == 0) return CAPSULE_VALID;
  if (desc->hash_algorithm != CAPSULE_HASH_XXH64) return CAPSULE_BAD_HASH_ALGORITHM;
  // The id has to equal the hash as well, so a capsule's id follows from its content: changing the
  // payload means changing both fields.
  if (capsule_validate_hash(arena + off, len) != desc->hash || desc->id != desc->hash)
    return CAPSULE_HASH_MISMATCH;
  return CAPSULE_VALID;
}

const char* capsule_check_name(int32_t code) {
  if (code < 0 || code > CAPSULE_NULL_POINTER) return "unknown error";
  return CHECK_NAMES[code];
}

int32_t capsule_root_key_load(const CapsuleDescriptor* descs, const CapsuleName* names, const uint8_t* arena,
                              int32_t count) {
  if (root_key_state != -1) return root_key_state;
  // Set before the search, so a failure is remembered too: later calls return 0 at once, even with
  // other arguments.
  root_key_state = 0;
  if (descs == nullptr || names == nullptr || arena == nullptr) return root_key_state;
  for (int32_t i = 0; i < count; i++) {
    if (!name_is(names[i], CAPSULE_ROOT_CERT_NAME)) continue;
    // Parsed into a local first, so a certificate that fails to parse leaves root_key as it was.
    uint8_t key[32];
    if (x509_subject_key(arena + descs[i].payload_offset, descs[i].payload_length, key) == 0) {
      for (uint32_t k = 0; k < sizeof key; k++) root_key[k] = key[k];
      root_key_state = 1;
    }
    // Only the first entry with the certificate's name is tried, whether or not it parsed.
    break;
  }
  return root_key_state;
}

int32_t capsule_sig_check(const CapsuleDescriptor* descs, const CapsuleName* names, const CapsuleSignature* sigs,
                          const uint8_t* arena, int32_t count, int32_t index) {
  if (descs == nullptr || names == nullptr || sigs == nullptr || arena == nullptr || index < 0 || index >= count)
    return NO_ROOT_KEY;
  // The key comes before the slot: without a root key even an unsigned capsule gives NO_ROOT_KEY,
  // not MISSING.
  if (capsule_root_key_load(descs, names, arena, count) != 1) return NO_ROOT_KEY;
  const CapsuleSignature& slot = sigs[index];
  if (slot.present == 0) return MISSING;
  const CapsuleDescriptor& d = descs[index];
  return ed25519_verify(root_key, arena + d.payload_offset, d.payload_length, slot.signature) == 1
             ? CAPSULE_SIG_OK
             : CAPSULE_SIG_INVALID;
}

const char* capsule_sig_name(int32_t code) {
  if (code < 0 || code > NO_ROOT_KEY) return "unknown";
  return SIG_NAMES[code];
}

#if defined(DREVALCORE_HOST)
// Puts the state back to "not tried", so that one test process can load keys from several images.
void capsule_root_key_reset_for_tests() {
  root_key_state = -1;
  for (uint8_t& b : root_key) b = 0;
}
#endif
