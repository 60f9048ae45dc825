// Device-tree reader: QEMU's own trees, hand-built trees for each lookup
// rule, and malformed blobs that must yield "not found" without a stray read.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>

#include "drevalcore/fdt/fdt.h"
#include "fixtures/fdt_builder.h"

using test_fdt::Blob;
using test_fdt::Builder;

namespace {

// Each test loads or builds a blob, passes its address to the fdt functions and compares the node
// pointers, values or addresses that come back. A node pointer refers to the node's body, just
// past its name, so this helper walks backwards to recover the name; it expects a node whose name
// is not empty. The hand-built trees are composed from small functions that add nodes to a shared
// builder. The damage tests copy a good blob, break it and run it through exercise, which fails
// when a returned pointer lies outside the blob.
std::string node_name_of(const Blob& blob, const uint8_t* body) {
  // The name sits before the body: NUL-padded text after the begin-node token.
  const uint8_t* p = body - 1;
  while (p > blob.begin() && *p == 0) p--;
  // One past the last character, since the loop above has skipped the NUL padding. The next loop
  // stops at a byte below 0x20, which is the token's final 0x01.
  const uint8_t* e = p + 1;
  while (p > blob.begin() && p[-1] >= 0x20) p--;  // back to the begin-node token
  return std::string(reinterpret_cast<const char*>(p), e - p);
}

// ---------------------------------------------------------------------------
// QEMU virt's trees, dumped at build time.

struct QemuCase {
  const char* file;
  // Must be three letters: the test compares four bytes, the terminating NUL included. The value
  // also names the test instance, so it has to differ between the cases.
  const char* psci_method;
};

class QemuTree : public ::testing::TestWithParam<QemuCase> {
 protected:
  void SetUp() override {
    std::string path = std::string(DREVALCORE_BUILD_DATA) + "/" + GetParam().file;
    blob = test_fdt::load_file(path);
    // A device-tree header is 40 bytes long, so a usable dump is larger. A fatal failure in SetUp
    // keeps the test body from running on a bad blob.
    ASSERT_GT(blob.size, 40u) << "missing " << path << " (dumped by qemu-system-aarch64 at build time)";
  }
  Blob blob;
};

TEST_P(QemuTree, HeaderAndConsoleUart) {
  EXPECT_EQ(fdt_check_header(blob.addr()), 1);
  EXPECT_EQ(fdt_has_end_token(blob.addr()), 1);
  UartInfo u{};
  ASSERT_EQ(fdt_find_console_uart(blob.addr(), &u), 1);
  EXPECT_EQ(u.kind, UART_PL011);
  EXPECT_EQ(u.base, 0x9000000u);
  EXPECT_EQ(u.shift, 2u);
  EXPECT_EQ(u.width, 4u);
}

TEST_P(QemuTree, GicWindowsAndPsciMethod) {
  uint64_t gicd = 0, gicc = 0;
  // Index 0 is the distributor window and index 1 the CPU interface; both come from one "reg"
  // property.
  ASSERT_EQ(fdt_compat_reg_address(blob.addr(), "arm,cortex-a15-gic", 0, &gicd), 1);
  ASSERT_EQ(fdt_compat_reg_address(blob.addr(), "arm,cortex-a15-gic", 1, &gicc), 1);
  EXPECT_EQ(gicd, 0x8000000u);
  EXPECT_EQ(gicc, 0x8010000u);
  EXPECT_EQ(fdt_compat_reg_address(blob.addr(), "arm,gic-400", 0, &gicd), 0);

  const uint8_t* psci = fdt_find_compatible(blob.addr(), "arm,psci-1.0");
  ASSERT_NE(psci, nullptr);
  EXPECT_EQ(psci, fdt_find_compatible(blob.addr(), "arm,psci"));  // a later list entry
  uint32_t len = 0;
  const uint8_t* method = fdt_get_prop(blob.addr(), psci, "method", &len);
  ASSERT_NE(method, nullptr);
  // The property length counts the NUL, so the expected string is built with four bytes. A plain
  // std::string of "hvc" would hold three and compare unequal.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(method), len),
            std::string(GetParam().psci_method, 4));
}

TEST_P(QemuTree, NavigationAndUncalledLookups) {
  const uint8_t* root = fdt_root_node(blob.addr());
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(fdt_prop_u32(blob.addr(), root, "#address-cells", 0), 2u);
  // The property exists but its length is wrong for one cell, so the caller's default of 7 comes
  // back instead of the first four bytes.
  EXPECT_EQ(fdt_prop_u32(blob.addr(), root, "compatible", 7), 7u);  // not 4 bytes long

  // Every child of the root once, in order; the last one is /chosen.
  int children = 0;
  const uint8_t* last = nullptr;
  // Passing null starts the walk, and passing the previous child continues it.
  for (const uint8_t* c = fdt_next_child(blob.addr(), root, nullptr); c;
       c = fdt_next_child(blob.addr(), root, c)) {
    children++;
    last = c;
  }
  // A lower bound instead of an exact count, so the test does not depend on how many devices the
  // dumped machine has.
  EXPECT_GT(children, 40);
  // Comparing pointers shows that the child walk and the lookup by name describe a node in the
  // same way, by its body.
  EXPECT_EQ(last, fdt_find_child(blob.addr(), root, "chosen", 6));
  EXPECT_EQ(node_name_of(blob, last), "chosen");

  const uint8_t* uart = fdt_find_node_by_name(blob.addr(), "pl011");
  ASSERT_NE(uart, nullptr);
  // The search by name ignores the unit address, while fdt_find_child needs the full name with it.
  EXPECT_EQ(uart, fdt_find_child(blob.addr(), root, "pl011@9000000", 13));
  // The part before the unit address must match completely; a prefix of it is not enough.
  EXPECT_EQ(fdt_find_node_by_name(blob.addr(), "pl01"), nullptr);
  EXPECT_EQ(fdt_find_device_type(blob.addr(), "memory"),
            fdt_find_node_by_name(blob.addr(), "memory"));
  // Two null results would satisfy the comparison above, so this line makes sure that the node was
  // really found.
  EXPECT_NE(fdt_find_device_type(blob.addr(), "memory"), nullptr);
  EXPECT_EQ(fdt_first_prop_u32(blob.addr(), "#size-cells", 0), 2u);  // the root's, first
  uint32_t len = 0;
  const uint8_t* sp = fdt_find_first_prop(blob.addr(), "stdout-path", &len);
  ASSERT_NE(sp, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(sp), "/pl011@9000000");
}

