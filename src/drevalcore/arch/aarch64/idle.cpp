// The endless wait that ends a panic.
//
// Interrupts are neither masked nor unmasked here: when they are enabled, the
// timer tick goes on being served between the waits.
#include "drevalcore/arch/arch.h"

void arch_idle_forever() {
  for (;;) arch_wait_for_interrupt();
}
