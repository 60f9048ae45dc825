// libFuzzer harness for what the identity code reads from drives: the input
// becomes a 256 KiB drive (its first part laid from block 0, the rest over the
// drive's last blocks, where a backup GPT lies), read as a home-blocks drive
// (header, certificate groups, identity record, the superuser's identity
// check and the blank test) and as a superuser stick (its GPT, the volume
// partition's header, the size cap, the table and volume growth, a genesis
// marker page). Invariants: a certificate that loads names the drive's UUID
// under the given root key, a record that passes the identity check derives
// its key from its seed, and a grown volume reads back as a usable header.
// `make fuzz` builds it as build/fuzz/identity_fuzz; run it longer by hand, e.g.
//   build/fuzz/identity_fuzz -max_len=70000 -max_total_time=60 CORPUS_DIR
//
// Input: byte 0 holds flags (bit 0: the root key is the record's own key,
// else the key of seed 0x42; bit 1: stamp the home-blocks magic, version and
// CRC; bit 2: stamp the identity record's magic, version and CRC; bit 3:
// stamp the GPT header's signature, sizes and CRCs), byte 1 the certificate
// count put in the header copy; the rest is the drive content as above.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "image_drive.h"
#include "drevalcore/block/gpt.h"
#include "drevalcore/block/homeblocks.h"
#include "drevalcore/crypto/ed25519.h"
#include "drevalcore/log/log.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/vm/identity/identity_cert.h"
#include "drevalcore/vm/identity/identity_mint.h"
#include "drevalcore/vm/identity/stick_growth.h"
#include "drevalcore/vm/identity/stick_marker.h"
#include "drevalcore/vm/identity/vorn.h"
#include "drevalcore/vm/identity/wirebind.h"
#include "forth/vm.h"

namespace {

constexpr uint32_t BLOCKS = 256;
constexpr uint64_t BYTES = uint64_t{BLOCKS} * 1024;
uint8_t image[BYTES];
uint8_t header[HOMEBLOCKS_HEADER_SIZE];

void check(bool condition) {
  if (!condition) abort();
}

constexpr const BlockDeviceOps& DRIVE_OPS = fuzzdrive::ImageDrive<image, BLOCKS>::OPS;

bool open_disk(BlockDevice* dev) {
  BlockDeviceConfig cfg = {1024, BLOCKS, nullptr};
  return blkdev_open(dev, &DRIVE_OPS, &cfg) == 0;
}

VM* root_holder() {
  static VM* vm = new VM{};
  return vm;
}

const uint8_t* fixed_key() {
  static uint8_t key[32];
  static bool made = [] {
    uint8_t seed[32];
    memset(seed, 0x42, sizeof seed);
    ed25519_public_key(seed, key);
    return true;
  }();
  (void)made;
  return key;
}

void stamp(uint8_t flags) {
  if (flags & 2) {
    uint8_t* h = image + 4096;
    memcpy(h, "TOHB", 4);
    h[4] = 0;
    mint_put_u64(h + 56, crc64(h, 56));
  }
  if (flags & 4) {
    uint8_t* r = image + 3 * 4096;
    mint_put_u32(r, IDENTITY_MAGIC);
    mint_put_u32(r + 4, IDENTITY_VERSION);
    mint_put_u64(r + 256, crc64(r, 256));
  }
  if (flags & 8) {
    uint8_t* g = image + 512;
    memcpy(g, "EFI PART", 8);
    mint_put_u32(g + 12, 92);
    mint_put_u64(g + 72, 2);
    mint_put_u32(g + 80, 128);
    mint_put_u32(g + 84, 128);
    mint_put_u32(g + 88, gpt_crc32(image + 1024, 128 * 128));
    mint_put_u32(g + 16, 0);
    mint_put_u32(g + 16, gpt_crc32(g, 92));
  }
}

void as_identity_drive(BlockDevice* dev, uint8_t root_choice, uint8_t count_bound) {
  int32_t rc = homeblocks_sig_check(dev, 4, header);
  VM* vm = root_holder();
  uint8_t key[32];
  memcpy(key, fixed_key(), 32);
  if ((root_choice & 1) && rc == HOMEBLOCKS_OK) memcpy(key, image + 3 * 4096 + 40, 32);
  vm_root_pubkey_set(vm, key);

  // The header as read, and again with its certificate count bounded by
  // the input, so that large and zero counts both reach the reader.
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) mint_put_u32(header + HB_CERT_COUNT, count_bound);
    IdentityCert cert;
    if (wirebind_verify_cert(dev, header, vm, &cert) == 0) {
      check(cert.installed == 1);
      check(identity_cert_has_rights(&cert, 0));
    }
  }
  uint8_t out_seed[32], out_key[32];
  if (vorn_identity_check(dev, rc, header, key, out_seed, out_key) == 1) {
    uint8_t derived[32];
    ed25519_public_key(out_seed, derived);
    check(memcmp(derived, key, 32) == 0 && memcmp(out_key, key, 32) == 0);
  }
  uint8_t page[MINT_GROUP_BYTES];
  uint32_t group = mint_get_u32(header + HB_IDENTITY_GROUP);
  if (mint_read_group(dev, group, page) == 0 && identity_record_check(page) == 0) identity_record_holds_seed(page);
  vorn_drive_blank(dev);
}

void as_stick(BlockDevice* dev) {
  GptPartition parts[STICK_GPT_CAPACITY];
  uint32_t count = 0;
  if (gpt_read(dev, parts, STICK_GPT_CAPACITY, &count) != GPT_OK) return;
  int32_t v = gpt_find_type(parts, count, GPT_TYPE_VOLUME);
  if (v < 0) return;
  BlockDevice volume{};
  PartitionDevice record{};
  if (gpt_part_open(&volume, &record, dev, &parts[v]) != 0) return;
  stick_size_cap(&volume, STICK_SECTOR_CAP);
  if (stick_volume_grow(&volume) == 1) check(stick_volume_header_read(&volume) == 0);
  blkdev_close(&volume);
  stick_grow_gpt(dev, parts, &count);
  GenesisSession s;
  if (stick_marker_parse(image + BYTES - 4096, &s) == 0) check(s.valid == 1 && s.has_replacement <= 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    klog_set_level(-1);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  uint8_t root_choice = data[0];
  uint8_t count_bound = data[1];
  data += 2;
  size -= 2;
  fuzzdrive::fill_ends(image, BYTES, data, size);
  stamp(root_choice);

  BlockDevice dev{};
  if (!open_disk(&dev)) return 0;
  as_identity_drive(&dev, root_choice, count_bound);
  as_stick(&dev);
  blkdev_close(&dev);
  return 0;
}