INSTANTIATE_TEST_SUITE_P(Dumps, QemuTree,
                         ::testing::Values(QemuCase{"virt.dtb", "hvc"},
                                           QemuCase{"virt-el2.dtb", "smc"}),
                         [](const auto& info) { return std::string(info.param.psci_method); });

// ---------------------------------------------------------------------------
// The console UART lookup on hand-built trees.

void pl011_at_root(Builder& b, const std::string& name, uint64_t addr) {
  // The explicit length 23 (9 + 1 + 13) carries the NUL between the two names into the string;
  // without it the list would end at "arm,pl011". The "reg" cells follow the root that tree()
  // builds, with two address cells and one size cell: 0x123456789 becomes 0x1, 0x23456789.
  b.begin(name)
      .str("compatible", std::string("arm,pl011\0arm,primecell", 23))
      .cells("reg", {uint32_t(addr >> 32), uint32_t(addr), 0x1000})
      .end();
}

// A bus "soc" with one address and one size cell; `ranges` null leaves the
// property out, an empty list makes it empty.
void soc_begin(Builder& b, const std::vector<uint32_t>* ranges) {
  // The node is left open so that the caller can add children, and the caller must close it with
  // end().
  b.begin("soc").cells("#address-cells", {1}).cells("#size-cells", {1});
  if (ranges) {
    std::vector<uint8_t> v;
    for (uint32_t c : *ranges) {
      // Device-tree cells are big-endian, so each value is appended as four bytes and not copied
      // in host order.
      v.resize(v.size() + 4);
      test_fdt::put_be32(&v[v.size() - 4], c);
    }
    b.prop("ranges", v);
  }
}

// A UART node below a one-cell bus.
void uart_node(Builder& b, const std::string& name, const std::string& compat, uint32_t addr,
               std::function<void(Builder&)> extra = nullptr) {
  b.begin(name).str("compatible", compat).cells("reg", {addr, 0x100});
  // Runs while the node is still open, so that the extra properties belong to the UART.
  if (extra) extra(b);
  b.end();
}

// Root (two address cells, one size cell) with /chosen "stdout-path" and
// whatever `body` adds before it.
Blob tree(const std::string& stdout_path, std::function<void(Builder&)> body,
          bool end_token = true) {
  Builder b;
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {1});
  body(b);
  // /chosen comes after the body, so the lookup has to pass the other nodes to reach it.
  b.begin("chosen").str("stdout-path", stdout_path).end();
  b.end();
  return b.blob(end_token);
}

// Its address is what counts: a pointer to an empty list writes an empty "ranges", which maps
// addresses unchanged, while a null pointer leaves the property out.
const std::vector<uint32_t> kEmpty;

// soc (empty ranges) holding serial@1000, a PL011 unless told otherwise.
std::function<void(Builder&)> soc_with_uart(const std::string& compat = "arm,pl011",
                                            std::function<void(Builder&)> extra = nullptr) {
  // Captures by value, because the returned function outlives the arguments it was made from.
  return [=](Builder& b) {
    soc_begin(b, &kEmpty);
    uart_node(b, "serial@1000", compat, 0x1000, extra);
    b.end();
  };
}

std::function<void(Builder&)> with_alias(const std::string& alias, const std::string& target) {
  return [=](Builder& b) {
    b.begin("aliases").str(alias, target).end();
    soc_with_uart()(b);
  };
}

// `levels` nested buses with empty ranges, the innermost holding serial@40.
std::function<void(Builder&)> nested(int levels) {
  return [=](Builder& b) {
    for (int i = 0; i < levels; i++)
      b.begin("b" + std::to_string(i)).cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges");
    uart_node(b, "serial@40", "arm,pl011", 0x40);
    for (int i = 0; i < levels; i++) b.end();
  };
}

std::string nested_path(int levels) {
  // Must mirror the names used in nested(): two levels give "/b0/b1/serial@40", which has three
  // components.
  std::string p;
  for (int i = 0; i < levels; i++) p += "/b" + std::to_string(i);
  return p + "/serial@40";
}

// One row of the console table. The blob is built by a function, so the work happens inside the
// test and a failure is reported under the row's name. `want` is compared only when `found` is 1.
struct UartCase {
  const char* what;
  std::function<Blob()> make;
  int32_t found;
  UartInfo want;
};

