// PCI over ECAM: the window from the ACPI MCFG table, configuration access,
// the two device searches and BAR decoding.
//
// The ACPI tables are plain memory left by the firmware and are read byte by
// byte (their fields are not naturally aligned). Configuration space is device
// memory and is reached only through mmio_read32 / mmio_write32.
#include "drevalcore/pci/pci.h"

#include "drevalcore/console/console.h"
#include "drevalcore/arch/mmio.h"

namespace {

// Published ACPI layouts: offsets of the fields read.
enum AcpiOffset : uint32_t {
  RSDP_REVISION = 15,
  RSDP_XSDT = 24,
  SDT_LENGTH = 4,
  SDT_HEADER_SIZE = 36,  // XSDT entries start here
  // The allocation entries begin after the 36-byte table header and 8 reserved bytes.
  MCFG_ALLOC_START = 44,
  MCFG_ALLOC_SIZE = 16,
  MCFG_ALLOC_BASE = 0,
  MCFG_ALLOC_SEGMENT = 8,
  MCFG_ALLOC_START_BUS = 10,
  MCFG_ALLOC_END_BUS = 11,
};

// Buses start_bus to end_bus, both inclusive. base is the address that bus 0 would have, even when
// start_bus is higher, so address arithmetic uses the bus number unshifted.
struct EcamWindow {
  uint64_t base;
  uint8_t start_bus;
  uint8_t end_bus;
};
// A base of 0 means that no window is known. The accessors and both searches test for it, and only
// a successful pci_parse_mcfg fills it in.
constinit EcamWindow window = {0, 0, 0xFF};

const uint8_t* bytes_at(uint64_t addr) { return reinterpret_cast<const uint8_t*>(addr); }

// Builds the value from single bytes, so p needs no alignment: bytes 34 12 with n = 2 give 0x1234.
// n must not exceed 8, or the shift would pass the width of v.
uint64_t load_le(const uint8_t* p, uint32_t n) {
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; i++) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

// Table signatures carry no terminator, so exactly n bytes are compared at most, stopping at the
// first difference.
bool sig_eq(const uint8_t* p, const char* sig, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (p[i] != static_cast<uint8_t>(sig[i])) return false;
  return true;
}

// The first MCFG named by the XSDT, or 0.
uint64_t find_mcfg(uint64_t xsdt) {
  const uint8_t* x = bytes_at(xsdt);
  if (!sig_eq(x, "XSDT", 4)) return 0;
  uint32_t len = static_cast<uint32_t>(load_le(x + SDT_LENGTH, 4));
  // Also keeps the unsigned subtraction below from wrapping when the length is smaller than the
  // header.
  if (len <= SDT_HEADER_SIZE) return 0;
  // A length of 52 gives (52 - 36) / 8 = 2 entries; a trailing partial entry is dropped.
  uint32_t entries = (len - SDT_HEADER_SIZE) / 8;
  for (uint32_t i = 0; i < entries; i++) {
    // Entries are 8 bytes wide but start at offset 36, so they can't be read as aligned 64-bit
    // words.
    uint64_t table = load_le(x + SDT_HEADER_SIZE + 8 * i, 8);
    if (table != 0 && sig_eq(bytes_at(table), "MCFG", 4)) return table;
  }
  return 0;
}

}  // namespace

// The trailing blank is part of the 8-byte signature. A null pointer answers 0.
int32_t pci_rsdp_sig_ok(const void* rsdp) {
  return rsdp && sig_eq(static_cast<const uint8_t*>(rsdp), "RSD PTR ", 8) ? 1 : 0;
}

int32_t pci_sdt_sig_eq(const void* table, const char* sig) {
  return table && sig && sig_eq(static_cast<const uint8_t*>(table), sig, 4) ? 1 : 0;
}

