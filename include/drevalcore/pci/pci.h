// PCI Express configuration access through the ECAM window of segment 0.
//
// pci_init(rsdp) finds the window once at start-up through the ACPI tables
// (RSDP -> XSDT -> first MCFG -> first segment-0 allocation). Drivers then find
// their function with pci_find_device or pci_find_class, keep the PciFunction
// and reach its configuration space through the pci_dev_* accessors.
//
// Rules: every configuration access is a 32-bit load or store of the addressed
// dword (narrower writes are read-modify-write). Without a window every search
// fails and no access is made. Nothing is configured here: BARs are used as the
// firmware assigned them, and memory is identity-mapped, so a BAR address is
// used directly. Foreground only.
#pragma once

#include "drevalcore/rt/types.h"

// One PCI function; every PCI driver keeps one.
struct PciFunction {
  uint8_t bus;
  uint8_t device;
  uint8_t function;
  uint16_t vendor_id;
  uint16_t device_id;
};

enum PciResult : int32_t {
  PCI_OK = 0,
  PCI_ENOTFOUND = -1,  // no window, no such table or no such function
};

// Configuration-space offsets (PCI standard header).
enum PciConfigOffset : uint32_t {
  PCI_CFG_ID = 0x00,           // vendor id (low 16), device id (high 16)
  PCI_CFG_COMMAND = 0x04,      // u16
  PCI_CFG_CLASS = 0x08,        // class 31..24, subclass 23..16, interface 15..8
  PCI_CFG_HEADER_TYPE = 0x0E,  // u8, bit 7 multi-function
  PCI_CFG_BAR0 = 0x10,         // BAR n at 0x10 + 4n
  PCI_CFG_CAP_PTR = 0x34,      // u8
  PCI_CFG_INT_PIN = 0x3D,      // u8, 1..4 for INTA..INTD
};

enum PciCommandBit : uint16_t {
  PCI_CMD_IO = 1u << 0,
  PCI_CMD_MEMORY = 1u << 1,
  PCI_CMD_BUS_MASTER = 1u << 2,
  PCI_CMD_INTX_DISABLE = 1u << 10,
};

constexpr uint16_t PCI_VENDOR_ABSENT = 0xFFFF;
constexpr uint8_t PCI_HEADER_MULTI_FUNCTION = 0x80;

// 0 with the window set; -1 after printing the failure line.
int32_t pci_init(uint64_t rsdp);
// 0 with the window set, or -1.
int32_t pci_parse_mcfg(uint64_t rsdp);

int32_t pci_find_device(uint16_t vendor, uint16_t device, PciFunction* out);
int32_t pci_find_class(uint8_t class_code, uint8_t subclass, uint8_t prog_if, uint32_t n, PciFunction* out);

uint32_t pci_cfg_read32(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off);
uint16_t pci_cfg_read16(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off);
uint8_t pci_cfg_read8(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off);
void pci_cfg_write32(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint32_t v);
void pci_cfg_write16(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint16_t v);
void pci_cfg_write8(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint8_t v);

uint32_t pci_dev_read32(const PciFunction* f, uint32_t off);
uint16_t pci_dev_read16(const PciFunction* f, uint32_t off);
uint8_t pci_dev_read8(const PciFunction* f, uint32_t off);
void pci_dev_write32(const PciFunction* f, uint32_t off, uint32_t v);
void pci_dev_write16(const PciFunction* f, uint32_t off, uint16_t v);
void pci_dev_write8(const PciFunction* f, uint32_t off, uint8_t v);

// Sets the I/O, memory and bus-master bits of the command register.
void pci_enable_device(const PciFunction* f);
// Memory address of BAR n (0..5); 0 for an I/O BAR.
uint64_t pci_bar_address(const PciFunction* f, uint32_t n);
// Size of BAR n in bytes; 0 for an I/O or unimplemented BAR.
uint64_t pci_bar_size(const PciFunction* f, uint32_t n);
// Memory is identity-mapped: nothing to do, always 0.
int32_t pci_map_region(uint64_t addr, uint64_t len);

uint64_t pci_ecam_addr(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off);
uint32_t pci_ecam_read32(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off);
uint16_t pci_ecam_read16(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off);
uint8_t pci_ecam_read8(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off);
void pci_ecam_write32(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint32_t v);
void pci_ecam_write16(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint16_t v);
void pci_ecam_write8(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint8_t v);

// 1 when the 8-byte RSDP signature / the 4-byte table signature matches.
int32_t pci_rsdp_sig_ok(const void* rsdp);
int32_t pci_sdt_sig_eq(const void* table, const char* sig);

// The ECAM window: base 0 until found.
uint64_t pci_ecam_base();
uint8_t pci_start_bus();
uint8_t pci_end_bus();

#if defined(DREVALCORE_HOST)
// Host tests only: forget the window.
void pci_reset_for_tests();
#endif
