// Shared pieces of the system word set.
#pragma once

struct VM;

// Empties both stacks, clears the error and compile flags and marks the system
// initialised. COLD passes cold = true, WARM, ABORT and ABORT" false; the flag
// never changes the dictionary or HERE, so no entry's space is handed out again.
void vm_reset(VM* vm, bool cold);
