// Hera, the kernel's own Forth VM, and its bring-up as the v3 system's root VM.
//
// vm_boot_hera runs once, from the v3 start-up: it builds Hera's VM with every
// word set in the guarded VM arena, gives it a native stack, makes it
// interpretable, sets up the RAM blocks, runs the built-in self-test suite as
// the power-on self-test and prints the dictionary parity report with the
// verdict ("POST: PASSED" only when no test failed or erred). The console
// REPL then serves vm_hera().
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct ParityRecord;

constexpr uint64_t HERA_RAM_AREA_SIZE = 2129920;  // the block layer's 32 KiB, then RAM LBNs 0..2047

// Hera's static record.
VM* vm_hera();
// The bring-up; record may be null. 0, or -1 when Hera's initialisation
// failed or the parity record's code is not 0.
int32_t vm_boot_hera(ParityRecord* record);