// Limits are pinned from both sides. An alias of 31 characters resolves and one of 32 does not;
// nested_path(6) has seven components and is found, while nested_path(7) has eight and is refused.
// When a limit in the reader changes, both rows of its pair have to move.
const UartCase kUartCases[] = {
    {"plain path at the root", [] { return tree("/pl011@9000000", [](Builder& b) { pl011_at_root(b, "pl011@9000000", 0x9000000); }); },
      1, {UART_PL011, 0x9000000, 2, 4}},
    {"64-bit reg address", [] { return tree("/u@0", [](Builder& b) { pl011_at_root(b, "u@0", 0x123456789ull); }); },
      1, {UART_PL011, 0x123456789ull, 2, 4}},
    {"alias with options", [] { return tree("serial0:115200n8", with_alias("serial0", "/soc/serial@1000")); },
      1, {UART_PL011, 0x1000, 2, 4}},
    {"unknown alias", [] { return tree("serial1", with_alias("serial0", "/soc/serial@1000")); }, 0, {}},
    {"alias not an absolute path", [] { return tree("serial0", with_alias("serial0", "soc/serial@1000")); }, 0, {}},
    {"alias of 31 characters", [] { return tree(std::string(31, 'a'), with_alias(std::string(31, 'a'), "/soc/serial@1000")); },
      1, {UART_PL011, 0x1000, 2, 4}},
    {"alias of 32 characters", [] { return tree(std::string(32, 'a'), with_alias(std::string(32, 'a'), "/soc/serial@1000")); }, 0, {}},
    {"component without its unit address", [] { return tree("/soc/serial", soc_with_uart()); }, 0, {}},
    {"repeated and trailing slashes", [] { return tree("//soc///serial@1000/", soc_with_uart()); },
      1, {UART_PL011, 0x1000, 2, 4}},
    {"empty path", [] { return tree("", soc_with_uart()); }, 0, {}},
    {"only options", [] { return tree(":115200", soc_with_uart()); }, 0, {}},
    {"path of the root", [] { return tree("/", soc_with_uart()); }, 0, {}},
    {"missing node", [] { return tree("/soc/serial@2000", soc_with_uart()); }, 0, {}},
    {"seven components", [] { return tree(nested_path(6), nested(6)); }, 1, {UART_PL011, 0x40, 2, 4}},
    {"eight components", [] { return tree(nested_path(7), nested(7)); }, 0, {}},
    {"bus without ranges", [] {
       return tree("/soc/serial@1000", [](Builder& b) {
         // With no "ranges" the bus addresses have no meaning to the parent, so the UART is not
         // found even though its node is complete.
         soc_begin(b, nullptr);
         uart_node(b, "serial@1000", "arm,pl011", 0x1000);
         b.end();
       });
     }, 0, {}},
    {"ranges translate through the matching entry", [] {
       // A row is one child cell, two parent cells and one size cell. 0x1800 lies past the first
       // window (0 to 0x7FF) but 0x800 into the second, which gives 0x40000000 + 0x800.
       static const std::vector<uint32_t> r = {0x0, 0x0, 0x20000000, 0x800,
                                               0x1000, 0x0, 0x40000000, 0x1000};
       return tree("/soc/serial@1800", [](Builder& b) {
         soc_begin(b, &r);
         uart_node(b, "serial@1800", "arm,pl011", 0x1800);
         b.end();
       });
     }, 1, {UART_PL011, 0x40000800, 2, 4}},
    {"address outside every range", [] {
       // The window covers 0 to 0x7FF, so 0x1000 has no translation. The lookup must then fail and
       // not hand back the raw bus address.
       static const std::vector<uint32_t> r = {0x0, 0x0, 0x20000000, 0x800};
       return tree("/soc/serial@1000", [](Builder& b) {
         soc_begin(b, &r);
         uart_node(b, "serial@1000", "arm,pl011", 0x1000);
         b.end();
       });
     }, 0, {}},
    {"two buses translate in turn", [] {
       static const std::vector<uint32_t> outer = {0x0, 0x0, 0x10000000, 0x1000000};
       // Three cells here, because the parent bus has one address cell. 0x100 becomes 0x200100 on
       // soc, and the outer window then adds 0x10000000 to give 0x10200100.
       static const std::vector<uint32_t> inner = {0x0, 0x200000, 0x10000};
       return tree("/soc/sub/serial@100", [](Builder& b) {
         soc_begin(b, &outer);
         b.begin("sub").cells("#address-cells", {1}).cells("#size-cells", {1});
         b.cells("ranges", {inner[0], inner[1], inner[2]});
         uart_node(b, "serial@100", "arm,pl011", 0x100);
         b.end().end();
       });
     }, 1, {UART_PL011, 0x10200100, 2, 4}},
    {"16550 with defaults", [] { return tree("/soc/serial@1000", soc_with_uart("ns16550a")); },
      1, {UART_16550, 0x1000, 0, 1}},
    {"16550 with reg-shift 2 and reg-io-width 4", [] {
       return tree("/soc/serial@1000", soc_with_uart("snps,dw-apb-uart", [](Builder& b) {
         // Both properties override the 16550 defaults of the row above, which are shift 0 and
         // width 1.
         b.cells("reg-shift", {2}).cells("reg-io-width", {4});
       }));
     }, 1, {UART_16550, 0x1000, 2, 4}},
    {"16550 with reg-shift 3", [] {
       // A register layout that the reader does not accept makes the whole lookup fail; it is not
       // rounded to a layout it does accept. The next row checks the same for the access width.
       return tree("/soc/serial@1000", soc_with_uart("ns16550", [](Builder& b) { b.cells("reg-shift", {3}); }));
     }, 0, {}},
    {"16550 with reg-io-width 2", [] {
       return tree("/soc/serial@1000", soc_with_uart("ns16550", [](Builder& b) { b.cells("reg-io-width", {2}); }));
     }, 0, {}},
    {"PL011 AXI", [] { return tree("/soc/serial@1000", soc_with_uart("arm,pl011-axi")); }, 1, {UART_PL011, 0x1000, 2, 4}},
    {"compatible that is only a prefix", [] { return tree("/soc/serial@1000", soc_with_uart("arm,pl01")); }, 0, {}},
    {"unknown compatible", [] { return tree("/soc/serial@1000", soc_with_uart("acme,uart")); }, 0, {}},
    {"no compatible", [] {
       return tree("/soc/serial@1000", [](Builder& b) {
         soc_begin(b, &kEmpty);
         // Written by hand because uart_node() adds a "compatible" to its node.
         b.begin("serial@1000").cells("reg", {0x1000, 0x100}).end();
         b.end();
       });
     }, 0, {}},
    {"status disabled", [] {
       return tree("/soc/serial@1000", soc_with_uart("arm,pl011", [](Builder& b) { b.str("status", "disabled"); }));
     }, 0, {}},
    {"status ok", [] {
       return tree("/soc/serial@1000", soc_with_uart("arm,pl011", [](Builder& b) { b.str("status", "ok"); }));
     }, 1, {UART_PL011, 0x1000, 2, 4}},
    {"no reg", [] {
       return tree("/soc/serial@1000", [](Builder& b) {
         soc_begin(b, &kEmpty);
         b.begin("serial@1000").str("compatible", "arm,pl011").end();
         b.end();
       });
     }, 0, {}},
    {"parent with three address cells", [] {
       return tree("/soc/serial@1000", [](Builder& b) {
         b.begin("soc").cells("#address-cells", {3}).cells("#size-cells", {1}).empty("ranges");
         // The "reg" is well formed for its parent, with three address cells and one size cell, so
         // the refusal comes from the cell count alone.
         b.begin("serial@1000").str("compatible", "arm,pl011").cells("reg", {0, 0, 0x1000, 0x100}).end();
         b.end();
       });
     }, 0, {}},
    {"no /chosen", [] {
       // Built without tree(), which would add the /chosen node that this row leaves out.
       Builder b;
       b.begin("").cells("#address-cells", {2}).cells("#size-cells", {1});
       pl011_at_root(b, "pl011@9000000", 0x9000000);
       b.end();
       return b.blob();
     }, 0, {}},
    {"no end token", [] {
       return tree("/pl011@9000000", [](Builder& b) { pl011_at_root(b, "pl011@9000000", 0x9000000); }, false);
     }, 0, {}},
};

