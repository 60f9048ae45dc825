// AArch64 side of the processor layer: exception level, interrupt mask, vector
// base, the syndrome registers of the fatal report, the PSCI call, the physical
// timer of the current level and the cooperative context frame.
#include "drevalcore/arch/arch.h"
#include "drevalcore/irq/exceptions.h"

extern "C" {
// Set to 1 when the vectors are installed at EL2; the interrupt entry reads it
// to pick ELR/SPSR of the right level.
constinit uint8_t arch_el2_flag = 0;
extern const uint8_t arch_vector_table[];
void arch_fatal_exception_c();
}

namespace {
constinit int32_t cached_el = -1;
}

uint32_t arch_current_el() {
  if (cached_el < 0) {
    uint64_t v;
    __asm__ volatile("mrs %0, CurrentEL" : "=r"(v));
    cached_el = static_cast<int32_t>((v >> 2) & 3);
  }
  return static_cast<uint32_t>(cached_el);
}

void arch_irq_enable() { __asm__ volatile("msr daifclr, #2" ::: "memory"); }
void arch_irq_disable() { __asm__ volatile("msr daifset, #2" ::: "memory"); }
void arch_wait_for_interrupt() { __asm__ volatile("wfi" ::: "memory"); }
void arch_isb() { __asm__ volatile("isb" ::: "memory"); }

void arch_halt() {
  arch_irq_disable();
  for (;;) __asm__ volatile("wfi" ::: "memory");
}

void arch_install_vectors() {
  uint64_t base = reinterpret_cast<uint64_t>(arch_vector_table);
  if (arch_current_el() == 2) {
    arch_el2_flag = 1;
    __asm__ volatile("msr vbar_el2, %0" ::"r"(base) : "memory");
  } else {
    arch_el2_flag = 0;
    __asm__ volatile("msr vbar_el1, %0" ::"r"(base) : "memory");
  }
  __asm__ volatile("isb" ::: "memory");
}

void arch_fatal_exception() {
  uint64_t esr, elr, far, spsr;
  __asm__ volatile("mrs %0, esr_el1" : "=r"(esr));
  __asm__ volatile("mrs %0, elr_el1" : "=r"(elr));
  __asm__ volatile("mrs %0, far_el1" : "=r"(far));
  __asm__ volatile("mrs %0, spsr_el1" : "=r"(spsr));
  arch_report_exception(esr, elr, far, spsr);
  for (;;) __asm__ volatile("wfe" ::: "memory");
}

extern "C" void arch_fatal_exception_c() { arch_fatal_exception(); }

void arch_psci_call(uint32_t conduit, uint64_t function_id) {
  register uint64_t x0 __asm__("x0") = function_id;
  if (conduit == PSCI_SMC)
    __asm__ volatile("smc #0" : "+r"(x0)::"x1", "x2", "x3", "memory");
  else
    __asm__ volatile("hvc #0" : "+r"(x0)::"x1", "x2", "x3", "memory");
}

void arch_timer_write_tval(uint32_t ticks) {
  uint64_t v = ticks;
  if (arch_current_el() == 2) __asm__ volatile("msr cnthp_tval_el2, %0" ::"r"(v));
  else __asm__ volatile("msr cntp_tval_el0, %0" ::"r"(v));
}

void arch_timer_write_ctl(uint32_t ctl) {
  uint64_t v = ctl;
  if (arch_current_el() == 2) __asm__ volatile("msr cnthp_ctl_el2, %0" ::"r"(v));
  else __asm__ volatile("msr cntp_ctl_el0, %0" ::"r"(v));
}

uint64_t arch_context_init(uint64_t stack_top, void (*entry)()) {
  auto* frame = reinterpret_cast<uint64_t*>(stack_top - ARCH_CONTEXT_FRAME_BYTES);
  for (uint32_t i = 0; i < ARCH_CONTEXT_FRAME_BYTES / 8; i++) frame[i] = 0;
  frame[11] = reinterpret_cast<uint64_t>(entry);  // saved x30
  return stack_top - ARCH_CONTEXT_FRAME_BYTES;
}

extern "C" void irq_dispatch_c() { irq_dispatch(); }
