// The superuser's identity and session. The first blank drive attached to a
// system volume without a genesis marker is minted with Vorn's identity, and
// its public key is written into the version-1 genesis marker on fence page 0
// of the system volume; from then on a drive is Vorn's only when its identity
// record holds that public key and the seed stored beside it derives that key
// (the drive holds the private key, not just public data). Attaching it
// installs the key pair in Hera, makes the public key Hera's root key (the key
// user certificates are checked against) and runs ACL-VORN-BOOT, which opens
// the session. The session ends when the drive goes or EJECT runs; then the
// seed is wiped from Hera's record, so nothing can be signed until the drive
// comes back. The root key stays loaded: it is public.
//
// Rules that hold:
// - The genesis mint writes only onto a drive that is blank where the mint
//   and a partition table or volume would be: no home-blocks header, blocks
//   4..19 all zero, and no MBR signature, GPT header or volume header in
//   block 0.
// - An unreadable or invalid marker reads as no marker.
#pragma once

#include "drevalcore/rt/types.h"

struct BlockDevice;
struct VM;

constexpr uint32_t GENESIS_MAGIC = 0x4E454756;  // "VGEN"
constexpr uint32_t GENESIS_PAGE = 4096;

// 0 when fence page 0 reads and holds a valid version-1 marker; else -1.
int32_t vorn_marker_read(uint8_t* page);
// 0 with the genesis key, or -1.
int32_t vorn_marker_pubkey(uint8_t* out);
// Builds the version-1 marker page of the key.
void vorn_marker_build(uint8_t* page, const uint8_t* key);
// 1 when the drive's identity is the expected key's (seed and key copied out).
int32_t vorn_identity_check(BlockDevice* drive, int32_t header_result, const uint8_t* header, const uint8_t* expected,
                            uint8_t* out_seed, uint8_t* out_public_key);
// 1 Vorn's drive, 2 no valid marker and a blank drive (mint needed), else 0.
int32_t vorn_identity_probe(BlockDevice* drive, int32_t header_result, const uint8_t* header, uint8_t* out_seed,
                            uint8_t* out_public_key);
// 1 when the drive is blank where a genesis mint would write (see above).
int32_t vorn_drive_blank(BlockDevice* drive);
// 0 or -1: the mint of "Vorn"/"vorn", no signer, forced.
int32_t vorn_genesis_mint(BlockDevice* drive, uint8_t* out_seed, uint8_t* out_public_key);
// The attach step of a USB drive (header check result and header page copy).
void vorn_on_attach(BlockDevice* drive, int32_t header_result, const uint8_t* header, VM* hera);
void vorn_install_keys(VM* vm, BlockDevice* drive, const uint8_t* seed, const uint8_t* public_key);
// Ends the session when it is active on that drive; wipes the VM's seed.
void vorn_session_end(VM* vm, BlockDevice* drive);
// The session's drive while a session is active, else null.
BlockDevice* vorn_session_drive();
// Loads the genesis key into the VM's root key when a version-1 marker reads.
void vorn_root_key_load(VM* vm);

#if defined(DREVALCORE_HOST)
void vorn_reset_for_tests();
#endif
