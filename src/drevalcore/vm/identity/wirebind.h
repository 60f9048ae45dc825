// Wire-binding of user drives: a home-blocks drive whose certificate verifies
// under Hera's root key gets a console VM named after its user and a user VM
// "<username>~user" born from its personality; the user VM carries the
// checked certificate. The live identities are tracked so that EJECT, the
// drive's removal and VM deaths are followed up.
//
// Rules that hold:
// - A drive binds only when its certificate verifies under the root key with
//   the drive's UUID as serial, its identity record is intact, the record's
//   public key is the certified one and the record's seed derives it (the
//   drive holds the private key: a copy of public data binds nobody).
// - A username binds only when it is 1..31 printable ASCII bytes without a
//   double quote or '~': it becomes VM names, console tags and Forth text.
// - Killing a bound VM first clears the console redirect and tag that name
//   it, so the console never points at a freed VM.
// - Wire-binding never writes to the drive.
#pragma once

#include "drevalcore/rt/types.h"
#include "identity_cert.h"

struct BlockDevice;
struct VM;
struct VmRecord;

// The attach of a recognised home-blocks drive (header page: its 4 KiB copy).
void wirebind_attach(BlockDevice* drive, const uint8_t* header, VM* hera);
// 0 with out filled when the drive's certificate verifies under the VM's root
// key and names the drive's UUID; -1 otherwise.
int32_t wirebind_verify_cert(BlockDevice* drive, const uint8_t* header, VM* vm, IdentityCert* out);
// The body of EJECT: 0 ejected, -1 nothing attached.
int32_t wirebind_eject();
// 0 with the bound user VM's record copied out, -1 when none is attached.
int32_t wirebind_current(VmRecord* out);
// Kills the live VM of that exact name, clearing the console redirect and
// tag first when they name it.
void wirebind_kill_named(const char* name);
// The drive went away.
void wirebind_device_gone(BlockDevice* drive);
// Frees the entries whose user VM is gone.
void wirebind_sweep_dead();
// The low-space trigger of the bound drive.
void wirebind_check_space();
// The name of the attached user, or null.
const char* wirebind_attached_name();
// The four blocks of group g: 0 or -1.
int32_t wirebind_read_group(BlockDevice* drive, uint32_t g, uint8_t* page);
// 1 when the text may be a username (see above).
int32_t wirebind_username_ok(const char* name);

#if defined(DREVALCORE_HOST)
void wirebind_reset_for_tests();
int32_t wirebind_live_count_for_tests();
#endif