TEST(FdtConsoleUart, Cases) {
  for (const UartCase& c : kUartCases) {
    SCOPED_TRACE(c.what);
    Blob blob = c.make();
    // A header that passes here means that a result of 0 below comes from the lookup rule under
    // test and not from a badly built blob.
    ASSERT_EQ(fdt_check_header(blob.addr()), 1);
    // Starts with values that no row expects, so a field that the lookup leaves unwritten shows up
    // in the checks.
    UartInfo u{7, 7, 7, 7};
    EXPECT_EQ(fdt_find_console_uart(blob.addr(), &u), c.found);
    if (c.found) {
      EXPECT_EQ(u.kind, c.want.kind);
      EXPECT_EQ(u.base, c.want.base);
      EXPECT_EQ(u.shift, c.want.shift);
      EXPECT_EQ(u.width, c.want.width);
    } else {
      EXPECT_EQ(u.kind, UART_NONE);  // the output starts out cleared
      EXPECT_EQ(u.base, 0u);
      EXPECT_EQ(u.width, 1u);
    }
  }
}

// ---------------------------------------------------------------------------
// Register windows by compatible string.

constexpr const char* kGic = "arm,cortex-a15-gic";

TEST(FdtRegAddress, DisabledNodeSkippedForTheNext) {
  Builder b;
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {1});
  // A disabled node that matches and has a complete "reg": the lookup must pass over it and go on
  // to intc@8.
  b.begin("intc@1").str("compatible", kGic).str("status", "disabled")
      .cells("reg", {0, 0x1000000, 0x1000, 0, 0x1010000, 0x1000}).end();
  // The length 30 (11 + 1 + 18) keeps the NUL between the names, so the wanted name is the second
  // entry of the list. Entry 0 of the "reg" joins 0x1 and 0x8000000 into 0x108000000.
  b.begin("intc@8").str("compatible", std::string("arm,gic-400\0arm,cortex-a15-gic", 30))
      .str("status", "okay").cells("reg", {0x1, 0x8000000, 0x1000, 0x2, 0x8010000, 0x1000}).end();
  b.end();
  Blob blob = b.blob();

  // Index 2 is the first one past the two entries. With 0xFFFFFFFF, multiplying by the three cells
  // of an entry overflows 32 bits, so a wrapped offset must not pass for a valid entry.
  struct { uint32_t index; int32_t ok; uint64_t addr; } cases[] = {
      {0, 1, 0x108000000ull}, {1, 1, 0x208010000ull}, {2, 0, 0}, {0xFFFFFFFFu, 0, 0}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.index);
    uint64_t a = 0;
    EXPECT_EQ(fdt_compat_reg_address(blob.addr(), kGic, c.index, &a), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, c.addr);
    }
  }
  // The plain search does not look at "status".
  EXPECT_EQ(node_name_of(blob, fdt_find_compatible(blob.addr(), kGic)), "intc@1");
  // A null output pointer is refused with 0, even though the node exists.
  EXPECT_EQ(fdt_compat_reg_address(blob.addr(), kGic, 0, nullptr), 0);
}

