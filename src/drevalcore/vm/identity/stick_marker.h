// The genesis marker as the stick service keeps it: version 2 on fence page 0
// of the system volume (the genesis key, a replacement key and whether there
// is one, the CRC of bytes 0..79 at 80), and its in-memory copy. The reader
// also accepts version 1 (genesis key only, the CRC of bytes 0..39 at 40);
// any other version, a failed CRC or a has-replacement above 1 is refused.
#pragma once

#include "drevalcore/rt/types.h"

struct GenesisSession {
  uint32_t valid;
  uint8_t genesis_key[32];
  uint32_t has_replacement;
  uint8_t replacement_key[32];
};

// 0 with the session filled from fence page 0, or -1 (the session cleared).
int32_t stick_marker_read(GenesisSession* out);
// Writes the version-2 marker of the session: 0 or -1.
int32_t stick_marker_write(const GenesisSession* session);
// The page of a session as stick_marker_write lays it (4096 bytes).
void stick_marker_build(uint8_t* page, const GenesisSession* session);
// 0 with the session decoded from a marker page, or -1.
int32_t stick_marker_parse(const uint8_t* page, GenesisSession* out);
// The service's in-memory copy.
GenesisSession stick_marker_copy();
void stick_marker_store(const GenesisSession* session);
