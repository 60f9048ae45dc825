// A fake PCI bus for the host tests: an ECAM window behind the fake MMIO
// window with one xHCI function (bus 0, device 2, a 64-bit BAR0 that answers
// the sizing probe), found through an RSDP -> XSDT -> MCFG chain that lives
// in host memory. Constructing one sets the PCI window; destroying it clears
// the window again.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "drevalcore/pci/pci.h"
#include "fake_mmio.h"

namespace fakexhci {

// An ECAM window with one xHCI function at bus 0, device 2, found through an
// RSDP -> XSDT -> MCFG chain in host memory.
class Pci {
 public:
  static constexpr uint64_t ECAM = 0x30000000;
  explicit Pci(uint64_t bar, uint64_t bar_size = 0x10000, bool io_bar = false)
      : bar_(bar), bar_size_(bar_size), io_(io_bar) {
    build_tables();
    id_ = fake::add_device(
        ECAM, 1ull << 20, [this](uint64_t off, int) -> uint64_t { return read(off); },
        [this](uint64_t off, uint64_t v, int) { write(off, static_cast<uint32_t>(v)); });
    pci_reset_for_tests();
    EXPECT_EQ(pci_parse_mcfg(rsdp()), 0);
  }
  ~Pci() {
    fake::remove_device(id_);
    pci_reset_for_tests();
  }
  uint64_t rsdp() const { return reinterpret_cast<uint64_t>(rsdp_.data()); }
  uint16_t command = 0;

 private:
  uint64_t bar_, bar_size_;
  bool io_;
  int id_ = 0;
  bool sizing_lo_ = false, sizing_hi_ = false;
  std::vector<uint8_t> rsdp_, xsdt_, mcfg_;

  static constexpr uint64_t FN = (2ull << 15);  // bus 0, device 2, function 0

  uint64_t read(uint64_t off) {
    if (off < FN || off >= FN + 0x1000) return 0xFFFFFFFF;
    switch (off - FN) {
      case 0x00: return 0x000D1B36;  // vendor 0x1B36, device 0x000D
      case 0x04: return command;
      case 0x08: return 0x0C033001;
      case 0x0C: return 0;
      case 0x10:
        if (io_) return 0x1;
        return sizing_lo_ ? static_cast<uint32_t>(~(bar_size_ - 1)) | 0x4 : (static_cast<uint32_t>(bar_) | 0x4);
      case 0x14:
        return sizing_hi_ ? static_cast<uint32_t>(~(bar_size_ - 1) >> 32) : static_cast<uint32_t>(bar_ >> 32);
      default: return 0;
    }
  }
  void write(uint64_t off, uint32_t v) {
    if (off == FN + 0x04) command = static_cast<uint16_t>(v);
    if (off == FN + 0x10) sizing_lo_ = v == 0xFFFFFFFF;
    if (off == FN + 0x14) sizing_hi_ = v == 0xFFFFFFFF;
  }
  static void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
  }
  void build_tables() {
    mcfg_.assign(60, 0);
    std::memcpy(mcfg_.data(), "MCFG", 4);
    put(mcfg_, 4, 60, 4);
    put(mcfg_, 44, ECAM, 8);
    put(mcfg_, 52, 0, 2);   // segment 0
    mcfg_[54] = 0;          // start bus
    mcfg_[55] = 0;          // end bus
    xsdt_.assign(44, 0);
    std::memcpy(xsdt_.data(), "XSDT", 4);
    put(xsdt_, 4, 44, 4);
    put(xsdt_, 36, reinterpret_cast<uint64_t>(mcfg_.data()), 8);
    rsdp_.assign(36, 0);
    std::memcpy(rsdp_.data(), "RSD PTR ", 8);
    rsdp_[15] = 2;
    put(rsdp_, 24, reinterpret_cast<uint64_t>(xsdt_.data()), 8);
  }
};

}  // namespace fakexhci
