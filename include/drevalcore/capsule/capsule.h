// The built-in capsule image: a directory, one descriptor, one name slot and
// one signature slot per capsule, and the arena that holds every payload back
// to back. A capsule is an immutable payload named by its XXH64 (seed 0): the
// hash is both its integrity check and its id.
//
// The image is generated at build time (tools/mkcapsule, from capsules/) into
// the unit capsule_generated and only read by the program. The lookups take
// the directory, descriptors, names and arena as arguments so that they work
// on the image and on the one-capsule directories that births build alike;
// they search the directory's count of entries. Entry i of the descriptors,
// names and signatures describe the same capsule, and i is its index.
//
// Before a payload is used, capsule_validate checks its descriptor against the
// arena and recomputes the hash; capsule_sig_check checks its signature slot
// against the capsule root key. Both only return codes and print nothing.
//
// All integers of the image are little-endian; the layouts below are part of
// the format.
#pragma once

#include "drevalcore/rt/types.h"

constexpr uint64_t CAPD = 0x44504143;  // "CAPD" and four zero bytes
constexpr uint32_t CAPS = 0x53504143;  // "CAPS"

// Capsule flags (descriptor offset 40).
constexpr uint32_t FLAG_ACTIVE = 0x01;      // may be born or run
constexpr uint32_t FLAG_REVOKED = 0x02;     // revoked; invalid together with FLAG_ACTIVE
constexpr uint32_t FLAG_PRODUCTION = 0x10;  // a personality that can be born as a VM
constexpr uint32_t FLAG_EXPERIMENT = 0x20;  // can be run inside a VM (CAPSULE-RUN)
constexpr uint32_t FLAG_MAMA_INIT = 0x40;   // the Mama personality Hera runs at start-up
constexpr uint32_t FLAG_CONTRIB = 0x80;     // a contributor capsule

constexpr uint32_t CAPSULE_NAME_SIZE = 512;
constexpr uint32_t CAPSULE_SIG_SIZE = 64;
constexpr uint8_t CAPSULE_HASH_XXH64 = 0;  // the only algorithm whose hash can be checked
constexpr uint8_t CAPSULE_HASH_MAX = 2;    // 1 and 2 pass the structural check only

// Capsule root key source: the certificate capsule.
constexpr const char CAPSULE_ROOT_CERT_NAME[] = "pki:torvelinos-intermediate.der";

struct CapsuleDirectory {
  uint64_t magic;          // CAPD
  const uint8_t* arena;    // the arena
  uint64_t arena_size;     // bytes
  uint32_t count;          // capsules
  uint32_t capacity;       // 256 in the image, 1 in synthetic directories; never read
  uint32_t count_again;    // equal to count; never read
  uint32_t pad;            // 0
  uint64_t generator_tag;  // written by the generator (0 in synthetic directories); never read
};
static_assert(sizeof(CapsuleDirectory) == 48, "the directory is 48 bytes");
static_assert(offsetof(CapsuleDirectory, arena_size) == 16 && offsetof(CapsuleDirectory, count) == 24 &&
                  offsetof(CapsuleDirectory, generator_tag) == 40,
              "directory layout");

struct CapsuleDescriptor {
  uint32_t magic;           // CAPS
  uint8_t version;          // 0
  uint8_t hash_algorithm;   // CAPSULE_HASH_XXH64
  uint8_t pad[2];           // 0
  uint64_t id;              // equal to hash
  uint64_t hash;            // XXH64 (seed 0) of the payload
  uint64_t payload_offset;  // from the start of the arena
  uint64_t payload_length;  // bytes
  uint32_t flags;           // FLAG_*
  uint8_t reserved[20];     // 0
};
static_assert(sizeof(CapsuleDescriptor) == 64, "a descriptor is 64 bytes");
static_assert(offsetof(CapsuleDescriptor, id) == 8 && offsetof(CapsuleDescriptor, hash) == 16 &&
                  offsetof(CapsuleDescriptor, payload_offset) == 24 &&
                  offsetof(CapsuleDescriptor, payload_length) == 32 &&
                  offsetof(CapsuleDescriptor, flags) == 40,
              "descriptor layout");

