// Memory-mapped register access. The image does plain volatile accesses; the
// host tests route these calls to fake devices (tests/host/fakes).
#pragma once

#include "drevalcore/rt/types.h"

uint8_t mmio_read8(uint64_t addr);
void mmio_write8(uint64_t addr, uint8_t v);
uint16_t mmio_read16(uint64_t addr);
void mmio_write16(uint64_t addr, uint16_t v);
uint32_t mmio_read32(uint64_t addr);
void mmio_write32(uint64_t addr, uint32_t v);
uint64_t mmio_read64(uint64_t addr);
void mmio_write64(uint64_t addr, uint64_t v);
