// The superuser's identity and session: the genesis marker on the system
// disk, the superuser's drive, and the keys installed in Hera.
//
// Superuser drives are not read yet: no session ever opens and no root key is
// loaded from a marker.
#pragma once

#include "drevalcore/rt/types.h"

struct BlockDevice;
struct VM;

// The attach step of a USB drive (header check result and header page copy).
void vorn_on_attach(BlockDevice* drive, int32_t header_result, const uint8_t* header, VM* hera);
// Ends the session when it is active on that drive.
void vorn_session_end(VM* vm, BlockDevice* drive);
// The session's drive while a session is active, else null.
BlockDevice* vorn_session_drive();
// Loads the genesis key into the VM's root key when a marker reads.
void vorn_root_key_load(VM* vm);