TEST(FdtRegAddress, CellCounts) {
  // ac and sc are the parent's address and size cell counts. With 2 and 1 an entry takes three
  // cells, so index 2 starts at cell 6 and 0xB, 0x30 give 0xB00000030. The cut row has that
  // address complete but lacks the size, and the entry is still refused.
  struct Case {
    uint32_t ac, sc;
    std::vector<uint32_t> reg;
    uint32_t index;
    int32_t ok;
    uint64_t addr;
  } cases[] = {
      {2, 1, {0, 0x10, 0x100, 0xA, 0x20, 0x100, 0xB, 0x30, 0x100}, 2, 1, 0xB00000030ull},
      {2, 1, {0, 0x10, 0x100, 0xA, 0x20, 0x100, 0xB, 0x30}, 2, 0, 0},  // third entry cut short
      {1, 0, {0x10, 0x20, 0x30}, 2, 1, 0x30},
      {1, 2, {0x10, 0, 0x100, 0x20, 0, 0x100}, 1, 1, 0x20},
      {2, 2, {0, 0x10, 0, 0x100}, 0, 1, 0x10},
      {3, 1, {0, 0, 0x10, 0x100}, 0, 0, 0},
      {2, 3, {0, 0x10, 0, 0, 0x100}, 0, 0, 0},
      {0, 1, {0x100}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ac << "/" << c.sc << " index " << c.index);
    Builder b;
    b.begin("");
    // The counts go on the bus and not on the device, since a node's "reg" is read with the cell
    // counts of its parent.
    b.begin("bus").cells("#address-cells", {c.ac}).cells("#size-cells", {c.sc}).empty("ranges");
    std::vector<uint8_t> reg(c.reg.size() * 4);
    for (size_t i = 0; i < c.reg.size(); i++) test_fdt::put_be32(&reg[4 * i], c.reg[i]);
    b.begin("dev").str("compatible", "acme,dev").prop("reg", reg).end();
    b.end().end();
    Blob blob = b.blob();
    uint64_t a = 0;
    EXPECT_EQ(fdt_compat_reg_address(blob.addr(), "acme,dev", c.index, &a), c.ok);
    if (c.ok) {
      EXPECT_EQ(a, c.addr);
    }
  }
}

TEST(FdtRegAddress, RootNeverMatchesAndDepthIsBounded) {
  {
    Builder b;
    b.begin("").str("compatible", "acme,board").cells("reg", {0, 0x10, 0x10}).end();
    Blob blob = b.blob();
    uint64_t a = 0;
    EXPECT_NE(fdt_find_compatible(blob.addr(), "acme,board"), nullptr);
    // The root has no parent whose cell counts could describe its "reg", so the address lookup
    // refuses it although the plain search finds it.
    EXPECT_EQ(fdt_compat_reg_address(blob.addr(), "acme,board", 0, &a), 0);
  }
  // The root is level 1; a node at level 12 is found, one at level 13 is not.
  for (int level : {12, 13}) {
    SCOPED_TRACE(level);
    Builder b;
    b.begin("");
    // Adds level - 2 buses between the root and the device: for level 12 that is ten, and 1 + 10 +
    // 1 makes 12.
    for (int i = 2; i < level; i++)
      b.begin("b").cells("#address-cells", {1}).cells("#size-cells", {1}).empty("ranges");
    b.begin("dev").str("compatible", "acme,deep").cells("reg", {0x44, 0x4}).end();
    for (int i = 2; i < level; i++) b.end();
    b.end();
    Blob blob = b.blob();
    uint64_t a = 0;
    EXPECT_EQ(fdt_compat_reg_address(blob.addr(), "acme,deep", 0, &a), level == 12 ? 1 : 0);
    if (level == 12) {
      EXPECT_EQ(a, 0x44u);
    }
    // The search by compatible string finds the node at both depths; the bound applies to the
    // address lookup.
    EXPECT_NE(fdt_find_compatible(blob.addr(), "acme,deep"), nullptr);
  }
}

TEST(FdtRegAddress, MissingEndTokenRefusedButCompatibleAnswers) {
  Builder b;
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {1});
  b.begin("intc@8").str("compatible", kGic).cells("reg", {0, 0x8000000, 0x1000}).end();
  b.end();
  Blob with = b.blob(true), without = b.blob(false);
  uint64_t a = 0;
  // The complete blob must succeed first, so that the refusal below can only come from the missing
  // end token.
  EXPECT_EQ(fdt_compat_reg_address(with.addr(), kGic, 0, &a), 1);
  EXPECT_EQ(fdt_has_end_token(without.addr()), 0);
  EXPECT_EQ(fdt_compat_reg_address(without.addr(), kGic, 0, &a), 0);
  const uint8_t* n = fdt_find_compatible(without.addr(), kGic);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(node_name_of(without, n), "intc@8");
}

// ---------------------------------------------------------------------------
// Properties and children.