// Follows RSDP to XSDT to MCFG and takes the first allocation of segment 0. The window is written
// only on success, so a failed call leaves an earlier one in place.
int32_t pci_parse_mcfg(uint64_t rsdp) {
  if (rsdp == 0 || !pci_rsdp_sig_ok(bytes_at(rsdp))) return PCI_ENOTFOUND;
  const uint8_t* r = bytes_at(rsdp);
  if (r[RSDP_REVISION] < 2) return PCI_ENOTFOUND;  // ACPI 1.0 has no XSDT
  uint64_t xsdt = load_le(r + RSDP_XSDT, 8);
  if (xsdt == 0) return PCI_ENOTFOUND;

  // Only the first MCFG counts, even when a later one would have segment 0.
  uint64_t mcfg = find_mcfg(xsdt);
  if (mcfg == 0) return PCI_ENOTFOUND;
  const uint8_t* m = bytes_at(mcfg);
  uint32_t len = static_cast<uint32_t>(load_le(m + SDT_LENGTH, 4));
  if (len < MCFG_ALLOC_START + 1) return PCI_ENOTFOUND;
  // A length of 60 gives (60 - 44) / 16 = 1 allocation. Lengths of 45 to 59 give none, and the
  // function then ends in PCI_ENOTFOUND.
  uint32_t allocs = (len - MCFG_ALLOC_START) / MCFG_ALLOC_SIZE;
  for (uint32_t i = 0; i < allocs; i++) {
    const uint8_t* a = m + MCFG_ALLOC_START + MCFG_ALLOC_SIZE * i;
    // Configuration addresses here carry no segment number, so only segment 0 can be served.
    if (load_le(a + MCFG_ALLOC_SEGMENT, 2) != 0) continue;
    window.base = load_le(a + MCFG_ALLOC_BASE, 8);
    window.start_bus = a[MCFG_ALLOC_START_BUS];
    window.end_bus = a[MCFG_ALLOC_END_BUS];
    return PCI_OK;
  }
  return PCI_ENOTFOUND;
}

int32_t pci_init(uint64_t rsdp) {
  int32_t r = pci_parse_mcfg(rsdp);
  if (r != PCI_OK) console_println("PCI: MCFG parse failed on aarch64 \xE2\x80\x94 no ECAM");
  return r;
}

uint64_t pci_ecam_base() { return window.base; }
uint8_t pci_start_bus() { return window.start_bus; }
uint8_t pci_end_bus() { return window.end_bus; }

#if defined(DREVALCORE_HOST)
void pci_reset_for_tests() { window = EcamWindow{0, 0, 0xFF}; }
#endif

// --- raw ECAM access ---------------------------------------------------------

uint64_t pci_ecam_addr(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off) {
  // Each bus takes 1 MiB, each device 32 KiB and each function 4 KiB. Bus 1, device 2, function 3,
  // offset 0x3E gives base + 0x100000 + 0x10000 + 0x3000 + 0x3C. The mask keeps the offset inside
  // the function's 4 KiB and rounds it down to a dword; narrower accessors pick their bytes from
  // that dword.
  return window.base + (static_cast<uint64_t>(bus) << 20) + (static_cast<uint64_t>(dev) << 15) +
         (static_cast<uint64_t>(fn) << 12) + (off & 0xFFC);
}

// Without a window no access is made: reads answer all ones (no device).
uint32_t pci_ecam_read32(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off) {
  if (window.base == 0) return 0xFFFFFFFFu;
  return mmio_read32(pci_ecam_addr(bus, dev, fn, off));
}

uint16_t pci_ecam_read16(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off) {
  uint32_t d = pci_ecam_read32(bus, dev, fn, off);
  // Bit 1 of the offset picks the half and bit 0 is ignored: offsets 0x0E and 0x0F both give the
  // upper half of the dword at 0x0C.
  return static_cast<uint16_t>((off & 2) ? d >> 16 : d);
}

uint8_t pci_ecam_read8(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off) {
  // Offset 0x0E has low bits 2, so the dword at 0x0C is shifted right by 16.
  return static_cast<uint8_t>(pci_ecam_read32(bus, dev, fn, off) >> (8 * (off & 3)));
}

void pci_ecam_write32(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint32_t v) {
  if (window.base == 0) return;
  mmio_write32(pci_ecam_addr(bus, dev, fn, off), v);
}

void pci_ecam_write16(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint16_t v) {
  if (window.base == 0) return;
  uint32_t shift = (off & 2) ? 16 : 0;
  uint32_t d = pci_ecam_read32(bus, dev, fn, off);
  // Replaces one half and keeps the other as read: 0xABCD at an offset with bit 1 set turns
  // 0x11223344 into 0xABCD3344. The device still sees a full 32-bit write.
  d = (d & ~(0xFFFFu << shift)) | (static_cast<uint32_t>(v) << shift);
  pci_ecam_write32(bus, dev, fn, off, d);
}

void pci_ecam_write8(uint8_t bus, uint8_t dev, uint8_t fn, uint32_t off, uint8_t v) {
  if (window.base == 0) return;
  uint32_t shift = 8 * (off & 3);
  uint32_t d = pci_ecam_read32(bus, dev, fn, off);
  d = (d & ~(0xFFu << shift)) | (static_cast<uint32_t>(v) << shift);
  pci_ecam_write32(bus, dev, fn, off, d);
}

