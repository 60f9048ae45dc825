// VM control, physics and Stadium words: drive another VM (VM-STEP, VM-EXEC,
// VM-CALL), read its or the fleet's state (VM-HEAT, VM-ERROR?, VM-CONSERVED?,
// VM-PHYSICS-STATUS), mark it as having work (SWITCH-MARK-WORK) and manage the
// running VM's own Stadium quota (the STADIUM words).
//
// The handlers are registered by the capsule word registrars; each takes the
// running VM and works on its data stack.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

// 1 while the VM takes part in a nested run of these words on the current
// call chain: as the caller of one, or as its target while it interprets.
// Such a VM must not be entered again nor torn down until the run returns.
int32_t vm_control_run_active(const VM* vm);

// ( addr len -- ) one console step of the named VM.
void word_vm_step(VM* vm);
// ( caddr clen naddr nlen -- ) interprets a command line in the named VM.
void word_vm_exec(VM* vm);
// ( caddr clen naddr nlen -- x ) as VM-EXEC, then moves the target's top cell.
void word_vm_call(VM* vm);
// ( addr len -- heat ) fleet heat of the named VM.
void word_vm_heat(VM* vm);
// ( addr len -- flag ) -1 when the named VM's error flag is set.
void word_vm_error_q(VM* vm);
// ( -- flag ) -1 when the fleet heat is conserved.
void word_vm_conserved_q(VM* vm);
// ( -- ) prints the fleet physics report.
void word_vm_physics_status(VM* vm);
// ( addr len -- ) marks the named VM ready in the switch-signal table.
void word_switch_mark_work(VM* vm);
// ( payload heat behaviour -- cell ) admits a patron for the running VM.
void word_stadium_admit(VM* vm);
// ( cell -- flag ) evicts a cell.
void word_stadium_evict(VM* vm);
// ( -- heat ) the running VM's reservoir.
void word_stadium_res_fetch(VM* vm);
// ( n -- got ) withdraws up to n from the reservoir.
void word_stadium_res_pull(VM* vm);
// ( n -- ) deposits n into the reservoir.
void word_stadium_res_push(VM* vm);
// ( cell -- heat ) heat of a resident cell the running VM owns.
void word_stadium_heat_fetch(VM* vm);
// ( heat cell -- ) sets the heat of a cell the running VM owns.
void word_stadium_heat_store(VM* vm);
// ( -- heat ) resident heat of the running VM's word patrons.
void word_stadium_word_heat(VM* vm);
