// PCI over ECAM: finding the window through RSDP, XSDT and MCFG (and every way
// that fails), the two searches, narrow configuration access, BAR decoding and
// sizing, and enabling a function.
#include "drevalcore/pci/pci.h"

#include <gtest/gtest.h>

#include "drevalcore/console/console.h"
#include "fakes/fake_pci.h"

namespace {

using fakepci::Acpi;
using fakepci::Ecam;
using fakepci::ECAM_BASE;

// GoogleTest builds a new fixture for each test, so every test gets its own ACPI tables. The
// window found by pci_init outlives the fixture, which is why SetUp resets it; otherwise a test
// that expects no window could inherit one from the test before.
class Pci : public ::testing::Test {
 protected:
  void SetUp() override {
    console_serial_init(0);
    fake::uart_clear();
    pci_reset_for_tests();
  }
  Acpi acpi;
};

TEST_F(Pci, McfgFromTheFirstSegmentZeroAllocation) {
  // Each entry is base, segment, first bus, last bus. The first is skipped for its segment 1, the
  // second is taken, and the third, also segment 0, must not replace it.
  uint64_t rsdp = acpi.with_mcfg({{0x1000000000ull, 1, 0, 0x0F}, {ECAM_BASE, 0, 2, 0x3F}, {0x2000, 0, 0, 1}});
  ASSERT_EQ(pci_init(rsdp), 0);
  EXPECT_EQ(pci_ecam_base(), ECAM_BASE);
  EXPECT_EQ(pci_start_bus(), 2);
  EXPECT_EQ(pci_end_bus(), 0x3F);
  EXPECT_FALSE(fakepci::printed("MCFG parse failed"));
}

TEST_F(Pci, McfgFailures) {
  struct Case {
    const char* name;
    std::function<uint64_t(Acpi&)> build;
  };
  // Each case breaks one link of the chain from RSDP to allocation. The builders fill the Acpi
  // object they are given, so it has to stay alive until pci_init has read the tables.
  const Case cases[] = {
      {"null RSDP", [](Acpi&) { return uint64_t{0}; }},
      {"ACPI 1.0 RSDP",
       [](Acpi& a) {
         // The second argument is the RSDP revision. The XSDT and MCFG behind it are usable, so
         // the revision alone must cause the refusal.
         return a.rsdp(Acpi::addr(a.xsdt({Acpi::addr(a.mcfg_table({{ECAM_BASE, 0, 0, 255}}))})), 0);
       }},
      {"revision 1",
       [](Acpi& a) {
         return a.rsdp(Acpi::addr(a.xsdt({Acpi::addr(a.mcfg_table({{ECAM_BASE, 0, 0, 255}}))})), 1);
       }},
      {"bad RSDP signature",
       [](Acpi& a) {
         uint64_t r = a.with_mcfg({{ECAM_BASE, 0, 0, 255}});
         reinterpret_cast<uint8_t*>(r)[3] = 'X';
         return r;
       }},
      {"no XSDT address", [](Acpi& a) { return a.rsdp(0); }},
      {"XSDT signature", [](Acpi& a) { return a.rsdp(Acpi::addr(a.sdt("RSDT", 44))); }},
      {"XSDT without entries", [](Acpi& a) { return a.rsdp(Acpi::addr(a.xsdt({}))); }},
      {"no MCFG", [](Acpi& a) { return a.rsdp(Acpi::addr(a.xsdt({Acpi::addr(a.sdt("FACP", 36))}))); }},
      {"MCFG without allocations", [](Acpi& a) { return a.rsdp(Acpi::addr(a.xsdt({Acpi::addr(a.mcfg_table({}))}))); }},
      {"only the first MCFG counts",
       [](Acpi& a) {
         // The first MCFG offers only segment 1, while the second would give a usable window.
         // Failure here shows that the search does not go on to a later MCFG.
         uint64_t first = Acpi::addr(a.mcfg_table({{0x1000, 1, 0, 255}}));
         uint64_t second = Acpi::addr(a.mcfg_table({{ECAM_BASE, 0, 0, 255}}));
         return a.rsdp(Acpi::addr(a.xsdt({first, second})));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole loop, so window and output are reset per case. A message left
    // by an earlier case would satisfy the check below.
    pci_reset_for_tests();
    fake::uart_clear();
    Acpi a;
    EXPECT_EQ(pci_init(c.build(a)), -1);
    EXPECT_EQ(pci_ecam_base(), 0u);
    EXPECT_TRUE(fakepci::printed("PCI: MCFG parse failed on aarch64 \xE2\x80\x94 no ECAM"));
  }
}

TEST_F(Pci, WithoutAWindowNothingIsFoundAndNothingIsTouched) {
  Ecam ecam;
  // The wanted device is present, but no window was set up, so each -1 comes from the missing
  // window and not from an empty bus.
  ecam.add(0, 1, 0, 0x1AF4, 0x1042);
  PciFunction f{};
  EXPECT_EQ(pci_find_device(0x1AF4, 0x1042, &f), -1);
  EXPECT_EQ(pci_find_class(0x0C, 0x03, 0x30, 0, &f), -1);
  EXPECT_EQ(pci_cfg_read32(0, 1, 0, 0), 0xFFFFFFFFu);
  pci_cfg_write16(0, 1, 0, 4, 7);
  EXPECT_EQ(ecam.accesses, 0u);
}

TEST_F(Pci, FindDeviceLooksAtFunctionZeroOfBusZeroOnly) {
  Ecam ecam;
  fakepci::attach(acpi, ecam);
  ecam.add(1, 0, 0, 0x1AF4, 0x1042);  // bus 1
  // Bit 7 of the header type at 0x0E marks a multi-function device. Even with it set, the search
  // by ID must not reach the match in function 1.
  ecam.add(0, 2, 0, 0x8086, 0x1000).cfg[0x0E] = 0x80;
  ecam.add(0, 2, 1, 0x1AF4, 0x1042);  // function 1
  EXPECT_EQ(pci_find_device(0x1AF4, 0x1042, nullptr), -1);

  ecam.add(0, 9, 0, 0x1AF4, 0x1042);
  ecam.add(0, 12, 0, 0x1AF4, 0x1042);
  PciFunction f{};
  ASSERT_EQ(pci_find_device(0x1AF4, 0x1042, &f), 0);
  EXPECT_EQ(f.bus, 0);
  EXPECT_EQ(f.device, 9);  // the lowest-numbered match
  EXPECT_EQ(f.function, 0);
  EXPECT_EQ(f.vendor_id, 0x1AF4);
  EXPECT_EQ(f.device_id, 0x1042);
  EXPECT_EQ(pci_find_device(0x1AF4, 0x1044, &f), -1);  // vendor matches, device does not
}

TEST_F(Pci, FindClassCountsInBusDeviceFunctionOrder) {
  Ecam ecam;
  // The window ends at bus 3, which puts the controller on bus 5 out of reach.
  ASSERT_EQ(pci_parse_mcfg(acpi.with_mcfg({{ECAM_BASE, 0, 0, 3}})), 0);
  // Every controller gets its own device ID, so the ID returned tells which one the search
  // counted.
  auto xhci = [&](uint8_t bus, uint8_t dev, uint8_t fn, uint16_t id) {
    ecam.add(bus, dev, fn, 0x1B36, id).set_class(0x0C, 0x03, 0x30);
  };
  ecam.add(0, 1, 0, 0x1B36, 0x0001).set_class(0x0C, 0x03, 0x20);  // EHCI: other interface
  xhci(0, 4, 0, 0x000D);
  // A multi-function device whose function 2 is an xHCI.
  ecam.add(0, 6, 0, 0x8086, 0x0001).cfg[0x0E] = 0x80;
  xhci(0, 6, 2, 0x00AA);
  // A single-function device: its function 1 is not looked at.
  ecam.add(0, 7, 0, 0x8086, 0x0002);
  xhci(0, 7, 1, 0x00BB);
  xhci(2, 0, 0, 0x00CC);
  xhci(5, 0, 0, 0x00DD);  // beyond the end bus

  const uint16_t expected[] = {0x000D, 0x00AA, 0x00CC};
  for (uint32_t n = 0; n < 3; n++) {
    PciFunction f{};
    ASSERT_EQ(pci_find_class(0x0C, 0x03, 0x30, n, &f), 0) << n;
    EXPECT_EQ(f.device_id, expected[n]) << n;
  }
  PciFunction f{};
  ASSERT_EQ(pci_find_class(0x0C, 0x03, 0x30, 1, &f), 0);
  EXPECT_EQ(f.bus, 0);
  EXPECT_EQ(f.device, 6);
  EXPECT_EQ(f.function, 2);
  EXPECT_EQ(f.vendor_id, 0x1B36);
  // Index 3 would be a fourth match. It would exist if the scan ran past the end bus or looked at
  // function 1 of the single-function device.
  EXPECT_EQ(pci_find_class(0x0C, 0x03, 0x30, 3, nullptr), -1);
}

TEST_F(Pci, NarrowAccessUsesTheWholeDword) {
  Ecam ecam;
  fakepci::attach(acpi, ecam);
  auto& fn = ecam.add(0, 3, 0, 0x1AF4, 0x1042);
  fn.set_dword(0x04, 0x00100507);
  // Bus, device and function are shifted by 20, 15 and 12, and the offset is rounded down to its
  // dword: 0x47 becomes 0x44, giving base + 0x113044.
  EXPECT_EQ(pci_ecam_addr(1, 2, 3, 0x47), ECAM_BASE + (1u << 20) + (2u << 15) + (3u << 12) + 0x44);
  EXPECT_EQ(pci_cfg_read16(0, 3, 0, 0x06), 0x0010);  // the upper half of the dword at 0x04
  EXPECT_EQ(pci_cfg_read16(0, 3, 0, 0x04), 0x0507);
  EXPECT_EQ(pci_cfg_read8(0, 3, 0, 0x05), 0x05);
  EXPECT_EQ(pci_cfg_read8(0, 3, 0, 0x06), 0x10);

  // A narrow write must keep the other bytes of the dword: 0x00100507 becomes 0xBEEF0507 here,
  // then 0xBEEF1107 after the byte write at 0x05.
  pci_cfg_write16(0, 3, 0, 0x06, 0xBEEF);
  EXPECT_EQ(fn.dword(0x04), 0xBEEF0507u);
  pci_cfg_write8(0, 3, 0, 0x05, 0x11);
  EXPECT_EQ(fn.dword(0x04), 0xBEEF1107u);
  PciFunction f{0, 3, 0, 0x1AF4, 0x1042};
  pci_dev_write32(&f, 0x40, 0xCAFEF00D);
  EXPECT_EQ(pci_dev_read32(&f, 0x40), 0xCAFEF00Du);
  // An absent function reads all ones.
  EXPECT_EQ(pci_cfg_read32(0, 4, 0, 0), 0xFFFFFFFFu);
}

TEST_F(Pci, BarAddresses) {
  Ecam ecam;
  fakepci::attach(acpi, ecam);
  auto& fn = ecam.add(0, 1, 0, 0x1AF4, 0x1042);
  PciFunction f{0, 1, 0, 0x1AF4, 0x1042};
  // The low four bits are flags and are masked off, leaving 0x10000000. The next dword supplies
  // the upper half, so 1 there adds 4 GiB and gives 0x110000000.
  fn.set_dword(0x10, 0x1000000C);  // 64-bit, prefetchable
  fn.set_dword(0x14, 0x1);
  fn.set_dword(0x18, 0x10041008);  // 32-bit, prefetchable
  fn.set_dword(0x1C, 0x0000C001);  // I/O
  EXPECT_EQ(pci_bar_address(&f, 0), 0x110000000ull);
  EXPECT_EQ(pci_bar_address(&f, 2), 0x10041000ull);
  EXPECT_EQ(pci_bar_address(&f, 3), 0u);
  // BARs are numbered 0 to 5; an index past them yields 0, the same answer as for an I/O BAR.
  EXPECT_EQ(pci_bar_address(&f, 6), 0u);
  EXPECT_EQ(pci_map_region(0x110000000ull, 0x1000), 0);
}

TEST_F(Pci, BarSizesRestoreTheBarsAndTheCommandRegister) {
  Ecam ecam;
  fakepci::attach(acpi, ecam);
  auto& fn = ecam.add(0, 1, 0, 0x1AF4, 0x1042);
  PciFunction f{0, 1, 0, 0x1AF4, 0x1042};
  fn.set_bar(0, 0x10040000, 0x10000, false);
  fn.set_io_bar(1, 0xC000);
  // A 64-bit BAR takes two slots, so this one also fills slot 3 and the next one slots 4 and 5.
  fn.set_bar(2, 0x8000004000ull, 0x4000, true);
  // For 8 GiB, no address bit of the low dword is writable. The size shows only in the upper half,
  // so sizing must combine both dwords before inverting the mask.
  fn.set_bar(4, 0x8200000000ull, 0x200000000ull, true);  // larger than 4 GiB
  fn.set16(0x04, 0x0407);

  struct Case {
    uint32_t n;
    uint64_t size;
  };
  const Case cases[] = {{0, 0x10000}, {2, 0x4000}, {4, 0x200000000ull}};
  for (const Case& c : cases) EXPECT_EQ(pci_bar_size(&f, c.n), c.size) << "BAR " << c.n;
  fn.writes.clear();
  EXPECT_EQ(pci_bar_size(&f, 1), 0u);
  EXPECT_TRUE(fn.writes.empty()) << "an I/O BAR is not touched";

  // Memory decoding is off while the BAR holds all ones, and everything comes back.
  fn.writes.clear();
  EXPECT_EQ(pci_bar_size(&f, 2), 0x4000u);
  // The fake records the command register as it stood when a BAR was written. Decoding must be off
  // then, or the function would briefly claim the wrong addresses.
  EXPECT_EQ(fn.command_at_bar_write & PCI_CMD_MEMORY, 0);
  EXPECT_EQ(fn.command(), 0x0407);
  EXPECT_EQ(pci_bar_address(&f, 0), 0x10040000ull);
  EXPECT_EQ(pci_bar_address(&f, 2), 0x8000004000ull);
  EXPECT_EQ(pci_bar_address(&f, 4), 0x8200000000ull);
  bool saw_ones = false;
  // BAR 2 sits at 0x10 + 2 * 4 = 0x18, with its upper half at 0x1C. Without this check, the
  // restore checks above would also pass if no probe had been written.
  for (auto [off, v] : fn.writes) saw_ones |= (off == 0x18 || off == 0x1C) && v == 0xFFFFFFFFu;
  EXPECT_TRUE(saw_ones);
}

TEST_F(Pci, UnimplementedBarHasNoSize) {
  Ecam ecam;
  fakepci::attach(acpi, ecam);
  ecam.add(0, 1, 0, 0x1AF4, 0x1042);
  PciFunction f{0, 1, 0, 0x1AF4, 0x1042};
  EXPECT_EQ(pci_bar_size(&f, 3), 0u);
}

TEST_F(Pci, EnableSetsIoMemoryAndBusMaster) {
  Ecam ecam;
  fakepci::attach(acpi, ecam);
  auto& fn = ecam.add(0, 1, 0, 0x1AF4, 0x1042);
  fn.set_dword(0x04, 0x00100400);  // status bits above, INTx disable set
  PciFunction f{0, 1, 0, 0x1AF4, 0x1042};
  pci_enable_device(&f);
  // Bits 0 to 2 are added to 0x0400, giving 0x0407; the INTx disable bit and the upper half keep
  // their values.
  EXPECT_EQ(fn.dword(0x04), 0x00100407u);
}

TEST_F(Pci, SignatureChecks) {
  // The signature is eight characters including the final space, and whatever follows is ignored,
  // since table signatures have no terminator.
  EXPECT_EQ(pci_rsdp_sig_ok("RSD PTR xx"), 1);
  EXPECT_EQ(pci_rsdp_sig_ok("RSD PTR"), 0);  // the NUL is not the space
  EXPECT_EQ(pci_rsdp_sig_ok(nullptr), 0);
  EXPECT_EQ(pci_sdt_sig_eq("MCFG....", "MCFG"), 1);
  EXPECT_EQ(pci_sdt_sig_eq("MCFX", "MCFG"), 0);
}

}  // namespace