uint32_t pci_cfg_read32(uint8_t b, uint8_t d, uint8_t f, uint32_t o) { return pci_ecam_read32(b, d, f, o); }
uint16_t pci_cfg_read16(uint8_t b, uint8_t d, uint8_t f, uint32_t o) { return pci_ecam_read16(b, d, f, o); }
uint8_t pci_cfg_read8(uint8_t b, uint8_t d, uint8_t f, uint32_t o) { return pci_ecam_read8(b, d, f, o); }
void pci_cfg_write32(uint8_t b, uint8_t d, uint8_t f, uint32_t o, uint32_t v) { pci_ecam_write32(b, d, f, o, v); }
void pci_cfg_write16(uint8_t b, uint8_t d, uint8_t f, uint32_t o, uint16_t v) { pci_ecam_write16(b, d, f, o, v); }
void pci_cfg_write8(uint8_t b, uint8_t d, uint8_t f, uint32_t o, uint8_t v) { pci_ecam_write8(b, d, f, o, v); }

// The pci_dev_ accessors use only the bus, device and function of p, which must not be null; the
// stored IDs play no part.
uint32_t pci_dev_read32(const PciFunction* p, uint32_t o) { return pci_cfg_read32(p->bus, p->device, p->function, o); }
uint16_t pci_dev_read16(const PciFunction* p, uint32_t o) { return pci_cfg_read16(p->bus, p->device, p->function, o); }
uint8_t pci_dev_read8(const PciFunction* p, uint32_t o) { return pci_cfg_read8(p->bus, p->device, p->function, o); }
void pci_dev_write32(const PciFunction* p, uint32_t o, uint32_t v) {
  pci_cfg_write32(p->bus, p->device, p->function, o, v);
}
void pci_dev_write16(const PciFunction* p, uint32_t o, uint16_t v) {
  pci_cfg_write16(p->bus, p->device, p->function, o, v);
}
void pci_dev_write8(const PciFunction* p, uint32_t o, uint8_t v) {
  pci_cfg_write8(p->bus, p->device, p->function, o, v);
}

// --- searches ----------------------------------------------------------------

int32_t pci_find_device(uint16_t vendor, uint16_t device, PciFunction* out) {
  if (window.base == 0) return PCI_ENOTFOUND;
  for (uint8_t dev = 0; dev < 32; dev++) {
    // One read yields both IDs: vendor in the low half, device in the high half.
    uint32_t id = pci_cfg_read32(0, dev, 0, PCI_CFG_ID);
    uint16_t v = static_cast<uint16_t>(id);
    if (v == PCI_VENDOR_ABSENT || v != vendor || static_cast<uint16_t>(id >> 16) != device) continue;
    if (out) *out = PciFunction{0, dev, 0, vendor, device};
    return PCI_OK;
  }
  return PCI_ENOTFOUND;
}

// n counts matches from 0 in bus, device, function order, so callers can raise n until
// PCI_ENOTFOUND to visit every match. out may be null for a mere presence test.
int32_t pci_find_class(uint8_t class_code, uint8_t subclass, uint8_t prog_if, uint32_t n, PciFunction* out) {
  if (window.base == 0) return PCI_ENOTFOUND;
  // Laid out like the class dword, whose low byte is the revision and is masked off below: class
  // 0x01, subclass 0x08, interface 0x02 gives 0x01080200.
  uint32_t want = (static_cast<uint32_t>(class_code) << 24) | (static_cast<uint32_t>(subclass) << 16) |
                  (static_cast<uint32_t>(prog_if) << 8);
  uint32_t seen = 0;
  // The counter is wider than a bus number: with end_bus 255 a uint8_t would wrap to 0 and the
  // loop would never end.
  for (uint32_t bus = window.start_bus; bus <= window.end_bus; bus++) {
    uint8_t b = static_cast<uint8_t>(bus);
    for (uint8_t dev = 0; dev < 32; dev++) {
      if (pci_cfg_read16(b, dev, 0, PCI_CFG_ID) == PCI_VENDOR_ABSENT) continue;
      // Functions 1 to 7 are probed only when function 0 has the multi-function flag, as a
      // single-function device may answer for them too.
      uint8_t fns = (pci_cfg_read8(b, dev, 0, PCI_CFG_HEADER_TYPE) & PCI_HEADER_MULTI_FUNCTION) ? 8 : 1;
      for (uint8_t fn = 0; fn < fns; fn++) {
        uint32_t id = pci_cfg_read32(b, dev, fn, PCI_CFG_ID);
        // Function numbers may have gaps, so an absent function doesn't end the scan.
        if (static_cast<uint16_t>(id) == PCI_VENDOR_ABSENT) continue;
        if ((pci_cfg_read32(b, dev, fn, PCI_CFG_CLASS) & 0xFFFFFF00u) != want) continue;
        // seen advances on every match, also on skipped ones: with n = 1 the first match is passed
        // over and the second returned.
        if (seen++ != n) continue;
        if (out) *out = PciFunction{b, dev, fn, static_cast<uint16_t>(id), static_cast<uint16_t>(id >> 16)};
        return PCI_OK;
      }
    }
  }
  return PCI_ENOTFOUND;
}

