// MINT-VORN: the replacement stick mint. It moves Vorn's identity to a
// second stick: the operator plugs it in and types YES; the stick is given a
// fresh partition table with one identity partition, a new Vorn identity is
// minted onto it and read back, and its public key becomes the replacement
// key of the version-2 genesis marker, after which only the new stick opens
// the superuser session.
//
// The stick service (stick_service.h) offers the drives, reads the console
// and recognises the new stick: mint_vorn runs mint_vorn_stick over its
// MintVornIo.
//
// Rules that hold:
// - Nothing runs without an open superuser session.
// - Nothing is written to the candidate before the exact answer "YES".
// - The marker is written only after the new identity read back and its two
//   seeds compared equal; the 64-byte key area is zeroed whatever happens.
#pragma once

#include "drevalcore/block/blockdev.h"
#include "drevalcore/rt/types.h"

constexpr uint64_t MINT_VORN_MIN_BYTES = 67108864;   // 64 MiB
constexpr uint64_t MINT_VORN_MAX_SECTORS = 1024000;  // 500 MiB

// The stick service's side of MINT-VORN.
struct MintVornIo {
  // 1 with the candidate drive and its size in bytes, 0 when none came.
  int32_t (*wait_drive)(void* user, BlockDevice** drive, uint64_t* bytes);
  // 1 with a NUL-terminated line of at most size - 1 characters, 0 aborted.
  int32_t (*read_line)(void* user, char* buffer, uint64_t size);
  // The candidate is put aside for the next MINT-VORN.
  void (*park)(void* user);
  // The new stick is recognised (the session opens on it).
  void (*recognise)(void* user);
  // 1 while the superuser session is open.
  int32_t (*session_open)(void* user);
  void* user;
};

// Identity partition size for a stick of that many bytes, in 512-byte sectors.
uint64_t mint_vorn_identity_sectors(uint64_t bytes);
// 1 when the typed line confirms: exactly "YES".
int32_t mint_vorn_confirmed(const char* line);
// 0 minted, -1 not.
int32_t mint_vorn_stick(const MintVornIo* io, uint8_t* key_area);
// The body of the v4 kernel word MINT-VORN: 0 minted, -1 not.
int32_t mint_vorn();