TEST(FdtNodes, PropertiesAndChildren) {
  Builder b;
  // The no-op tokens before the root and among its properties have to be skipped. "wide" holds two
  // cells, so reading it as one number returns the default of 9, although fdt_get_prop finds all 8
  // bytes.
  b.nop().begin("").nop().cells("#address-cells", {1}).prop("wide", {0, 0, 0, 5, 0, 0, 0, 6});
  b.begin("a").str("compatible", "acme,a").begin("x").end();
  b.str("compatible", "acme,late").end();  // after a child ended: not a's property
  b.nop().begin("b@1").end();
  b.begin("c").str("device_type", "cpu").end();
  b.end();
  Blob blob = b.blob();
  uint64_t d = blob.addr();

  const uint8_t* root = fdt_root_node(d);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(fdt_prop_u32(d, root, "#address-cells", 9), 1u);
  EXPECT_EQ(fdt_prop_u32(d, root, "wide", 9), 9u);
  EXPECT_EQ(fdt_prop_u32(d, root, "#size-cells", 9), 9u);
  uint32_t len = 0;
  ASSERT_NE(fdt_get_prop(d, root, "wide", &len), nullptr);
  EXPECT_EQ(len, 8u);
  EXPECT_EQ(fdt_get_prop(d, root, "wid", &len), nullptr);

  std::vector<std::string> names;
  for (const uint8_t* c = fdt_next_child(d, root, nullptr); c; c = fdt_next_child(d, root, c))
    names.push_back(node_name_of(blob, c));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b@1", "c"}));

  const uint8_t* a = fdt_find_child(d, root, "a", 1);
  ASSERT_NE(a, nullptr);
  const uint8_t* x = fdt_next_child(d, a, nullptr);
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(fdt_next_child(d, x, nullptr), nullptr);
  // x sits one level too deep. Taking it as a starting point would continue the walk from the
  // wrong place.
  EXPECT_EQ(fdt_next_child(d, root, x), nullptr);  // x is not a child of the root
  EXPECT_EQ(fdt_find_child(d, root, "b@1", 3), fdt_next_child(d, root, a));
  EXPECT_EQ(fdt_find_child(d, root, "b", 1), nullptr);
  // The length argument ends the comparison, so callers can pass part of a longer path without
  // copying it.
  EXPECT_EQ(fdt_find_child(d, root, "b@1x", 3), fdt_find_child(d, root, "b@1", 3));  // by length

  EXPECT_EQ(fdt_find_compatible(d, "acme,a"), a);
  // A property after a child node must be credited neither to the child nor to the node around it.
  EXPECT_EQ(fdt_find_compatible(d, "acme,late"), nullptr);
  EXPECT_EQ(fdt_find_first_prop(d, "acme,late", nullptr), nullptr);
  EXPECT_EQ(fdt_find_device_type(d, "cpu"), fdt_find_child(d, root, "c", 1));
  EXPECT_EQ(fdt_find_device_type(d, "cp"), nullptr);
  EXPECT_EQ(fdt_find_node_by_name(d, "b"), fdt_find_child(d, root, "b@1", 3));

  // Node pointers from outside the structure block are refused.
  EXPECT_EQ(fdt_get_prop(d, blob.begin(), "wide", &len), nullptr);
  EXPECT_EQ(fdt_get_prop(d, root + 1, "wide", &len), nullptr);
  EXPECT_EQ(fdt_next_child(d, nullptr, nullptr), nullptr);
}

TEST(FdtNodes, RootMustBeFirstNode) {
  Builder b;
  // Puts a property ahead of the first node. The header check still passes because it does not
  // look at the tokens; finding the root is what fails.
  b.cells("stray", {1}).begin("").end();
  Blob blob = b.blob();
  EXPECT_EQ(fdt_check_header(blob.addr()), 1);
  EXPECT_EQ(fdt_root_node(blob.addr()), nullptr);
  EXPECT_EQ(fdt_find_node_by_name(blob.addr(), ""), nullptr);
}

// ---------------------------------------------------------------------------
// Malformed blobs.

// Runs every lookup; whatever is found must lie inside the blob.
void exercise(const Blob& blob) {
  uint64_t d = blob.addr();
  uint32_t len = 0;
  uint64_t a = 0;
  UartInfo u{};
  fdt_check_header(d);
  fdt_has_end_token(d);
  fdt_find_console_uart(d, &u);
  // The results of these calls are dropped: on a damaged blob either answer is acceptable, and the
  // call is made to see that it returns without touching foreign memory.
  fdt_compat_reg_address(d, kGic, 1, &a);
  fdt_compat_reg_address(d, "arm,pl011", 0, &a);
  const uint8_t* found[] = {
      fdt_find_compatible(d, kGic),
      fdt_find_compatible(d, "arm,psci-1.0"),
      fdt_find_first_prop(d, "reg", &len),
      fdt_find_device_type(d, "memory"),
      fdt_find_node_by_name(d, "chosen"),
  };
  for (const uint8_t* p : found)
    if (p) {
      EXPECT_TRUE(blob.contains(p));
    }
  const uint8_t* root = fdt_root_node(d);
  // Having no root is a valid outcome for a damaged blob, and without one there is nothing to
  // walk.
  if (!root) return;
  EXPECT_TRUE(blob.contains(root));
  int n = 0;
  // The count keeps the test finite even if damage makes the walk repeat itself.
  for (const uint8_t* c = fdt_next_child(d, root, nullptr); c && n < 1000; c = fdt_next_child(d, root, c), n++) {
    EXPECT_TRUE(blob.contains(c));
    const uint8_t* v = fdt_get_prop(d, c, "compatible", &len);
    if (v) {
      // Both ends are checked, because a damaged length can run past the blob while the start of
      // the value still lies inside it.
      EXPECT_TRUE(blob.contains(v) && blob.contains(v + len));
    }
    fdt_prop_u32(d, c, "reg", 0);
  }
  fdt_find_child(d, root, "chosen", 6);
}

