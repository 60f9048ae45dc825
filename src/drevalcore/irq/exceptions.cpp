// Portable half of the processor layer: the interrupt dispatcher, the fatal
// exception report and the PSCI conduit choice. The vectors, register reads
// and the PSCI call itself are in arch/aarch64.
#include "drevalcore/irq/exceptions.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/fdt/fdt.h"
#include "drevalcore/irq/gic.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/virtio/virtio_input.h"
#include "engine/heartbeat.h"

namespace {
// Routes each acknowledged interrupt to the timer or the virtio input handler, prints the
// registers of a fatal exception, and picks the instruction used for PSCI calls. The conduit
// starts as HVC and changes only when psci_init finds an SMC method in the device tree;
// psci_system_reset then uses it.
constinit uint32_t conduit = PSCI_HVC;

void print_reg(const char* label, uint64_t v) {
  // The labels used here are 12 characters; with 18 for the value, a newline and the terminating
  // zero, a line needs 32 bytes.
  char line[48];
  rt::snprintf(line, sizeof line, "%s0x%016llx\n", label, v);
  console_print(line);
}
}  // namespace

void arch_early_init() {}

void arch_init() {
  uint32_t el = arch_current_el();
  console_print(el == 2 ? "AArch64: running at EL2 (VBAR_EL2/CNTHP_*_EL2 -- both already EL-aware, see isr/apic)"
                        : "AArch64: running at EL1");
  console_putc('\n');
  arch_install_vectors();
}

void irq_dispatch() {
  uint32_t id = gic_acknowledge();
  if (id == gic_timer_ppi()) {
    timer_rearm();  // the next tick follows the heartbeat's current interval
    heartbeat_tick();
  } else if (id != GIC_SPURIOUS && id != 0 && id == virtio_input_intid()) {
    virtio_input_irq();
  }
  // Ids without a handler are completed too, or the controller would keep them active and hold
  // back others of the same or lower priority. A spurious id acknowledged nothing, so it gets no
  // completion.
  if (id != GIC_SPURIOUS) gic_end_of_interrupt(id);
}

void arch_report_exception(uint64_t esr, uint64_t elr, uint64_t far, uint64_t spsr) {
  console_print("*** EXCEPTION (aarch64) ***");
  console_putc('\n');
  print_reg("  ESR_EL1 = ", esr);
  print_reg("  ELR_EL1 = ", elr);
  print_reg("  FAR_EL1 = ", far);
  print_reg("  SPSR_EL1= ", spsr);
}

void psci_init(uint64_t dtb) {
  conduit = PSCI_HVC;
  if (!fdt_check_header(dtb)) {
    console_println("PSCI: no DTB -- using HVC (QEMU virt-machine default)");
    return;
  }
  const uint8_t* node = fdt_find_compatible(dtb, "arm,psci-1.0");
  if (!node) {
    console_println("PSCI: no DTB PSCI node -- using HVC (QEMU virt-machine default)");
    return;
  }
  uint32_t len = 0;
  const uint8_t* method = fdt_get_prop(dtb, node, "method", &len);
  // Property values are not assumed to be terminated, so the length is checked before the three
  // bytes are compared.
  if (method && len >= 3 && method[0] == 's' && method[1] == 'm' && method[2] == 'c') {
    conduit = PSCI_SMC;
    console_println("PSCI: conduit discovered from DTB (method=\"smc\")");
  } else {
    console_println("PSCI: DTB method != \"smc\" -- using HVC");
  }
}

uint32_t psci_conduit() { return conduit; }

void psci_system_reset() {
  arch_irq_disable();
  arch_psci_call(conduit, PSCI_SYSTEM_RESET);
  // Reached only if the PSCI call returns; interrupts are already masked, so the processor stays
  // stopped.
  arch_halt();
}
