// The superuser's identity and session (see vorn.h).
#include "vorn.h"

#include "drevalcore/block/blk_types.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/block/blockdev.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/console/console.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "identity_cert.h"
#include "identity_mint.h"

namespace {

// Decides whether an attached drive carries the superuser's identity, mints that identity onto a
// blank drive when the fence holds no valid marker, and opens or closes the matching session.
// vorn_on_attach drives the flow: the probe reads the marker and judges the drive, and its result
// picks mint, install or nothing. The static page buffers are shared between calls, so a later
// read overwrites what an earlier one left. The session record remembers the drive that opened it,
// and vorn_session_end acts only for that drive.
constexpr uint32_t MARKER_VERSION = 1;
constexpr uint32_t MARKER_KEY = 8;
// The key fills bytes 8..39, so the CRC sits at 40 and covers exactly the 40 bytes before it.
constexpr uint32_t MARKER_CRC = 40;
constexpr uint32_t BLANK_FIRST_BLOCK = 4;   // the mint writes groups 1..4: blocks 4..19
constexpr uint32_t BLANK_LAST_BLOCK = 19;

struct Session {
  int32_t active;
  BlockDevice* drive;
};
constinit Session session = {};

alignas(8) constinit uint8_t marker_page[GENESIS_PAGE] = {};
alignas(8) constinit uint8_t group_page[MINT_GROUP_BYTES] = {};
alignas(8) constinit uint8_t block_buf[1024] = {};

// The volatile writes keep the compiler from dropping the clearing of a buffer that is not read
// afterwards, as with the seed at the end of vorn_on_attach.
void wipe(void* p, uint64_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (uint64_t i = 0; i < n; i++) b[i] = 0;
}

bool all_zero(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

}  // namespace

void vorn_marker_build(uint8_t* page, const uint8_t* key) {
  rt::memset(page, 0, GENESIS_PAGE);
  mint_put_u32(page, GENESIS_MAGIC);
  mint_put_u32(page + 4, MARKER_VERSION);
  rt::memcpy(page + MARKER_KEY, key, 32);
  // Comes last because it sums the magic, version and key already in place; the zero padding after
  // it is not covered.
  mint_put_u64(page + MARKER_CRC, crc64(page, MARKER_CRC));
}

int32_t vorn_marker_read(uint8_t* page) {
  if (!page || blk_fence_read(0, page) != 0) return -1;
  if (mint_get_u32(page) != GENESIS_MAGIC || mint_get_u32(page + 4) != MARKER_VERSION) return -1;
  if (crc64(page, MARKER_CRC) != mint_get_u64(page + MARKER_CRC)) return -1;
  return 0;
}

int32_t vorn_marker_pubkey(uint8_t* out) {
  if (!out || vorn_marker_read(marker_page) != 0) return -1;
  rt::memcpy(out, marker_page + MARKER_KEY, 32);
  return 0;
}

int32_t vorn_identity_check(BlockDevice* drive, int32_t header_result, const uint8_t* header, const uint8_t* expected,
                            uint8_t* out_seed, uint8_t* out_public_key) {
  if (!drive || !expected || !header || header_result != HOMEBLOCKS_OK) return 0;
  uint32_t group = mint_get_u32(header + HB_IDENTITY_GROUP);
  if (group == 0 || mint_get_u32(header + HB_IDENTITY_COUNT) == 0) return 0;
  int32_t ok = 0;
  if (mint_read_group(drive, group, group_page) == 0 && identity_record_check(group_page) == 0) {
    const uint8_t* key = group_page + offsetof(IdentityRecord, public_key);
    // Possession: the stored seed must derive the expected key, so a record
    // copied from public data alone is not Vorn's.
    ok = rt::memcmp(key, expected, 32) == 0 && identity_record_holds_seed(group_page);
    if (ok) {
      if (out_seed) rt::memcpy(out_seed, group_page + offsetof(IdentityRecord, seed), 32);
      if (out_public_key) rt::memcpy(out_public_key, key, 32);
    }
  }
  // Runs on failure too, since a rejected record may still hold a seed; key points into this page,
  // so the copies above must come first.
  wipe(group_page, sizeof group_page);
  return ok;
}

int32_t vorn_drive_blank(BlockDevice* drive) {
  if (!drive) return 0;
  if (blkdev_read(drive, 0, block_buf) != BLKDEV_OK) return 0;
  // A block is 1024 bytes, so one read covers both the MBR signature at byte 510 and a GPT header
  // in the second 512-byte sector.
  bool mbr = block_buf[510] == 0x55 && block_buf[511] == 0xAA;
  bool gpt = rt::memcmp(block_buf + 512, "EFI PART", 8) == 0;
  bool volume = mint_get_u32(block_buf) == VOLUME_MAGIC;
  if (mbr || gpt || volume) return 0;
  for (uint32_t b = BLANK_FIRST_BLOCK; b <= BLANK_LAST_BLOCK; b++) {
    if (blkdev_read(drive, b, block_buf) != BLKDEV_OK || !all_zero(block_buf, sizeof block_buf)) return 0;
  }
  return 1;
}

int32_t vorn_identity_probe(BlockDevice* drive, int32_t header_result, const uint8_t* header, uint8_t* out_seed,
                            uint8_t* out_public_key) {
  if (!drive) return 0;
  uint8_t key[32];
  if (vorn_marker_pubkey(key) != 0) {
    // Only a drive whose header magic is absent can be minted: any other header result gives 0
    // even without a marker. Once a marker is valid this branch is not reached, so a second blank
    // drive is left alone.
    return header_result == HOMEBLOCKS_BAD_MAGIC && vorn_drive_blank(drive) ? 2 : 0;
  }
  return vorn_identity_check(drive, header_result, header, key, out_seed, out_public_key);
}

int32_t vorn_genesis_mint(BlockDevice* drive, uint8_t* out_seed, uint8_t* out_public_key) {
  return identity_mint(drive, nullptr, "Vorn", "vorn", nullptr, nullptr, out_public_key, out_seed, 0, 1) == MINT_OK
             ? 0
             : -1;
}

void vorn_install_keys(VM* vm, BlockDevice* drive, const uint8_t* seed, const uint8_t* public_key) {
  if (!vm || !seed || !public_key) return;
  vm_install_identity_keys(vm, seed, public_key);
  vm_root_pubkey_set(vm, public_key);
  vm_interpret(vm, "ACL-VORN-BOOT");
  session.active = 1;
  session.drive = drive;
}

void vorn_on_attach(BlockDevice* drive, int32_t header_result, const uint8_t* header, VM* hera) {
  // While a session is open, another drive is neither probed nor minted.
  if (!drive || !hera || hera->superuser_session) return;
  uint8_t seed[32], key[32];
  int32_t probe = vorn_identity_probe(drive, header_result, header, seed, key);
  if (probe == 2) {
    // The mint precedes the marker, so a failed mint leaves no new marker behind and a later blank
    // drive can still be tried.
    if (vorn_genesis_mint(drive, seed, key) != 0) {
      wipe(seed, sizeof seed);
      console_println("Vorn: genesis mint failed");
      return;
    }
    vorn_marker_build(marker_page, key);
    // A failed marker write is reported but does not stop the key install below.
    if (blk_fence_write(0, marker_page) == 0) {
      console_println("Vorn: genesis minted onto attached thumbdrive");
    } else {
      console_println("Vorn: genesis minted but fence marker write FAILED (not persistent)");
    }
  } else if (probe == 1) {
    console_println("Vorn: identity confirmed from attached thumbdrive");
  } else {
    return;
  }
  vorn_install_keys(hera, drive, seed, key);
  wipe(seed, sizeof seed);
}

void vorn_session_end(VM* vm, BlockDevice* drive) {
  // Removing some other drive leaves the session untouched.
  if (!session.active || !drive || session.drive != drive) return;
  if (vm) {
    vm->superuser_session = 0;
    // Nothing signs once the stick is gone: the seed leaves memory with it.
    wipe(vm->identity_seed, sizeof vm->identity_seed);
    vm->identity_keys_installed = 0;
  }
  session = Session{};
  console_println("Vorn: session ended -- reattach to re-authenticate");
}

BlockDevice* vorn_session_drive() { return session.active ? session.drive : nullptr; }

void vorn_root_key_load(VM* vm) {
  if (!vm || vm->root_key_loaded) return;
  uint8_t key[32];
  if (vorn_marker_pubkey(key) == 0) vm_root_pubkey_set(vm, key);
}

#if defined(DREVALCORE_HOST)
void vorn_reset_for_tests() { session = Session{}; }
#endif
