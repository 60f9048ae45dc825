// Start-up after kernel_main: the choice between the two Forth systems.
#include "drevalcore/arch.h"
#include "drevalcore/console.h"
#include "drevalcore/kernel.h"

// Settles which Forth system the boot record asks for, prints the outcome and a stopping line,
// then idles, since neither system is started here.
uint32_t kernel_choose_system(const BootInfo* bi) {
  if (!bi) return 4;
  return (bi->args.system == 3 && !bi->boot_disk.is_stick) ? 3 : 4;
}

void kernel_report_choice(const BootInfo* bi) {
  bool stick = bi && bi->boot_disk.is_stick;
  // A null record counts as nothing asked and no stick, so the default line is printed, matching
  // the 4 that kernel_choose_system returns.
  uint32_t asked = bi ? bi->args.system : 0;
  console_println(stick ? "Boot disk: a TorvelinOS stick" : "Boot disk: not a TorvelinOS stick");
  if (asked == 3 && stick) console_println("System: v3 is not on this stick -- Quillmoth v4");
  else if (asked == 4) console_println("System: Quillmoth v4 (system=v4)");
  else if (asked == 3) console_println("System: Quillmoth v3 (system=v3)");
  else console_println("System: Quillmoth v4 (this build's default)");
}

void kernel_startup(BootInfo* bi) {
  kernel_report_choice(bi);
  // Memory, interrupts and the Forth systems are brought up by later stages.
  console_println(kernel_choose_system(bi) == 3 ? "Start-up: stopping here -- the v3 system is not built yet"
                                                : "Start-up: stopping here -- the v4 system is not built yet");
  // Keeps kernel_startup from returning to its caller.
  for (;;) cpu_wait_for_interrupt();
}
