/*
 * The arch_* calls read or record into one shared Cpu object instead of touching hardware, and
 * tests inspect it through cpu(). Its logs grow until cpu_reset.
 */
#include "fake_cpu.h"

#include <unistd.h>

#include "drevalcore/arch/arch.h"
#include "drevalcore/irq/exceptions.h"
#include "engine/heartbeat.h"

namespace fake {
namespace {
Cpu state;
}
Cpu& cpu() { return state; }
// Assigns in place, so references from cpu() stay valid while the logs empty and el returns to 1.
void cpu_reset() { state = Cpu{}; }
}  // namespace fake

uint32_t arch_current_el() { return fake::cpu().el; }
void arch_irq_enable() { fake::cpu().irq_enabled = true; }
void arch_irq_disable() { fake::cpu().irq_enabled = false; }
void arch_wait_for_interrupt() {}
void arch_isb() {}
void arch_halt() { _exit(fake::HALT_EXIT_CODE); }
void arch_install_vectors() { fake::cpu().vectors_installed = true; }
void arch_fatal_exception() {
  arch_report_exception(0x96000045, 0x40001000, 0x1234, 0x3c5);
  _exit(fake::HALT_EXIT_CODE);
}
void arch_psci_call(uint32_t conduit, uint64_t function_id) { fake::cpu().psci_calls.push_back({conduit, function_id}); }
void arch_timer_write_tval(uint32_t ticks) {
  // Both vectors grow together, so index i in each describes the same write.
  fake::cpu().tval_writes.push_back(ticks);
  fake::cpu().tval_write_ticks.push_back(heartbeat_ticks());
}
void arch_timer_write_ctl(uint32_t ctl) { fake::cpu().ctl_writes.push_back(ctl); }
