// Wire-binding of user drives: an attached identity drive whose certificate
// checks out gets its console and user VMs born and bound to it.
//
// Identity drives are not read yet: no drive is ever bound, so there is no
// attached user, nothing to eject and nothing to sweep.
#pragma once

#include "drevalcore/rt/types.h"

struct BlockDevice;
struct VM;
struct VmRecord;

// The attach of a recognised home-blocks drive (header page: its 4 KiB copy).
void wirebind_attach(BlockDevice* drive, const uint8_t* header, VM* hera);
// The body of EJECT: 0 ejected, -1 nothing attached.
int32_t wirebind_eject();
// 0 with the bound user VM's record copied out, -1 when none is attached.
int32_t wirebind_current(VmRecord* out);
// Kills the live VM of that exact name, clearing the console redirect first
// when it points at it.
void wirebind_kill_named(const char* name);
// The drive went away.
void wirebind_device_gone(BlockDevice* drive);
// Frees the entries whose user VM is gone.
void wirebind_sweep_dead();
// The low-space trigger of the bound drives.
void wirebind_check_space();
// The name of the attached user, or null.
const char* wirebind_attached_name();
