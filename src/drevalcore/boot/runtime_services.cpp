// The firmware's runtime services, kept from the BootInfo by kernel_main for
// the start-up and the REBOOT word. A module of its own, so that the Forth
// words reach the pointer without the kernel entry.
#include "drevalcore/startup/kernel.h"

constinit EfiRuntimeServices* kernel_runtime_services = nullptr;