// Holds one node for each address lookup, a GIC at the root and a UART behind a bus, with /chosen
// last. The malformed tests start from it, so both lookups must succeed while it is intact.
Blob sample_tree() {
  Builder b;
  b.begin("").cells("#address-cells", {2}).cells("#size-cells", {1});
  b.begin("intc@8000000").str("compatible", kGic).cells("reg", {0, 0x8000000, 0x1000, 0, 0x8010000, 0x1000}).end();
  soc_with_uart()(b);
  b.begin("chosen").str("stdout-path", "/soc/serial@1000").end();
  b.end();
  return b.blob();
}

// The same blob with its structure block cut to `len` bytes; the memory ends there too.
Blob cut_struct(const Blob& full, uint32_t len) {
  uint32_t off = full.get32(test_fdt::H_OFF_STRUCT);
  // Only the bytes before the cut are kept, so the strings block has to lie ahead of the structure
  // block. Both size fields then shrink to match; otherwise the header check would refuse the blob
  // before any token is read.
  std::vector<uint8_t> bytes(full.begin(), full.begin() + off + len);
  Blob b(bytes);
  b.set32(test_fdt::H_TOTALSIZE, off + len);
  b.set32(test_fdt::H_SIZE_STRUCT, len);
  return b;
}

TEST(FdtMalformed, HeaderChecks) {
  Blob good = sample_tree();
  uint32_t total = good.get32(test_fdt::H_TOTALSIZE);
  uint32_t off_struct = good.get32(test_fdt::H_OFF_STRUCT);
  uint32_t size_struct = good.get32(test_fdt::H_SIZE_STRUCT);
  uint32_t off_strings = good.get32(test_fdt::H_OFF_STRINGS);
  uint32_t size_strings = good.get32(test_fdt::H_SIZE_STRINGS);
  // The values sit right at the limits: 39 is one byte less than a header, and the "+ 1" rows end
  // one byte past totalsize. In the wrap rows offset plus size is 0x100000001, which a 32-bit sum
  // would turn into 1 and accept.
  struct Case {
    const char* what;
    uint32_t field, value;
  } cases[] = {
      {"bad magic", test_fdt::H_MAGIC, 0xedfe0dd0},
      {"totalsize below the header", test_fdt::H_TOTALSIZE, 39},
      {"totalsize short of the structure block", test_fdt::H_TOTALSIZE, total - 1},
      {"structure block past totalsize", test_fdt::H_SIZE_STRUCT, total - off_struct + 1},
      {"strings block past totalsize", test_fdt::H_SIZE_STRINGS, total - off_strings + 1},
      {"structure offset wraps 32 bits", test_fdt::H_OFF_STRUCT, 0xFFFFFFFFu - size_struct + 2},
      {"strings offset wraps 32 bits", test_fdt::H_OFF_STRINGS, 0xFFFFFFFFu - size_strings + 2},
      {"structure size wraps 32 bits", test_fdt::H_SIZE_STRUCT, 0xFFFFFFFFu},
  };
  EXPECT_EQ(fdt_check_header(good.addr()), 1);
  EXPECT_EQ(fdt_check_header(0), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Damage goes into a fresh copy, so the cases do not add up.
    Blob bad(good.bytes());
    bad.set32(c.field, c.value);
    EXPECT_EQ(fdt_check_header(bad.addr()), 0);
    EXPECT_EQ(fdt_root_node(bad.addr()), nullptr);
    EXPECT_EQ(fdt_find_compatible(bad.addr(), kGic), nullptr);
    UartInfo u{};
    EXPECT_EQ(fdt_find_console_uart(bad.addr(), &u), 0);
    exercise(bad);
  }
  // The end token must close a whole number of tokens.
  for (uint32_t size : {0u, 2u, size_struct - 2}) {
    // 0 leaves no token at all, 2 leaves half of one, and size_struct - 2 cuts the end token in
    // the middle.
    Blob bad(good.bytes());
    bad.set32(test_fdt::H_SIZE_STRUCT, size);
    EXPECT_EQ(fdt_has_end_token(bad.addr()), 0) << size;
  }
}

