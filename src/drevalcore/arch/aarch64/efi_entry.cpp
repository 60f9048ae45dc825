// The image's entry point. The firmware calls efi_main; the loader returns
// only with a firmware error (handed back to the firmware) or if the kernel
// entry ever returned, in which case the core waits for interrupts for ever.
#include "drevalcore/arch/arch.h"
#include "drevalcore/startup/kernel.h"
#include "drevalcore/boot/loader.h"

extern "C" EfiStatus efi_main(EfiHandle image, EfiSystemTable* st) {
  EfiStatus s = loader_run(image, st, kernel_main);
  if (s != EFI_SUCCESS) return s;
  for (;;) cpu_wait_for_interrupt();
}
