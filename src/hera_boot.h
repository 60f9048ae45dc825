// Hera, the kernel's own Forth VM, which the console serves.
#pragma once

struct VM;

// Hera's static record; null while the VM core is not part of the system.
VM* vm_hera();
