// GICv2 set-up. Configured once at start-up with interrupts masked; the rest of
// the controller stays as the firmware left it.
#include "drevalcore/irq/gic.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/fdt/fdt.h"
#include "drevalcore/arch/mmio.h"
#include "drevalcore/rt/rt.h"

namespace {
// Finds the controller's two register blocks, enables the timer interrupt and, on request, shared
// peripheral interrupts. The bases hold defaults until gic_init replaces them with device tree
// values, and every later access goes through them. The timer id chosen there is what irq_dispatch
// compares against.
constinit uint64_t gicd = GICD_DEFAULT_BASE;
constinit uint64_t gicc = GICC_DEFAULT_BASE;
constinit uint32_t timer_intid = 30;

// Read-modify-write of the byte of `id` in a byte-per-interrupt register bank.
void set_byte(uint32_t bank, uint32_t id, uint8_t value) {
  // For id 30 the word is at bank + 28 and the shift is 16, so only bits 16 to 23 change and the
  // three neighbouring interrupts keep their values.
  uint32_t off = bank + (id & ~3u);
  uint32_t shift = (id & 3u) * 8;
  uint32_t w = gic_read(gicd, off);
  w = (w & ~(0xFFu << shift)) | (static_cast<uint32_t>(value) << shift);
  gic_write(gicd, off, w);
}
}  // namespace

uint32_t gic_read(uint64_t base, uint32_t offset) { return mmio_read32(base + offset); }
void gic_write(uint64_t base, uint32_t offset, uint32_t value) { mmio_write32(base + offset, value); }

int32_t gic_find_bases(uint64_t dtb, uint64_t* gicd_out, uint64_t* gicc_out) {
  if (!fdt_check_header(dtb)) return 0;
  static const char* const compatibles[] = {"arm,gic-400", "arm,cortex-a15-gic"};
  for (const char* c : compatibles) {
    uint64_t d, cpu;
    // Register range 0 is the distributor and range 1 the CPU interface. Both must resolve before
    // either output is written, so a failed search leaves the caller's values untouched.
    if (fdt_compat_reg_address(dtb, c, 0, &d) && fdt_compat_reg_address(dtb, c, 1, &cpu)) {
      if (gicd_out) *gicd_out = d;
      if (gicc_out) *gicc_out = cpu;
      return 1;
    }
  }
  return 0;
}

int32_t gic_init(const BootInfo* bi) {
  uint64_t dtb = bi ? bi->dtb : 0;
  psci_init(dtb);
  uint64_t d, c;
  if (gic_find_bases(dtb, &d, &c)) {
    gicd = d;
    gicc = c;
    char line[96];
    rt::snprintf(line, sizeof line, "GICv2: base addresses discovered from DTB (GICD=0x%016llx, GICC=0x%016llx)",
                 d, c);
    console_println(line);
  } else {
    console_println("GICv2: no DTB GIC node -- using QEMU virt-machine defaults");
  }
  // The timer interrupt differs by exception level, so the id must be settled before its priority
  // and enable bit are written.
  timer_intid = arch_current_el() == 2 ? 26 : 30;
  set_byte(GICD_IPRIORITYR, timer_intid, 0x80);
  // Enable registers set the bits written as 1 and ignore zeros, so no read is needed first.
  gic_write(gicd, GICD_ISENABLER, 1u << timer_intid);
  gic_write(gicd, GICD_CTLR, 1);
  // Only priorities numerically below the mask are signalled, so 0xFF lets the 0x80 given to the
  // interrupts through.
  gic_write(gicc, GICC_PMR, 0xFF);
  gic_write(gicc, GICC_CTLR, 1);
  char line[64];
  rt::snprintf(line, sizeof line, "GICv2: distributor+CPU interface enabled, PPI %02u", timer_intid);
  console_println(line);
  return 0;
}

// For id 50 the enable bit is bit 18 of the second word. The trigger setting takes two bits per
// interrupt: the word at offset 12, bits 4 and 5, with bit 5 selecting edge.
void gic_enable_spi(uint32_t id) {
  set_byte(GICD_IPRIORITYR, id, 0x80);
  gic_write(gicd, GICD_ISENABLER + 4 * (id / 32), 1u << (id % 32));
  set_byte(GICD_ITARGETSR, id, 0x01);
  uint32_t off = GICD_ICFGR + 4 * (id / 16);
  uint32_t edge_bit = 1u << ((id % 16) * 2 + 1);
  uint32_t w = gic_read(gicd, off);
  // Switches the interrupt to level-sensitive; nothing is written if it already is.
  if (w & edge_bit) gic_write(gicd, off, w & ~(3u << ((id % 16) * 2)));
}

// The read itself makes the interrupt active, so call it once per interrupt and pass the same id
// to gic_end_of_interrupt.
uint32_t gic_acknowledge() { return gic_read(gicc, GICC_IAR); }
void gic_end_of_interrupt(uint32_t id) { gic_write(gicc, GICC_EOIR, id); }
uint32_t gic_timer_ppi() { return timer_intid; }
uint64_t gic_distributor_base() { return gicd; }
uint64_t gic_cpu_interface_base() { return gicc; }
