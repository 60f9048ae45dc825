// The identity drive mint (see identity_mint.h).
#include "identity_mint.h"

#include "drevalcore/block/homeblocks.h"
#include "drevalcore/block/ramdisk.h"
#include "drevalcore/crypto/ed25519.h"
#include "drevalcore/crypto/x509.h"
#include "drevalcore/log/log.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/virtio/rng.h"
#include "forth/vm.h"

// Mints an identity drive: a fresh seed and UUID, then the certificate, the identity record, the
// personality text and the header that points at them, followed by a read-back. Once the keys
// exist, each stage runs only while the result is still MINT_OK, so the first failure skips the
// rest and falls through to the wiping. The page buffers are static and shared, so one mint must
// end before the next begins. The scratch mint sends the same path to a RAM disk and reads its
// results back from there.
const char MINT_PERSONALITY_RESTRICTED[] =
    "Block 4998\n"
    "S\" acl-std79.4th\" EXEC\n"
    "ACL-LOCKDOWN-STD79\n"
    ": WELCOME ( -- ) .\" Minted identity -- FORTH-79/83 standard words only\" CR ;\n"
    "WELCOME\n";
const char MINT_PERSONALITY_DEFAULT[] =
    "Block 4999\n"
    ": WELCOME ( -- ) .\" Minted identity -- default personality\" CR ;\n"
    "WELCOME\n";
static_assert(sizeof MINT_PERSONALITY_RESTRICTED - 1 == MINT_PERSONALITY_RESTRICTED_LEN);
static_assert(sizeof MINT_PERSONALITY_DEFAULT - 1 == MINT_PERSONALITY_DEFAULT_LEN);

namespace {

// Group 1 starts at block 1 * 4 = 4.
constexpr uint32_t HOMEBLOCKS_FIRST_BLOCK = 4;
constexpr uint64_t CERT_BUFFER = 512;
// Groups 0 to 4 of four blocks each make 20 blocks, just enough for the personality text in group
// 4.
constexpr uint32_t SCRATCH_BLOCKS = 20;
constexpr uint32_t SCRATCH_BLOCK_SIZE = 1024;

alignas(8) constinit uint8_t page[MINT_GROUP_BYTES] = {};
// Holds the private seed during the whole mint, since the read-back is compared against it;
// verify_page receives a second copy from the drive.
alignas(8) constinit uint8_t record_page[MINT_GROUP_BYTES] = {};
alignas(8) constinit uint8_t verify_page[MINT_GROUP_BYTES] = {};

// The scratch RAM disk: its blocks and its driver record, cleared around use.
alignas(8) constinit uint8_t scratch_area[SCRATCH_BLOCKS * SCRATCH_BLOCK_SIZE] = {};
alignas(8) constinit uint8_t scratch_state[64] = {};

// The volatile pointer keeps the compiler from dropping these stores when the buffer is not read
// again.
void wipe(void* p, uint64_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (uint64_t i = 0; i < n; i++) b[i] = 0;
}

void put_text(char* field, const char* text) {
  // No terminator is copied. The field ends in NUL only because the record page was zeroed first
  // and mint_text_ok has already bounded the length; a null text leaves the field empty.
  if (text) rt::memcpy(field, text, rt::strlen(text));
}

}  // namespace

uint32_t mint_get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t mint_get_u64(const uint8_t* p) {
  return static_cast<uint64_t>(mint_get_u32(p)) | static_cast<uint64_t>(mint_get_u32(p + 4)) << 32;
}

