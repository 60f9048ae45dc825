// Exceptions, interrupts and PSCI. The vector table routes the IRQ of the
// current level (SP_ELx) to irq_dispatch; every other exception is fatal and
// prints "*** EXCEPTION (aarch64) ***" with the syndrome registers. Interrupts
// never nest: handlers run with interrupts masked by the exception.
#pragma once

#include "drevalcore/rt/types.h"

void arch_early_init();
void arch_init();
void irq_dispatch();
// Prints the fatal-exception report for the given register values.
void arch_report_exception(uint64_t esr, uint64_t elr, uint64_t far, uint64_t spsr);

enum PsciConduit : uint32_t { PSCI_HVC = 0, PSCI_SMC = 1 };
constexpr uint64_t PSCI_SYSTEM_RESET = 0x84000009;
constexpr uint64_t PSCI_SYSTEM_OFF = 0x84000008;
void psci_init(uint64_t dtb);
uint32_t psci_conduit();
[[noreturn]] void psci_system_reset();

// A new cooperative context whose first switch "returns" into entry with the
// stack pointer at stack_top. Returns the context's saved stack pointer.
uint64_t arch_context_init(uint64_t stack_top, void (*entry)());
constexpr uint64_t ARCH_CONTEXT_FRAME_BYTES = 20 * 8;
