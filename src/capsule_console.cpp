// The console relay before any capsule VM exists: nothing is relayed.
#include "capsule_console.h"

VM* console_redirect_vm() { return nullptr; }
