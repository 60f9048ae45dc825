// MINT-VORN (see mint_vorn.h).
#include "mint_vorn.h"

#include "drevalcore/block/gpt.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "stick_marker.h"
#include "stick_service.h"
#include "vorn.h"

namespace {

// Leads the operator through minting a replacement stick, then enters its public key in the
// genesis marker. Control passes from the session check through the drive, its size and the typed
// answer to the new partition table, the mint, the read-back and the marker. Failure messages
// distinguish a stick left unchanged from one already erased. The work happens in mint_onto_stick;
// mint_vorn_stick wraps it so that the key area is zeroed on each of its outcomes.
constexpr uint32_t ZEROED_BLOCKS = 32;  // groups 0 to 7
// Leaves room beyond "YES", so a longer answer need not be cut down to a matching one.
constexpr uint64_t LINE_MAX = 8;        // at most 7 characters

alignas(8) constinit uint8_t key_area_static[64] = {};
alignas(8) constinit uint8_t zero_block[1024] = {};
alignas(8) constinit uint8_t header_page[HOMEBLOCKS_HEADER_SIZE] = {};

void wipe(void* p, uint64_t n) {
  volatile uint8_t* b = static_cast<volatile uint8_t*>(p);
  for (uint64_t i = 0; i < n; i++) b[i] = 0;
}

int32_t fail_unchanged(const MintVornIo* io) {
  console_println("MINT-VORN: failed -- nothing changed");
  if (io->park) io->park(io->user);
  return -1;
}

int32_t fail_erased(const MintVornIo* io) {
  console_println("MINT-VORN: failed -- the stick was erased; Vorn not minted");
  if (io->park) io->park(io->user);
  return -1;
}

void show_size(uint64_t bytes) {
  char n[24];
  *rt::u64_to_dec(n, bytes >> 20) = 0;
  console_print("MINT-VORN: a stick of ");
  console_print(n);
  console_println(" MiB -- all of it is erased");
}

}  // namespace

uint64_t mint_vorn_identity_sectors(uint64_t bytes) {
  uint64_t sectors = bytes / 512;
  // Keeps 4096 sectors out of the partition without underflow on tiny sticks. 64 MiB is 131072
  // sectors and gives 126976; 1 GiB would give 2093056 and is capped at 1024000.
  uint64_t size = sectors > 4096 ? sectors - 4096 : 0;
  return size > MINT_VORN_MAX_SECTORS ? MINT_VORN_MAX_SECTORS : size;
}

int32_t mint_vorn_confirmed(const char* line) { return line && rt::strcmp(line, "YES") == 0; }

namespace {

int32_t mint_onto_stick(const MintVornIo* io, uint8_t* key) {
  // A missing session_open callback counts as a closed session.
  if (!io->session_open || !io->session_open(io->user)) {
    console_println("MINT-VORN: refused -- no superuser session");
    return -1;
  }
  console_println("MINT-VORN: plug in the stick for the real Vorn");
  BlockDevice* drive = nullptr;
  uint64_t bytes = 0;
  if (!io->wait_drive(io->user, &drive, &bytes) || !drive) {
    console_println("MINT-VORN: stopped -- nothing written");
    return -1;
  }
  if (bytes < MINT_VORN_MIN_BYTES) {
    console_println("MINT-VORN: the stick is under 64 MiB");
    if (io->park) io->park(io->user);
    return -1;
  }
  show_size(bytes);
  console_println("MINT-VORN: type YES to write it");
  char line[LINE_MAX];
  if (!io->read_line(io->user, line, sizeof line) || !mint_vorn_confirmed(line)) {
    console_println("MINT-VORN: stopped -- nothing written");
    if (io->park) io->park(io->user);
    return -1;
  }

  int32_t g = gpt_create(drive, GPT_TYPE_IDENTITY, mint_vorn_identity_sectors(bytes), nullptr);
  if (g == GPT_INVALID) {
    console_println("MINT-VORN: the stick's sectors are not 512 bytes");
    if (io->park) io->park(io->user);
    return -1;
  }
  if (g == GPT_UNREADABLE) return fail_unchanged(io);
  // Any other failure may have left a partly written table, so the stick is reported as erased.
  if (g != GPT_OK) return fail_erased(io);

  GptPartition parts[4];
  uint32_t n = 0;
  BlockDevice identity = {};
  PartitionDevice record = {};
  // The partition is located in the table read back from the stick, so its bounds are the ones
  // actually stored.
  int32_t i = gpt_read(drive, parts, 4, &n) == GPT_OK ? gpt_find_type(parts, n, GPT_TYPE_IDENTITY) : -1;
  if (i < 0 || gpt_part_open(&identity, &record, drive, &parts[i]) != 0) return fail_erased(io);
  for (uint32_t b = 0; b < ZEROED_BLOCKS; b++) {
    if (blkdev_write(&identity, b, zero_block) != BLKDEV_OK) return fail_erased(io);
  }

  uint8_t public_key[32];
  if (vorn_genesis_mint(&identity, key, public_key) != 0) return fail_erased(io);
  int32_t rc = homeblocks_sig_check(&identity, 4, header_page);
  // key holds two 32-byte halves: the minted seed first, then the seed from the identity check.
  // They must match before the marker may change.
  if (vorn_identity_check(&identity, rc, header_page, public_key, key + 32, nullptr) != 1 ||
      rt::memcmp(key, key + 32, 32) != 0) {
    return fail_erased(io);
  }
  // Edits a copy, and stores it only after the write succeeded, so a failed write leaves the
  // marker in memory as it was.
  GenesisSession s = stick_marker_copy();
  if (!s.valid) return fail_erased(io);
  rt::memcpy(s.replacement_key, public_key, 32);
  s.has_replacement = 1;
  if (stick_marker_write(&s) != 0) return fail_erased(io);
  stick_marker_store(&s);
  // Cleared before the recognise callback runs, so the seeds are gone by then.
  wipe(key, 64);
  console_println("Vorn: real Vorn minted onto the second stick");
  if (io->recognise) io->recognise(io->user);
  return 0;
}

}  // namespace

int32_t mint_vorn_stick(const MintVornIo* io, uint8_t* key) {
  if (!io || !key || !io->wait_drive || !io->read_line) return -1;
  int32_t r = mint_onto_stick(io, key);
  wipe(key, 64);
  return r;
}

int32_t mint_vorn() { return mint_vorn_stick(stick_mint_vorn_io(), key_area_static); }