TEST(FdtMalformed, HostileStructureBlock) {
  Blob good = sample_tree();
  uint32_t off_struct = good.get32(test_fdt::H_OFF_STRUCT);
  uint32_t size_struct = good.get32(test_fdt::H_SIZE_STRUCT);
  // Offsets of the tokens in the structure block.
  auto find_token = [&](uint32_t tok, int nth) {
    for (uint32_t o = off_struct; o + 4 <= off_struct + size_struct; o += 4)
      if (good.get32(o) == tok && nth-- == 0) return o;
    return 0u;
  };
  // A property is its token, the length at +4, the name offset at +8 and the value from +12. The
  // cases below overwrite these words.
  uint32_t first_prop = find_token(3, 0);
  ASSERT_NE(first_prop, 0u);

  struct Case {
    const char* what;
    std::function<void(Blob&)> damage;
  } cases[] = {
      {"property length past the block", [&](Blob& b) { b.set32(first_prop + 4, 0xFFFFFFF0u); }},
      {"property length to the byte past the block",
       [&](Blob& b) { b.set32(first_prop + 4, off_struct + size_struct - (first_prop + 12) + 1); }},
      {"property name offset past the strings", [&](Blob& b) { b.set32(first_prop + 8, 0xFFFFFF00u); }},
      {"property name without its NUL", [&](Blob& b) {
         // Shortens the strings block by one byte, which cuts the NUL off its last name. A name
         // comparison must stop at the end of the block and not run on to find one.
         b.set32(test_fdt::H_SIZE_STRINGS, b.get32(test_fdt::H_SIZE_STRINGS) - 1);
       }},
      {"unknown token", [&](Blob& b) { b.set32(find_token(2, 0), 7); }},
      {"end token inside the root", [&](Blob& b) { b.set32(find_token(2, 0), 9); }},
      {"extra begin nodes", [&](Blob& b) {
         // Turns each word equal to 2 into a begin-node token, cell values included, so nodes keep
         // nesting and none is closed.
         for (uint32_t o = off_struct; o + 4 <= off_struct + size_struct; o += 4)
           if (b.get32(o) == 2) b.set32(o, 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Blob bad(good.bytes());
    c.damage(bad);
    exercise(bad);
  }
  {
    Blob bad(good.bytes());
    bad.set32(first_prop + 4, 0xFFFFFFF0u);  // the root's "#address-cells"
    // A length that reaches past the block must hide the property, not return a pointer with a
    // length that can't be trusted. The console lookup then fails as well, though the UART node
    // itself is intact.
    EXPECT_EQ(fdt_get_prop(bad.addr(), fdt_root_node(bad.addr()), "#address-cells", nullptr), nullptr);
    UartInfo u{};
    EXPECT_EQ(fdt_find_console_uart(bad.addr(), &u), 0);
  }
}

TEST(FdtMalformed, NodeNameRunsOffTheBlock) {
  Builder b;
  b.begin("").begin("abcdefgh");  // 8 characters, then the NUL and padding
  Blob full = b.blob(false);
  uint32_t size = full.get32(test_fdt::H_SIZE_STRUCT);
  // The eight characters fill two words, and the NUL with its padding fills a third. Dropping
  // those 4 bytes leaves a name that reaches the end of the block with no terminator.
  Blob bad = cut_struct(full, size - 4);  // the block ends right after "abcdefgh"
  EXPECT_EQ(fdt_check_header(bad.addr()), 1);
  const uint8_t* root = fdt_root_node(bad.addr());
  ASSERT_NE(root, nullptr);
  // The root is still usable, but a child whose name has no end must be treated as absent.
  EXPECT_EQ(fdt_next_child(bad.addr(), root, nullptr), nullptr);
  EXPECT_EQ(fdt_find_node_by_name(bad.addr(), "abcdefgh"), nullptr);
  exercise(bad);
}

TEST(FdtMalformed, EveryTruncation) {
  Blob full = sample_tree();
  uint32_t size = full.get32(test_fdt::H_SIZE_STRUCT);
  // Steps by single bytes, so cuts in the middle of a token, a name or a value are covered as
  // well.
  for (uint32_t len = 0; len < size; len++) {
    SCOPED_TRACE(len);
    Blob cut = cut_struct(full, len);
    exercise(cut);
    uint64_t a = 0;
    UartInfo u{};
    // Every cut removes at least part of the end token, so both lookups must refuse, even at
    // lengths where the node they want is still complete.
    EXPECT_EQ(fdt_compat_reg_address(cut.addr(), kGic, 0, &a), 0);
    EXPECT_EQ(fdt_find_console_uart(cut.addr(), &u), 0);
  }
  UartInfo u{};
  // The uncut tree has to succeed, or the refusals above would prove nothing.
  EXPECT_EQ(fdt_find_console_uart(full.addr(), &u), 1);
  EXPECT_EQ(u.base, 0x1000u);
}

TEST(FdtMalformed, RandomDamageToQemuTree) {
  Blob qemu = test_fdt::load_file(std::string(DREVALCORE_BUILD_DATA) + "/virt.dtb");
  ASSERT_GT(qemu.size, 40u);
  uint32_t off_struct = qemu.get32(test_fdt::H_OFF_STRUCT);
  uint32_t words = qemu.get32(test_fdt::H_SIZE_STRUCT) / 4;
  // A fixed seed repeats the same damage on each run, so a failure can be reproduced.
  uint32_t seed = 12345;
  // The comma operator updates the seed and then returns it without its low 8 bits, which in a
  // generator modulo 2^32 repeat after short periods.
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
  // 1, 2, 3, 4 and 9 are the device-tree tokens, so damage can open, close or end nodes in odd
  // places. The large values turn lengths and offsets into ones that overflow or leave the block.
  const uint32_t nasty[] = {0, 1, 2, 3, 4, 9, 0xFFFFFFFFu, 0x80000000u, 0x00100000u};
  for (int iter = 0; iter < 300; iter++) {
    Blob bad(qemu.bytes());
    for (int k = 0; k < 3; k++)
      bad.set32(off_struct + 4 * (rnd() % words), nasty[rnd() % std::size(nasty)]);
    exercise(bad);
  }
}

}  // namespace
