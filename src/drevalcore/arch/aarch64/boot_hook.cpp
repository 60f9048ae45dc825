// The release image has no boot-time test hook.
#include "drevalcore/startup/kernel.h"

void kernel_test_hook(BootInfo*) {}
