// Hera's record before the VM core exists: there is no VM to hand out.
#include "hera_boot.h"

VM* vm_hera() { return nullptr; }