// A NUL-terminated name ("fonts:JetBrainsMono-Regular.ttf"), the rest zero.
struct CapsuleName {
  char name[CAPSULE_NAME_SIZE];
};
static_assert(sizeof(CapsuleName) == 512, "a name slot is 512 bytes");

struct CapsuleSignature {
  uint8_t signature[CAPSULE_SIG_SIZE];  // Ed25519 signature of the payload
  uint8_t present;                      // nonzero: the slot holds a signature
  uint8_t pad[7];
};
static_assert(sizeof(CapsuleSignature) == 72, "a signature slot is 72 bytes");

// ---- The generated image (unit capsule_generated) -----------------------
int32_t capsule_get_count();
const CapsuleDirectory* capsule_get_directory();
const CapsuleDescriptor* capsule_get_descriptors();
const CapsuleName* capsule_get_names();
const CapsuleSignature* capsule_get_signatures();
const uint8_t* capsule_get_arena();

// ---- Lookups -------------------------------------------------------------
// The first descriptor whose name slot equals `name` byte for byte up to the
// NUL (case-sensitive; a prefix does not match); null when none or any
// argument is null.
const CapsuleDescriptor* capsule_find_by_name(const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                                              const CapsuleName* names, const char* name);
// The first descriptor with that capsule id; null when none or on a null argument.
const CapsuleDescriptor* capsule_find_by_id(const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                                            uint64_t id);
// The first descriptor with both FLAG_MAMA_INIT and FLAG_ACTIVE; null when none.
const CapsuleDescriptor* capsule_find_mama_init(const CapsuleDirectory* dir, const CapsuleDescriptor* descs);
// arena + payload offset, unchecked (validation checks the bounds); null when
// either argument is null.
const uint8_t* capsule_payload(const CapsuleDescriptor* desc, const uint8_t* arena);

// ---- Validation ----------------------------------------------------------
enum CapsuleCheck : int32_t {
  CAPSULE_VALID = 0,
  CAPSULE_BAD_MAGIC = 1,
  CAPSULE_BAD_VERSION = 2,
  CAPSULE_BAD_HASH_ALGORITHM = 3,
  CAPSULE_BOUNDS_ERROR = 4,
  CAPSULE_MODE_INVALID = 5,
  CAPSULE_REVOKED_BUT_ACTIVE = 6,
  CAPSULE_HASH_MISMATCH = 7,
  CAPSULE_NULL_POINTER = 8,
};

// The first failing check, in this order: null descriptor, magic, version,
// hash algorithm, bounds (when an arena and a nonzero size are given), mode
// flags, revoked-but-active; then, with check_hash set, an arena given and a
// non-empty payload: hash algorithm 0 and XXH64 (seed 0) of the payload equal
// to both the stored hash and the capsule id.
int32_t capsule_validate(const CapsuleDescriptor* desc, const uint8_t* arena, uint64_t arena_size,
                         int32_t check_hash);
// XXH64 with seed 0.
uint64_t capsule_validate_hash(const uint8_t* payload, uint64_t length);
// Text of a CapsuleCheck code; "unknown error" above 8.
const char* capsule_check_name(int32_t code);

// ---- Signatures ----------------------------------------------------------
enum CapsuleSigResult : int32_t {
  CAPSULE_SIG_OK = 0,
  MISSING = 1,
  CAPSULE_SIG_INVALID = 2,
  NO_ROOT_KEY = 3,
};

// The signature check of capsule `index` against the capsule root key.
int32_t capsule_sig_check(const CapsuleDescriptor* descs, const CapsuleName* names, const CapsuleSignature* sigs,
                          const uint8_t* arena, int32_t count, int32_t index);
// The root key's state after loading it if it was never looked for: -1 not
// yet looked for, 0 looked for and not found or not usable, 1 loaded.
int32_t capsule_root_key_load(const CapsuleDescriptor* descs, const CapsuleName* names, const uint8_t* arena,
                              int32_t count);
// Text of a CapsuleSigResult code; "unknown" for any other.
const char* capsule_sig_name(int32_t code);

#if defined(DREVALCORE_HOST)
// Host tests only: forget the root key (state -1 again).
void capsule_root_key_reset_for_tests();
#endif
