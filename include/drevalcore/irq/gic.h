// GICv2 distributor and CPU interface, for the kernel's two interrupt sources:
// the generic timer's private interrupt and virtio-input's shared interrupt.
// Every access is a plain 32-bit load or store at base + offset.
#pragma once

#include "drevalcore/boot/boot_info.h"

enum GicRegister : uint32_t {
  GICD_CTLR = 0x000,
  GICD_ISENABLER = 0x100,
  GICD_IPRIORITYR = 0x400,
  GICD_ITARGETSR = 0x800,
  GICD_ICFGR = 0xC00,
  GICC_CTLR = 0x000,
  GICC_PMR = 0x004,
  GICC_IAR = 0x00C,
  GICC_EOIR = 0x010,
};

constexpr uint64_t GICD_DEFAULT_BASE = 0x08000000;
constexpr uint64_t GICC_DEFAULT_BASE = 0x08010000;
constexpr uint32_t GIC_SPURIOUS = 1023;

int32_t gic_init(const BootInfo* bi);
int32_t gic_find_bases(uint64_t dtb, uint64_t* gicd_out, uint64_t* gicc_out);
void gic_enable_spi(uint32_t id);
uint32_t gic_acknowledge();
void gic_end_of_interrupt(uint32_t id);
uint32_t gic_timer_ppi();
uint32_t gic_read(uint64_t base, uint32_t offset);
void gic_write(uint64_t base, uint32_t offset, uint32_t value);
uint64_t gic_distributor_base();
uint64_t gic_cpu_interface_base();