void mint_put_u32(uint8_t* p, uint32_t v) {
  for (int32_t i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void mint_put_u64(uint8_t* p, uint64_t v) {
  for (int32_t i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

int32_t mint_text_ok(const char* text, uint64_t size, int32_t ascii_only) {
  if (!text) return 1;
  uint64_t n = 0;
  for (; text[n]; n++) {
    // Keeps room for the NUL: with size 32, a character at n = 31 is refused, so at most 31
    // characters pass and the scan stays inside the field size.
    if (n + 1 >= size) return 0;
    // Unsigned, so bytes from 0x80 up do not compare as below 0x20; UTF-8 text passes unless
    // ascii_only is set.
    uint8_t c = static_cast<uint8_t>(text[n]);
    if (c < 0x20 || c == 0x7F || c == '"') return 0;
    if (ascii_only && c > 0x7E) return 0;
  }
  return 1;
}

int32_t mint_write_group(BlockDevice* drive, uint32_t g, const uint8_t* data) {
  if (!drive || !data) return -1;
  for (uint32_t i = 0; i < MINT_BLOCKS_PER_GROUP; i++) {
    // Computed in 64 bits so that a large group cannot wrap: group 0x40000000 gives block
    // 0x100000000, which is refused instead of becoming block 0.
    uint64_t block = static_cast<uint64_t>(g) * MINT_BLOCKS_PER_GROUP + i;
    if (block > 0xFFFFFFFFull) return -1;
    if (blkdev_write(drive, static_cast<uint32_t>(block), data + i * 1024) != BLKDEV_OK) return -1;
  }
  return 0;
}

int32_t mint_read_group(BlockDevice* drive, uint32_t g, uint8_t* data) {
  if (!drive || !data) return -1;
  for (uint32_t i = 0; i < MINT_BLOCKS_PER_GROUP; i++) {
    uint64_t block = static_cast<uint64_t>(g) * MINT_BLOCKS_PER_GROUP + i;
    if (block > 0xFFFFFFFFull) return -1;
    if (blkdev_read(drive, static_cast<uint32_t>(block), data + i * 1024) != BLKDEV_OK) return -1;
  }
  return 0;
}

int32_t identity_record_check(const uint8_t* p) {
  if (mint_get_u32(p) != IDENTITY_MAGIC || mint_get_u32(p + 4) != IDENTITY_VERSION) return 1;
  if (crc64(p, IDENTITY_CRC_SPAN) != mint_get_u64(p + IDENTITY_CRC_SPAN)) return 2;
  return 0;
}

int32_t identity_record_holds_seed(const uint8_t* p) {
  uint8_t derived[32];
  ed25519_public_key(p + offsetof(IdentityRecord, seed), derived);
  // Compares against the stored key, so a record with a valid CRC but a seed from another key pair
  // yields 0.
  int32_t same = rt::memcmp(derived, p + offsetof(IdentityRecord, public_key), 32) == 0;
  wipe(derived, sizeof derived);
  return same;
}

int32_t identity_mint(BlockDevice* drive, VM* signer, const char* full_name, const char* username,
                      const char* email, const char* phone, uint8_t* out_public_key, uint8_t* out_seed,
                      int32_t restrict_flag, int32_t force) {
  if (!drive || !full_name || !username) return MINT_WRITE_FAILED;
  // Full name and username must be non-empty; email and phone may be null, which mint_text_ok
  // accepts.
  if (!full_name[0] || !username[0] || !mint_text_ok(full_name, 64, 0) || !mint_text_ok(username, 32, 1) ||
      !mint_text_ok(email, 64, 0) || !mint_text_ok(phone, 24, 0)) {
    return MINT_BAD_FIELD;
  }
  if (!force && homeblocks_sig_check(drive, HOMEBLOCKS_FIRST_BLOCK, nullptr) == HOMEBLOCKS_OK) return MINT_ALREADY;
  // A signer signs only with keys of an open superuser session.
  if (signer && (!signer->identity_keys_installed || !signer->superuser_session)) return MINT_NO_SIGNER_KEY;

  // The seed is generated straight into the page that will be written, so every exit from here on
  // has to wipe that page.
  auto* rec = reinterpret_cast<IdentityRecord*>(record_page);
  rt::memset(record_page, 0, sizeof record_page);
  if (!rng_available() || rng_get_bytes(rec->seed, sizeof rec->seed) != RNG_OK) {
    wipe(record_page, sizeof record_page);
    return MINT_NO_ENTROPY;
  }
  ed25519_public_key(rec->seed, rec->public_key);
  // Both keys are handed out before anything reaches the drive, so a caller may hold them even
  // when the mint then fails; only the result tells.
  if (out_public_key) rt::memcpy(out_public_key, rec->public_key, 32);
  if (out_seed) rt::memcpy(out_seed, rec->seed, 32);
  // The same UUID becomes the certificate's serial and the header's UUID field. identity_cert_load
  // later accepts the certificate only if the two agree.
  uint8_t uuid[16];
  if (rng_get_bytes(uuid, sizeof uuid) != RNG_OK) {
    wipe(record_page, sizeof record_page);
    return MINT_NO_ENTROPY;
  }

  int32_t result = MINT_OK;
  // Both stay 0 without a signer, and the header then records no certificate.
  uint32_t cert_group = 0, cert_count = 0;
  if (signer) {
    uint8_t cert[CERT_BUFFER];
    // The signer's seed signs the new public key. A length of 0 means failure, and the upper bound
    // keeps the copy below inside the page.
    uint64_t n = x509_build_cert(cert, sizeof cert, rec->public_key, uuid, signer->identity_seed);
    if (n == 0 || n > MINT_GROUP_BYTES) {
      result = MINT_CERT_FAILED;
    } else {
      rt::memset(page, 0, sizeof page);
      rt::memcpy(page, cert, n);
      if (mint_write_group(drive, MINT_CERT_GROUP, page) != 0) result = MINT_WRITE_FAILED;
      cert_group = MINT_CERT_GROUP;
      cert_count = 1;
    }
  }
  if (result == MINT_OK) {
    rec->magic = IDENTITY_MAGIC;
    rec->version = IDENTITY_VERSION;
    put_text(rec->full_name, full_name);
    put_text(rec->username, username);
    put_text(rec->email, email);
    put_text(rec->phone, phone);
    // Taken after all fields are set. The span is bytes 0 to 255 and the CRC itself sits at 256,
    // so it does not cover itself.
    rec->crc = crc64(record_page, IDENTITY_CRC_SPAN);
    if (mint_write_group(drive, MINT_IDENTITY_GROUP, record_page) != 0) result = MINT_WRITE_FAILED;
  }
  if (result == MINT_OK) {
    rt::memset(page, 0, sizeof page);
    // Only the value 1 selects the restricted text; any other value gives the default one.
    if (restrict_flag == 1) {
      rt::memcpy(page, MINT_PERSONALITY_RESTRICTED, MINT_PERSONALITY_RESTRICTED_LEN);
    } else {
      rt::memcpy(page, MINT_PERSONALITY_DEFAULT, MINT_PERSONALITY_DEFAULT_LEN);
    }
    if (mint_write_group(drive, MINT_PERSONALITY_GROUP, page) != 0) result = MINT_WRITE_FAILED;
  }
  if (result == MINT_OK) {
    rt::memset(page, 0, sizeof page);
    mint_put_u32(page, HOMEBLOCKS_MAGIC);
    rt::memcpy(page + HB_UUID, uuid, sizeof uuid);
    mint_put_u64(page + 32, 5);
    mint_put_u32(page + HB_CERT_GROUP, cert_group);
    mint_put_u32(page + HB_CERT_COUNT, cert_count);
    mint_put_u32(page + HB_IDENTITY_GROUP, MINT_IDENTITY_GROUP);
    mint_put_u32(page + HB_IDENTITY_COUNT, 2);
    mint_put_u64(page + HOMEBLOCKS_CRC_OFFSET, crc64(page, HOMEBLOCKS_CRC_SPAN));
    // Block 4 holds the magic and the CRC: written last, so a header whose
    // write broke off never checks as valid.
    for (uint32_t i = MINT_BLOCKS_PER_GROUP; i-- > 0 && result == MINT_OK;) {
      // i runs 3, 2, 1, 0, so blocks 7, 6 and 5 go out before block 4.
      if (blkdev_write(drive, MINT_BLOCKS_PER_GROUP + i, page + i * 1024) != BLKDEV_OK) result = MINT_WRITE_FAILED;
    }
  }
  if (result == MINT_OK) {
    blkdev_flush(drive);
    if (identity_mint_verify(drive, MINT_IDENTITY_GROUP, record_page) != 0) result = MINT_VERIFY_FAILED;
  }
  // Reached on success and failure alike, and only after the verify step, which still needs the
  // written record.
  wipe(record_page, sizeof record_page);
  wipe(verify_page, sizeof verify_page);
  return result;
}

// Checks header and record from the drive itself, not from memory. It leaves the record, seed
// included, in verify_page, which identity_mint wipes afterwards.
int32_t identity_mint_verify(BlockDevice* drive, uint32_t identity_group, const uint8_t* written) {
  int32_t rc = homeblocks_sig_check(drive, HOMEBLOCKS_FIRST_BLOCK, nullptr);
  if (rc != HOMEBLOCKS_OK) {
    log_message(LOG_ERROR, "MINT verify: homeblocks_sig_check() did not read back OK (rc=%d)", rc);
    return -1;
  }
  if (!written || mint_read_group(drive, identity_group, verify_page) != 0) {
    log_message(LOG_ERROR, "MINT verify: identity record read-back failed");
    return -1;
  }
  if (mint_get_u32(verify_page) != mint_get_u32(written) || mint_get_u32(verify_page + 4) != mint_get_u32(written + 4)) {
    log_message(LOG_ERROR, "MINT verify: identity record magic/version mismatch on read-back");
    return -1;
  }
  if (crc64(verify_page, IDENTITY_CRC_SPAN) != mint_get_u64(verify_page + IDENTITY_CRC_SPAN)) {
    log_message(LOG_ERROR, "MINT verify: identity record CRC mismatch on read-back");
    return -1;
  }
  // Covers the whole 4096-byte page, so the zero tail behind the 264-byte record counts too. The
  // narrower tests above give the log a more exact cause.
  if (rt::memcmp(verify_page, written, MINT_GROUP_BYTES) != 0) {
    log_message(LOG_ERROR, "MINT verify: identity record content differs from what was written");
    return -1;
  }
  log_message(LOG_INFO, "MINT verify: identity reads back correctly");
  return 0;
}

// Runs a full mint on memory that is cleared again, so the caller keeps a UUID and a certificate
// but no private key. out_cert_group must have room for a full 4096-byte group.
int32_t identity_mint_scratch(VM* signer, const char* full_name, const char* username, const char* email,
                              const char* phone, int32_t restrict_flag, uint8_t* out_uuid, uint8_t* out_cert_group) {
  if (!out_uuid || !out_cert_group) return MINT_WRITE_FAILED;
  wipe(scratch_area, sizeof scratch_area);
  wipe(scratch_state, sizeof scratch_state);
  static_assert(sizeof(RamDisk) <= sizeof scratch_state, "the RAM disk record fits its 64 bytes");
  RamDisk* rd = nullptr;
  BlockDevice dev = {};
  BlockDeviceConfig cfg = {SCRATCH_BLOCK_SIZE, SCRATCH_BLOCKS, nullptr};
  if (ramdisk_init(scratch_state, sizeof scratch_state, scratch_area, SCRATCH_BLOCKS, SCRATCH_BLOCK_SIZE, 0, &rd) != 0) {
    return MINT_WRITE_FAILED;
  }
  cfg.priv = rd;
  if (blkdev_open(&dev, ramdisk_ops(), &cfg) != BLKDEV_OK) {
    wipe(scratch_state, sizeof scratch_state);
    return MINT_WRITE_FAILED;
  }
  // Force is 1 because the area was just zeroed and holds no identity to protect. The null outputs
  // keep the key pair from being handed out.
  int32_t rc = identity_mint(&dev, signer, full_name, username, email, phone, nullptr, nullptr, restrict_flag, 1);
  if (rc == MINT_OK) {
    if (mint_read_group(&dev, 1, page) != 0) {
      rc = MINT_VERIFY_FAILED;
    } else {
      // identity_mint does not return the UUID, so it is taken from the header group on the RAM
      // disk.
      rt::memcpy(out_uuid, page + HB_UUID, 16);
      if (mint_read_group(&dev, MINT_CERT_GROUP, out_cert_group) != 0) rc = MINT_VERIFY_FAILED;
    }
  }
  // Closed before the driver record is cleared, since closing may still use that record.
  blkdev_close(&dev);
  wipe(scratch_area, sizeof scratch_area);
  wipe(scratch_state, sizeof scratch_state);
  wipe(page, sizeof page);
  return rc;
}

#if defined(DREVALCORE_HOST)
// Host tests only: the scratch area, to show that it is left zero.
const uint8_t* identity_mint_scratch_area_for_tests(uint64_t* size) {
  *size = sizeof scratch_area;
  return scratch_area;
}
#endif
