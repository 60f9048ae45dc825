// Fake PCI for the host tests: ACPI tables in host memory, an ECAM window of
// configuration spaces that emulate BAR sizing, and modern virtio devices
// whose register BAR is a fake MMIO range and whose rings are the driver's
// heap memory (addresses are host pointers: memory is identity-mapped).
//
//   fakepci::Acpi acpi; acpi.mcfg({{ECAM_BASE, 0, 0, 255}});   // RSDP -> XSDT -> MCFG
//   fakepci::Ecam ecam;                                        // ECAM at ECAM_BASE
//   fakepci::VirtioDevice dev(ecam, /*slot*/ 3, 0x1042);      // caps, BAR 4, queue 0
//   dev.on_notify = [&] { ... dev.pop_avail ... dev.push_used ... };
//
// A kernel heap over real low memory (test_heap) supplies the rings.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "drevalcore/mm/kheap.h"
#include "drevalcore/pci/pci.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/virtio/virtio.h"
#include "fake_mmio.h"
#include "fixtures/memmap_builder.h"

namespace fakepci {

constexpr uint64_t ECAM_BASE = 0x4010000000ull;   // QEMU virt's high ECAM
constexpr uint64_t ECAM_SIZE = 0x10000000ull;     // buses 0..255
constexpr uint64_t BAR_WINDOW = 0x8000000000ull;  // where the fake BARs live

// --- ACPI ---------------------------------------------------------------------

struct McfgAlloc {
  uint64_t base;
  uint16_t segment;
  uint8_t start_bus, end_bus;
};

inline void put_le(std::vector<uint8_t>& b, size_t off, uint64_t v, int n) {
  for (int i = 0; i < n; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// ACPI tables in host memory. Buffers never move once built.
struct Acpi {
  std::vector<std::unique_ptr<std::vector<uint8_t>>> tables;

  std::vector<uint8_t>& table(size_t size) {
    tables.push_back(std::make_unique<std::vector<uint8_t>>(size, 0));
    return *tables.back();
  }
  static uint64_t addr(const std::vector<uint8_t>& t) { return reinterpret_cast<uint64_t>(t.data()); }

  std::vector<uint8_t>& sdt(const char* sig, size_t size) {
    auto& t = table(size);
    std::memcpy(t.data(), sig, 4);
    put_le(t, 4, size, 4);
    return t;
  }
  std::vector<uint8_t>& mcfg_table(const std::vector<McfgAlloc>& allocs) {
    auto& m = sdt("MCFG", 44 + 16 * allocs.size());
    for (size_t i = 0; i < allocs.size(); i++) {
      size_t o = 44 + 16 * i;
      put_le(m, o, allocs[i].base, 8);
      put_le(m, o + 8, allocs[i].segment, 2);
      m[o + 10] = allocs[i].start_bus;
      m[o + 11] = allocs[i].end_bus;
    }
    return m;
  }
  std::vector<uint8_t>& xsdt(const std::vector<uint64_t>& entries) {
    auto& x = sdt("XSDT", 36 + 8 * entries.size());
    for (size_t i = 0; i < entries.size(); i++) put_le(x, 36 + 8 * i, entries[i], 8);
    return x;
  }
  uint64_t rsdp(uint64_t xsdt_addr, uint8_t revision = 2) {
    auto& r = table(36);
    std::memcpy(r.data(), "RSD PTR ", 8);
    r[15] = revision;
    put_le(r, 24, xsdt_addr, 8);
    return addr(r);
  }
  // The usual chain: RSDP -> XSDT {a FACP-like table, MCFG}.
  uint64_t with_mcfg(const std::vector<McfgAlloc>& allocs) {
    uint64_t other = addr(sdt("FACP", 36));
    uint64_t m = addr(mcfg_table(allocs));
    return rsdp(addr(xsdt({other, m})));
  }
};

// --- ECAM ---------------------------------------------------------------------

struct Bar {
  uint64_t size = 0;  // 0: unimplemented
  bool io = false;
  bool is64 = false;
};

struct Function {
  std::array<uint8_t, 4096> cfg{};
  std::array<Bar, 6> bars{};
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, value)
  uint16_t command_at_bar_write = 0;                  // command register when a BAR was last written

  uint32_t dword(uint32_t off) const {
    uint32_t v;
    std::memcpy(&v, &cfg[off & 0xFFC], 4);
    return v;
  }
  void set_dword(uint32_t off, uint32_t v) { std::memcpy(&cfg[off & 0xFFC], &v, 4); }
  void set16(uint32_t off, uint16_t v) { std::memcpy(&cfg[off], &v, 2); }
  uint16_t command() const { return static_cast<uint16_t>(dword(0x04)); }

  void set_ids(uint16_t vendor, uint16_t device) { set_dword(0, vendor | (uint32_t{device} << 16)); }
  void set_class(uint8_t cls, uint8_t sub, uint8_t pi) {
    set_dword(0x08, (uint32_t{cls} << 24) | (uint32_t{sub} << 16) | (uint32_t{pi} << 8));
  }
  // A memory BAR of the given size at addr (64-bit BARs take n and n + 1).
  void set_bar(int n, uint64_t addr, uint64_t size, bool is64) {
    bars[n] = Bar{size, false, is64};
    set_dword(0x10 + 4 * n, static_cast<uint32_t>(addr) | (is64 ? 0x4 : 0));
    if (is64) set_dword(0x14 + 4 * n, static_cast<uint32_t>(addr >> 32));
  }
  void set_io_bar(int n, uint32_t port) {
    bars[n] = Bar{0x20, true, false};
    set_dword(0x10 + 4 * n, port | 1);
  }

  // BAR registers keep only their address bits; the rest is plain storage.
  void write(uint32_t off, uint32_t v) {
    off &= 0xFFC;
    writes.emplace_back(off, v);
    if (off >= 0x10 && off < 0x28) {
      command_at_bar_write = command();
      int n = (off - 0x10) / 4;
      const Bar& b = bars[n];
      if (b.size != 0) {  // address bits take the value, type bits stay
        uint32_t flags = b.io ? 0x1 : (b.is64 ? 0x4 : 0x0);
        uint32_t keep = static_cast<uint32_t>(~(b.size - 1)) & (b.io ? ~0x3u : ~0xFu);
        set_dword(off, (v & keep) | flags);
      } else if (n > 0 && bars[n - 1].is64 && bars[n - 1].size != 0) {  // upper half of a 64-bit BAR
        set_dword(off, v & static_cast<uint32_t>(~(bars[n - 1].size - 1) >> 32));
      } else {
        set_dword(off, 0);  // unimplemented: reads back 0
      }
      return;
    }
    set_dword(off, v);
  }
};

class Ecam {
 public:
  explicit Ecam(uint64_t base = ECAM_BASE) : base_(base) {
    id_ = fake::add_device(
        base, ECAM_SIZE,
        [this](uint64_t off, int width) -> uint64_t {
          accesses++;
          EXPECT_EQ(width, 4) << "configuration space is read as dwords";
          Function* f = find(off);
          return f ? f->dword(static_cast<uint32_t>(off & 0xFFF)) : 0xFFFFFFFFu;
        },
        [this](uint64_t off, uint64_t v, int width) {
          accesses++;
          EXPECT_EQ(width, 4) << "configuration space is written as dwords";
          if (Function* f = find(off)) f->write(static_cast<uint32_t>(off & 0xFFF), static_cast<uint32_t>(v));
        });
  }
  ~Ecam() { fake::remove_device(id_); }
  Ecam(const Ecam&) = delete;
  Ecam& operator=(const Ecam&) = delete;

  Function& add(uint8_t bus, uint8_t dev, uint8_t fn, uint16_t vendor, uint16_t device) {
    auto& f = fns_[std::make_tuple(bus, dev, fn)];
    f = std::make_unique<Function>();
    f->set_ids(vendor, device);
    return *f;
  }
  Function* get(uint8_t bus, uint8_t dev, uint8_t fn) {
    auto it = fns_.find(std::make_tuple(bus, dev, fn));
    return it == fns_.end() ? nullptr : it->second.get();
  }
  uint64_t base() const { return base_; }
  uint64_t accesses = 0;

 private:
  Function* find(uint64_t off) {
    return get(static_cast<uint8_t>(off >> 20), static_cast<uint8_t>((off >> 15) & 31),
               static_cast<uint8_t>((off >> 12) & 7));
  }
  uint64_t base_;
  int id_;
  std::map<std::tuple<uint8_t, uint8_t, uint8_t>, std::unique_ptr<Function>> fns_;
};

// Points pci at ecam through a one-entry MCFG.
inline void attach(Acpi& acpi, const Ecam& ecam) {
  ASSERT_EQ(pci_parse_mcfg(acpi.with_mcfg({{ecam.base(), 0, 0, 255}})), 0);
}

// --- kernel heap over real low memory -------------------------------------------

// Creates the heap once per test program; later calls only check it.
inline bool test_heap() {
  static bool ok = memtest::kernel_heap_over_low_ram(128ull << 20, 64ull << 20);
  return ok;
}

// Takes every block the heap can give until it goes out of scope, so the next
// allocation fails.
struct HeapExhaust {
  std::vector<void*> blocks;
  HeapExhaust() {
    for (uint64_t size = 1ull << 24; size >= 16; size /= 2)
      while (void* p = kmalloc(size)) blocks.push_back(p);
  }
  ~HeapExhaust() {
    for (void* p : blocks) kfree(p);
  }
};

// --- modern virtio device ---------------------------------------------------------

// Register BAR layout (BAR 4, 64-bit): common at 0, ISR at 0x1000, device
// configuration at 0x2000, notification at 0x3000 with multiplier 4.
class VirtioDevice {
 public:
  static constexpr uint64_t COMMON = 0x0000, ISR = 0x1000, DEVCFG = 0x2000, NOTIFY = 0x3000;
  static constexpr uint32_t NOTIFY_MULT = 4;

  struct Options {
    uint16_t queue_max = 128;
    uint16_t num_queues = 1;
    uint16_t notify_off = 5;
    uint8_t int_pin = 1;
    bool accept_features = true;
    bool isr_cap = true;
    bool devcfg_cap = true;
    bool notify_cap = true;
  };

  VirtioDevice(Ecam& ecam, uint8_t slot, uint16_t device_id) : VirtioDevice(ecam, slot, device_id, Options{}) {}
  VirtioDevice(Ecam& ecam, uint8_t slot, uint16_t device_id, Options o) : opt(o), slot_(slot) {
    bar_ = BAR_WINDOW + uint64_t{slot} * 0x10000;
    fn = &ecam.add(0, slot, 0, VIRTIO_VENDOR, device_id);
    fn->set_bar(4, bar_, 0x4000, true);
    fn->cfg[0x3D] = o.int_pin;
    fn->set16(0x04, 0x0400);  // firmware leaves INTx disabled
    // Capability list: a non-virtio capability first, then the virtio ones.
    uint8_t pos = 0x40;
    fn->cfg[0x34] = pos;
    auto cap = [&](uint8_t vndr, uint8_t type, uint32_t off, uint32_t len, uint8_t size) {
      uint8_t next = static_cast<uint8_t>(pos + size);
      fn->cfg[pos] = vndr;
      fn->cfg[pos + 1] = next;
      fn->cfg[pos + 2] = size;
      fn->cfg[pos + 3] = type;
      fn->cfg[pos + 4] = 4;  // BAR 4
      std::memcpy(&fn->cfg[pos + 8], &off, 4);
      std::memcpy(&fn->cfg[pos + 12], &len, 4);
      pos = next;
    };
    cap(0x05, 0, 0, 0, 8);  // MSI-style capability, not vendor-specific
    cap(PCI_CAP_VENDOR, VIRTIO_CAP_COMMON, COMMON, 0x38, 16);
    if (o.isr_cap) cap(PCI_CAP_VENDOR, VIRTIO_CAP_ISR, ISR, 4, 16);
    if (o.devcfg_cap) cap(PCI_CAP_VENDOR, VIRTIO_CAP_DEVICE, DEVCFG, 0x100, 16);
    if (o.notify_cap) {
      uint8_t at = pos;
      cap(PCI_CAP_VENDOR, VIRTIO_CAP_NOTIFY, NOTIFY, 0x1000, 20);
      uint32_t mult = NOTIFY_MULT;
      std::memcpy(&fn->cfg[at + 16], &mult, 4);
    }
    fn->cfg[pos - (o.notify_cap ? 20 : 16) + 1] = 0;  // the last entry ends the list
    id_ = fake::add_device(
        bar_, 0x4000, [this](uint64_t off, int w) { return read(off, w); },
        [this](uint64_t off, uint64_t v, int w) { write(off, v, w); });
  }
  ~VirtioDevice() { fake::remove_device(id_); }
  VirtioDevice(const VirtioDevice&) = delete;
  VirtioDevice& operator=(const VirtioDevice&) = delete;

  Options opt;
  Function* fn;
  std::vector<uint8_t> statuses;  // every device_status write, in order
  uint32_t driver_features[2] = {0, 0};
  uint16_t queue_size = 0;  // what the driver wrote back
  uint64_t desc = 0, driver = 0, device = 0;
  uint16_t queue_enable = 0, msix_config = 0, queue_msix = 0;
  uint32_t notifies = 0;
  uint32_t isr_reads = 0;
  std::array<uint8_t, 0x100> devcfg{};
  std::function<void()> on_notify;
  uint16_t last_avail = 0;  // the device's position in the available ring

  uint8_t status() const { return statuses.empty() ? 0 : statuses.back(); }

  // Ring access at the addresses the driver handed over.
  VirtqDesc& desc_at(uint16_t i) { return reinterpret_cast<VirtqDesc*>(desc)[i]; }
  uint16_t* avail() { return reinterpret_cast<uint16_t*>(driver); }
  uint16_t avail_idx() { return avail()[1]; }
  uint16_t used_idx() { return reinterpret_cast<uint16_t*>(device)[1]; }
  bool pop_avail(uint16_t* head) {
    if (last_avail == avail_idx()) return false;
    *head = avail()[2 + last_avail % queue_size];
    last_avail++;
    return true;
  }
  void push_used(uint32_t id, uint32_t len) {
    auto* u = reinterpret_cast<uint16_t*>(device);
    auto* e = reinterpret_cast<VirtqUsedElem*>(device + 4);
    e[u[1] % queue_size] = VirtqUsedElem{id, len};
    u[1] = static_cast<uint16_t>(u[1] + 1);
  }
  template <typename T>
  T* buffer(const VirtqDesc& d) {
    return reinterpret_cast<T*>(d.addr);
  }

 private:
  uint64_t read(uint64_t off, int w) {
    if (off >= ISR && off < ISR + 4) {
      isr_reads++;
      return 1;
    }
    if (off >= DEVCFG && off < DEVCFG + devcfg.size()) {
      uint64_t v = 0;
      std::memcpy(&v, &devcfg[off - DEVCFG], w);
      return v;
    }
    switch (off) {
      case offsetof(VirtioCommonCfg, num_queues):
        return opt.num_queues;
      case offsetof(VirtioCommonCfg, device_status):
        return status();
      case offsetof(VirtioCommonCfg, queue_size):
        return queue_size_read_;
      case offsetof(VirtioCommonCfg, queue_notify_off):
        return opt.notify_off;
      default:
        return 0;
    }
  }
  void write(uint64_t off, uint64_t v, int w) {
    if (off >= NOTIFY && off < NOTIFY + 0x1000) {
      EXPECT_EQ(off, NOTIFY + uint64_t{opt.notify_off} * NOTIFY_MULT) << "notify address";
      EXPECT_EQ(w, 2);
      EXPECT_EQ(v, 0u) << "queue index 0";
      notifies++;
      if (on_notify) on_notify();
      return;
    }
    switch (off) {
      case offsetof(VirtioCommonCfg, driver_feature_select):
        feature_select_ = static_cast<uint32_t>(v);
        break;
      case offsetof(VirtioCommonCfg, driver_feature):
        if (feature_select_ < 2) driver_features[feature_select_] = static_cast<uint32_t>(v);
        break;
      case offsetof(VirtioCommonCfg, msix_config):
        msix_config = static_cast<uint16_t>(v);
        break;
      case offsetof(VirtioCommonCfg, device_status): {
        uint8_t s = static_cast<uint8_t>(v);
        if ((s & VIRTIO_STATUS_FEATURES_OK) && !opt.accept_features) s &= ~VIRTIO_STATUS_FEATURES_OK;
        statuses.push_back(s);
        if (v == 0) queue_size_read_ = opt.queue_max;
        break;
      }
      case offsetof(VirtioCommonCfg, queue_select):
        queue_size_read_ = v == 0 ? opt.queue_max : 0;
        break;
      case offsetof(VirtioCommonCfg, queue_size):
        queue_size = static_cast<uint16_t>(v);
        queue_size_read_ = queue_size;
        break;
      case offsetof(VirtioCommonCfg, queue_msix_vector):
        queue_msix = static_cast<uint16_t>(v);
        break;
      case offsetof(VirtioCommonCfg, queue_enable):
        queue_enable = static_cast<uint16_t>(v);
        break;
      case offsetof(VirtioCommonCfg, queue_desc):
        set_lo(desc, v);
        break;
      case offsetof(VirtioCommonCfg, queue_desc) + 4:
        set_hi(desc, v);
        break;
      case offsetof(VirtioCommonCfg, queue_driver):
        set_lo(driver, v);
        break;
      case offsetof(VirtioCommonCfg, queue_driver) + 4:
        set_hi(driver, v);
        break;
      case offsetof(VirtioCommonCfg, queue_device):
        set_lo(device, v);
        break;
      case offsetof(VirtioCommonCfg, queue_device) + 4:
        set_hi(device, v);
        break;
      default:
        break;
    }
  }
  static void set_lo(uint64_t& r, uint64_t v) { r = (r & ~0xFFFFFFFFull) | (v & 0xFFFFFFFFull); }
  static void set_hi(uint64_t& r, uint64_t v) { r = (r & 0xFFFFFFFFull) | (v << 32); }

  uint8_t slot_;
  uint64_t bar_;
  int id_;
  uint32_t feature_select_ = 0;
  uint16_t queue_size_read_ = 0;
};

// Text the console printed since the last fake::uart_clear().
inline bool printed(const std::string& text) { return fake::uart_output().find(text) != std::string::npos; }

}  // namespace fakepci
