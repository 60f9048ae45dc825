// Identity drives and the mint. A user's identity lives on a drive of 1 KiB
// blocks read and written in groups of four blocks (group g = blocks
// 4g..4g+3, one 4 KiB page): group 1 the home-blocks header, 2 the DER
// certificate of the user's key signed by the minting VM, 3 the identity
// record (the key pair and the user's names), 4 the personality text that the
// user's VM runs at birth.
//
// Usage: identity_mint(drive, signer, names..., restrict, force) writes the
// four groups onto an open drive and reads them back; identity_mint_scratch
// does the same on a 20 KiB RAM disk and hands out only the UUID and the
// certificate group. identity_record_read checks a record read from a drive.
//
// Rules that hold:
// - The header is written last, so a mint that broke off never reads as a
//   home-blocks drive.
// - Texts are refused (6) unless they fit their field and hold no control
//   character, DEL or double quote; a username also holds no byte above 126.
//   These texts are later formatted into Forth lines and console tags.
// - The scratch area is zeroed before and after every scratch mint, so the
//   scratch identity's seed does not stay in memory.
#pragma once

#include "drevalcore/block/blockdev.h"
#include "drevalcore/rt/types.h"

struct VM;

constexpr uint32_t MINT_GROUP_BYTES = 4096;
constexpr uint32_t MINT_BLOCKS_PER_GROUP = 4;
constexpr uint32_t MINT_CERT_GROUP = 2;
constexpr uint32_t MINT_IDENTITY_GROUP = 3;
constexpr uint32_t MINT_PERSONALITY_GROUP = 4;

// Home-blocks header fields (group 1) past the magic and version.
constexpr uint32_t HB_UUID = 8;
constexpr uint32_t HB_CERT_GROUP = 40;
constexpr uint32_t HB_CERT_COUNT = 44;
constexpr uint32_t HB_IDENTITY_GROUP = 48;
constexpr uint32_t HB_IDENTITY_COUNT = 52;

constexpr uint32_t IDENTITY_MAGIC = 0x53444955;  // "UIDS"
constexpr uint32_t IDENTITY_VERSION = 2;
constexpr uint32_t IDENTITY_CRC_SPAN = 256;

// The identity record, group 3 (little-endian, the rest of the page zero).
struct IdentityRecord {
  uint32_t magic;          // 0   IDENTITY_MAGIC
  uint32_t version;        // 4   IDENTITY_VERSION
  uint8_t seed[32];        // 8   the Ed25519 private seed
  uint8_t public_key[32];  // 40  its public key
  char full_name[64];      // 72  1..63 bytes, zero-padded
  char username[32];       // 136 1..31 bytes
  char email[64];          // 168 0..63 bytes
  char phone[24];          // 232 0..23 bytes
  uint64_t crc;            // 256 crc64 of bytes 0..255
};
static_assert(sizeof(IdentityRecord) == 264, "the identity record uses 264 bytes");
static_assert(offsetof(IdentityRecord, public_key) == 40 && offsetof(IdentityRecord, full_name) == 72);
static_assert(offsetof(IdentityRecord, username) == 136 && offsetof(IdentityRecord, email) == 168);
static_assert(offsetof(IdentityRecord, phone) == 232 && offsetof(IdentityRecord, crc) == 256);

enum MintResult : int32_t {
  MINT_OK = 0,
  MINT_ALREADY = 1,       // a valid home-blocks header and no force
  MINT_NO_SIGNER_KEY = 2, // the signer VM has no installed key material
  MINT_NO_ENTROPY = 3,
  MINT_CERT_FAILED = 4,
  MINT_WRITE_FAILED = 5,  // also: drive, full name or username missing
  MINT_BAD_FIELD = 6,
  MINT_VERIFY_FAILED = 7,
};

// The two personality texts, exactly these bytes, no terminator counted.
extern const char MINT_PERSONALITY_RESTRICTED[];
extern const char MINT_PERSONALITY_DEFAULT[];
constexpr uint32_t MINT_PERSONALITY_RESTRICTED_LEN = 138;
constexpr uint32_t MINT_PERSONALITY_DEFAULT_LEN = 84;

// 1 when the text may stand in a field of that buffer size (the terminating
// NUL included): shorter than size, no control character, DEL or double
// quote; with ascii_only also no byte above 126. An empty text is allowed.
int32_t mint_text_ok(const char* text, uint64_t size, int32_t ascii_only);

int32_t identity_mint(BlockDevice* drive, VM* signer, const char* full_name, const char* username,
                      const char* email, const char* phone, uint8_t* out_public_key, uint8_t* out_seed,
                      int32_t restrict_flag, int32_t force);
int32_t identity_mint_verify(BlockDevice* drive, uint32_t identity_group, const uint8_t* written);
int32_t identity_mint_scratch(VM* signer, const char* full_name, const char* username, const char* email,
                              const char* phone, int32_t restrict_flag, uint8_t* out_uuid, uint8_t* out_cert_group);

int32_t mint_write_group(BlockDevice* drive, uint32_t g, const uint8_t* page);
int32_t mint_read_group(BlockDevice* drive, uint32_t g, uint8_t* page);

// The checks every reader of a stored record makes: magic "UIDS", version 2
// and the CRC of bytes 0..255. 0 valid, 1 wrong magic or version, 2 CRC.
int32_t identity_record_check(const uint8_t* page);
// 1 when the record's seed derives the public key it stores: proof that
// whoever made it held the private key of that public key.
int32_t identity_record_holds_seed(const uint8_t* page);

// Little-endian field access of records read from drives.
uint32_t mint_get_u32(const uint8_t* p);
uint64_t mint_get_u64(const uint8_t* p);
void mint_put_u32(uint8_t* p, uint32_t v);
void mint_put_u64(uint8_t* p, uint64_t v);

#if defined(DREVALCORE_HOST)
// Host tests only: the scratch mint's 20 KiB area.
const uint8_t* identity_mint_scratch_area_for_tests(uint64_t* size);
#endif
