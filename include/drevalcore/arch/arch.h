// Processor services the portable code needs. Each target supplies them in its
// own file: the image in arch/aarch64, the host tests in tests/host/fakes.
#pragma once

#include "drevalcore/rt/types.h"


// One processor yield hint inside a polling loop.
void cpu_relax();
// Wait for an interrupt.
void cpu_wait_for_interrupt();
// The free-running counter (CNTPCT_EL0 on AArch64) and its frequency in Hz.
uint64_t arch_counter_now();
uint64_t arch_counter_frequency();

// Waits for interrupts for ever, one wait per turn, leaving the interrupt mask
// as it is (interrupts already enabled keep being served). The end of a panic.
// The host fake ends the test process instead.
[[noreturn]] void arch_idle_forever();

// Exception level the kernel runs at (1 or 2), read once and cached.
uint32_t arch_current_el();
void arch_irq_enable();
void arch_irq_disable();
void arch_wait_for_interrupt();
// Masks interrupts, then waits for interrupts for ever (fatal stops).
[[noreturn]] void arch_halt();
// Points VBAR of the current level at the vector table (EL2 flag set at EL2).
void arch_install_vectors();
// The report for an unexpected exception: reads the syndrome registers and stops.
[[noreturn]] void arch_fatal_exception();
// One PSCI call with the function id in x0, through SMC (conduit 1) or HVC (0).
void arch_psci_call(uint32_t conduit, uint64_t function_id);
// The physical timer of the current level (CNTHP at EL2, CNTP at EL1).
void arch_timer_write_tval(uint32_t ticks);
void arch_timer_write_ctl(uint32_t ctl);
void arch_isb();
// Saves the callee-saved context on the current stack, stores its stack pointer
// through save_sp_out and resumes the context whose saved stack pointer is new_sp.
extern "C" void arch_context_switch(uint64_t* save_sp_out, uint64_t new_sp);
