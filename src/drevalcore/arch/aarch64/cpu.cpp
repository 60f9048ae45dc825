// AArch64 processor services used by the portable code.
#include "drevalcore/arch/arch.h"

void cpu_relax() { __asm__ volatile("yield" ::: "memory"); }

void cpu_wait_for_interrupt() { __asm__ volatile("wfi" ::: "memory"); }

uint64_t arch_counter_now() {
  uint64_t v;
  __asm__ volatile("isb; mrs %0, cntpct_el0" : "=r"(v)::"memory");
  return v;
}

uint64_t arch_counter_frequency() {
  uint64_t v;
  __asm__ volatile("mrs %0, cntfrq_el0" : "=r"(v));
  return v;
}
