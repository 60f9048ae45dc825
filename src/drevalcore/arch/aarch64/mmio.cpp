// Device registers: plain volatile loads and stores of the given width.
#include "drevalcore/arch/mmio.h"

uint8_t mmio_read8(uint64_t a) { return *reinterpret_cast<volatile uint8_t*>(a); }
void mmio_write8(uint64_t a, uint8_t v) { *reinterpret_cast<volatile uint8_t*>(a) = v; }
uint16_t mmio_read16(uint64_t a) { return *reinterpret_cast<volatile uint16_t*>(a); }
void mmio_write16(uint64_t a, uint16_t v) { *reinterpret_cast<volatile uint16_t*>(a) = v; }
uint32_t mmio_read32(uint64_t a) { return *reinterpret_cast<volatile uint32_t*>(a); }
void mmio_write32(uint64_t a, uint32_t v) { *reinterpret_cast<volatile uint32_t*>(a) = v; }
uint64_t mmio_read64(uint64_t a) { return *reinterpret_cast<volatile uint64_t*>(a); }
void mmio_write64(uint64_t a, uint64_t v) { *reinterpret_cast<volatile uint64_t*>(a) = v; }
