// The version-2 genesis marker (see stick_marker.h).
#include "stick_marker.h"

#include "drevalcore/block/blk_volume.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/rt/rt.h"
#include "identity_mint.h"
#include "vorn.h"

namespace {

// Converts a GenesisSession to a marker page and back, and keeps one session in memory. Reads and
// writes share one static page, so each overwrites what the other left there. Neither of them
// touches the in-memory copy; a caller that wants it to match the disk must call
// stick_marker_store itself.
constexpr uint32_t V1_CRC = 40;
constexpr uint32_t V2_REPLACEMENT = 40;
constexpr uint32_t V2_HAS_REPLACEMENT = 72;
constexpr uint32_t V2_CRC = 80;

alignas(8) constinit uint8_t page[GENESIS_PAGE] = {};
constinit GenesisSession kept = {};

}  // namespace

int32_t stick_marker_parse(const uint8_t* p, GenesisSession* out) {
  if (!p || !out) return -1;
  *out = GenesisSession{};
  if (mint_get_u32(p) != GENESIS_MAGIC) return -1;
  // Bytes 40 to 47 are the checksum in version 1 but the start of the replacement key in version
  // 2, so the version has to choose the layout before anything is checked.
  uint32_t version = mint_get_u32(p + 4);
  if (version == 1) {
    if (crc64(p, V1_CRC) != mint_get_u64(p + V1_CRC)) return -1;
  } else if (version == 2) {
    if (crc64(p, V2_CRC) != mint_get_u64(p + V2_CRC)) return -1;
    uint32_t has = mint_get_u32(p + V2_HAS_REPLACEMENT);
    if (has > 1) return -1;
    out->has_replacement = has;
    if (has) rt::memcpy(out->replacement_key, p + V2_REPLACEMENT, 32);
  } else {
    return -1;
  }
  rt::memcpy(out->genesis_key, p + 8, 32);
  out->valid = 1;
  return 0;
}

int32_t stick_marker_read(GenesisSession* out) {
  if (!out) return -1;
  *out = GenesisSession{};
  if (blk_fence_read(0, page) != 0) return -1;
  return stick_marker_parse(page, out);
}

void stick_marker_build(uint8_t* p, const GenesisSession* s) {
  rt::memset(p, 0, GENESIS_PAGE);
  mint_put_u32(p, GENESIS_MAGIC);
  mint_put_u32(p + 4, 2);
  rt::memcpy(p + 8, s->genesis_key, 32);
  // Without a replacement, bytes 40 to 79 stay zero from the memset, and the checksum covers them
  // all the same.
  if (s->has_replacement) {
    rt::memcpy(p + V2_REPLACEMENT, s->replacement_key, 32);
    mint_put_u32(p + V2_HAS_REPLACEMENT, 1);
  }
  mint_put_u64(p + V2_CRC, crc64(p, V2_CRC));
}

int32_t stick_marker_write(const GenesisSession* s) {
  if (!s) return -1;
  stick_marker_build(page, s);
  return blk_fence_write(0, page) == 0 ? 0 : -1;
}

GenesisSession stick_marker_copy() { return kept; }
void stick_marker_store(const GenesisSession* s) { kept = s ? *s : GenesisSession{}; }
