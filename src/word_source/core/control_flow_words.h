// Runtimes of the control-flow word set that the compiling words lay into
// colon bodies (found again by handler with vm_compile_call).
#pragma once

struct VM;

void rt_branch(VM* vm);          // (BRANCH)
void rt_zero_branch(VM* vm);     // (0BRANCH)
void rt_qdo(VM* vm);             // (?DO)
void rt_do(VM* vm);              // (DO)
void rt_loop(VM* vm);            // (LOOP)
void rt_plus_loop(VM* vm);       // (+LOOP)
void rt_leave(VM* vm);           // (LEAVE)
void rt_i(VM* vm);               // I
void rt_j(VM* vm);               // J
void rt_unloop(VM* vm);          // UNLOOP
void rt_exit(VM* vm);            // EXIT