// --- BARs and enabling -------------------------------------------------------

void pci_enable_device(const PciFunction* f) {
  // The enable bits are ORed into the current command value, so bits already set stay set.
  uint16_t cmd = pci_dev_read16(f, PCI_CFG_COMMAND);
  pci_dev_write16(f, PCI_CFG_COMMAND, cmd | PCI_CMD_IO | PCI_CMD_MEMORY | PCI_CMD_BUS_MASTER);
}

namespace {
constexpr uint32_t BAR_IO = 0x1;
// In a memory BAR, bits 1 and 2 give the type and the low four bits are flags. 0xFE00000C & 0x6 is
// 0x4, a 64-bit BAR at low address 0xFE000000.
constexpr uint32_t BAR_TYPE_MASK = 0x6;
constexpr uint32_t BAR_TYPE_64 = 0x4;
constexpr uint32_t BAR_FLAGS = 0xF;

uint32_t bar_offset(uint32_t n) { return PCI_CFG_BAR0 + 4 * n; }
bool bar_is_64(uint32_t lo) { return (lo & BAR_TYPE_MASK) == BAR_TYPE_64; }

// Writes all ones to the BAR dword at off, reads the result and restores it.
uint32_t probe_dword(const PciFunction* f, uint32_t off) {
  uint32_t saved = pci_dev_read32(f, off);
  pci_dev_write32(f, off, 0xFFFFFFFFu);
  uint32_t readback = pci_dev_read32(f, off);
  pci_dev_write32(f, off, saved);
  return readback;
}
}  // namespace

// n is a register index, not a count of BARs: a 64-bit BAR occupies n and n + 1, so the next one
// starts at n + 2. An I/O BAR or an index above 5 gives 0.
uint64_t pci_bar_address(const PciFunction* f, uint32_t n) {
  if (n > 5) return 0;
  uint32_t lo = pci_dev_read32(f, bar_offset(n));
  if (lo & BAR_IO) return 0;
  uint64_t addr = lo & ~BAR_FLAGS;
  // BAR 5 has no following register to hold an upper half.
  if (bar_is_64(lo) && n < 5) addr |= static_cast<uint64_t>(pci_dev_read32(f, bar_offset(n + 1))) << 32;
  return addr;
}

// Address bits that a device hardwires to zero stay zero after all ones are written, and these
// reveal the size. I/O BARs and indexes above 5 give 0 before anything is written.
uint64_t pci_bar_size(const PciFunction* f, uint32_t n) {
  if (n > 5) return 0;
  uint32_t lo = pci_dev_read32(f, bar_offset(n));
  if (lo & BAR_IO) return 0;
  bool is64 = bar_is_64(lo) && n < 5;

  // Memory decoding stays off while the BAR holds all ones.
  uint16_t cmd = pci_dev_read16(f, PCI_CFG_COMMAND);
  pci_dev_write16(f, PCI_CFG_COMMAND, static_cast<uint16_t>(cmd & ~PCI_CMD_MEMORY));
  uint32_t lo_rb = probe_dword(f, bar_offset(n));
  // For a 32-bit BAR the upper half is taken as all ones, so that it vanishes in the negation
  // below.
  uint32_t hi_rb = is64 ? probe_dword(f, bar_offset(n + 1)) : 0xFFFFFFFFu;
  // Comes after both halves are restored, so decoding resumes with the original address.
  pci_dev_write16(f, PCI_CFG_COMMAND, cmd);

  if (lo_rb == 0 && (!is64 || hi_rb == 0)) return 0;  // unimplemented
  uint64_t mask = ((static_cast<uint64_t>(hi_rb) << 32) | lo_rb) & ~static_cast<uint64_t>(BAR_FLAGS);
  // A readback of 0xFFFF0000 from a 32-bit BAR gives the mask 0xFFFFFFFFFFFF0000, whose two's
  // complement is 0x10000, or 64 KiB.
  return ~mask + 1;
}

int32_t pci_map_region(uint64_t, uint64_t) { return 0; }
