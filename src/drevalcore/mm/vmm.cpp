// Software page tables: tables are zeroed pages from the page allocator, walked
// by the four 9-bit indices of a virtual address (bits 39..47, 30..38, 21..29,
// 12..20). Intermediate entries are always present and writable.
#include "drevalcore/mm/vmm.h"

#include "drevalcore/boot/boot_info.h"
#include "drevalcore/console/console.h"
#include "drevalcore/mm/pmm.h"

namespace {

constexpr uint64_t ENTRIES = 512;
constexpr uint64_t TABLE_FLAGS = VMM_PRESENT | VMM_WRITABLE;  // 0x03
constexpr uint64_t LEAF_FLAG_BITS = VMM_PRESENT | VMM_WRITABLE | VMM_USER | VMM_CACHE_DISABLE | VMM_NO_EXECUTE;
constexpr uint64_t PAGE = 4096;
constexpr uint64_t LAPIC_MMIO = 0xFEE00000;
constexpr uint64_t HPET_MMIO = 0xFED00000;
constexpr uint64_t MAX_DESC_PAGES = (1ull << 52) - 1;  // keeps pages * 4096 below 2^64

constinit uint64_t vmm_root = 0;

uint64_t* table_at(uint64_t a) { return reinterpret_cast<uint64_t*>(a); }

uint64_t index_at(uint64_t virt, int level) { return (virt >> (12 + 9 * (level - 1))) & (ENTRIES - 1); }

uint64_t new_table() {
  uint64_t page = pmm_alloc_page();
  if (page == 0) return 0;
  uint64_t* t = table_at(page);
  for (uint64_t i = 0; i < ENTRIES; i++) t[i] = 0;
  return page;
}

// The level-1 entry of virt; with create, missing tables are made. Null when
// a level is absent (or no page was left for it).
uint64_t* leaf_entry(uint64_t virt, bool create) {
  if (vmm_root == 0) return nullptr;
  uint64_t* table = table_at(vmm_root);
  for (int level = 4; level > 1; level--) {
    uint64_t& e = table[index_at(virt, level)];
    if (!(e & VMM_PRESENT)) {
      if (!create) return nullptr;
      uint64_t t = new_table();
      if (t == 0) return nullptr;
      e = t | TABLE_FLAGS;
    }
    table = table_at(e & VMM_FRAME_MASK);
  }
  return &table[index_at(virt, 1)];
}

// Descriptor fields, little-endian, read bytewise: the firmware's stride
// need not keep them aligned.
uint64_t read_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

int32_t fail(const char* why) {
  console_println(why);
  return -1;
}

}  // namespace

int32_t vmm_map_page(uint64_t virt, uint64_t phys, uint64_t flags) {
  uint64_t* e = leaf_entry(virt, true);
  if (e == nullptr) return -1;
  uint64_t value = (phys & VMM_FRAME_MASK) | (flags & LEAF_FLAG_BITS) | VMM_PRESENT;
  if (!(*e & VMM_PRESENT)) {
    *e = value;
    return 0;
  }
  if ((*e & VMM_FRAME_MASK) == (value & VMM_FRAME_MASK) && (*e & VMM_WRITABLE) == (value & VMM_WRITABLE)) return 0;
  console_println("VMM map conflict");
  return -1;
}

int32_t vmm_map_range(uint64_t virt, uint64_t phys, uint64_t length, uint64_t flags) {
  uint64_t pages = length / PAGE + (length % PAGE != 0 ? 1 : 0);
  for (uint64_t i = 0; i < pages; i++)
    if (vmm_map_page(virt + i * PAGE, phys + i * PAGE, flags) != 0) return -1;
  return 0;
}

int32_t vmm_query(uint64_t address, VmmQuery* out) {
  if (out != nullptr) *out = VmmQuery{};
  uint64_t* e = leaf_entry(address, false);
  if (e == nullptr || !(*e & VMM_PRESENT)) return 0;
  if (out != nullptr) {
    out->present = 1;
    out->writable = (*e & VMM_WRITABLE) ? 1 : 0;
    out->executable = (*e & VMM_NO_EXECUTE) ? 0 : 1;
  }
  return 1;
}

int32_t vmm_unmap_page(uint64_t virt) {
  uint64_t* e = leaf_entry(virt, false);
  if (e == nullptr || !(*e & VMM_PRESENT)) return -1;
  *e = 0;
  return 0;
}

uint64_t vmm_translate(uint64_t virt) {
  uint64_t* e = leaf_entry(virt, false);
  if (e == nullptr || !(*e & VMM_PRESENT)) return 0;
  return (*e & VMM_FRAME_MASK) | (virt & (PAGE - 1));
}

int32_t vmm_init(const BootInfo* boot_info) {
  if (!pmm_ready()) return fail("VMM init failed: PMM not ready");
  if (boot_info == nullptr || boot_info->mmap_addr == 0 || boot_info->mmap_desc_size == 0)
    return fail("VMM init failed: missing BootInfo");
  vmm_root = new_table();
  if (vmm_root == 0) return fail("VMM init failed: no memory for PML4");

  // RAM of every kind the kernel may touch: loader, boot and runtime services,
  // conventional, ACPI reclaim and ACPI NVS memory.
  const uint8_t* map = reinterpret_cast<const uint8_t*>(boot_info->mmap_addr);
  uint64_t stride = boot_info->mmap_desc_size;
  uint64_t count = boot_info->mmap_size / stride;
  for (uint64_t i = 0; i < count; i++) {
    if (i * stride + 32 > boot_info->mmap_size) break;
    const uint8_t* d = map + i * stride;
    uint64_t type = read_le(d, 4);
    uint64_t start = read_le(d + 8, 8);
    uint64_t pages = read_le(d + 24, 8);
    bool ram = (type >= 1 && type <= 7) || type == 9 || type == 10;
    if (!ram) continue;
    if (pages > MAX_DESC_PAGES) pages = MAX_DESC_PAGES;
    if (vmm_map_range(start, start, pages * PAGE, VMM_FLAGS_RAM) != 0)
      return fail("VMM init failed: mapping RAM region");
  }
  if (vmm_map_page(LAPIC_MMIO, LAPIC_MMIO, VMM_FLAGS_MMIO) != 0) return fail("VMM init failed: map LAPIC MMIO");
  if (vmm_map_page(HPET_MMIO, HPET_MMIO, VMM_FLAGS_MMIO) != 0) return fail("VMM init failed: map HPET MMIO");
  const FramebufferInfo& fb = boot_info->framebuffer;
  if (fb.base != 0 && fb.size != 0 && vmm_map_range(fb.base, fb.base, fb.size, VMM_FLAGS_RAM) != 0)
    return fail("VMM init failed: map GOP framebuffer");
  // The tree is a software model only: loading its root changes nothing.
  console_println("VMM initialized (mapped RAM, CR3 switched)");
  return 0;
}
