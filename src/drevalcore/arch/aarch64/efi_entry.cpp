// The image's entry point: the firmware calls efi_main.
#include "drevalcore/uefi.h"

extern "C" EfiStatus efi_main(EfiHandle image, EfiSystemTable* st) {
  st->con_out->output_string(st->con_out, u"hello from the toolchain\r\n");
  for (;;) __asm__ volatile("wfi");
  return EFI_SUCCESS;
}
