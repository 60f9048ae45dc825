// Software page tables: a 4-level tree of 4 KiB pages recording which physical
// ranges are mapped and with which rights. The tree is never handed to the
// memory-management hardware (the processor keeps the firmware's identity
// mapping); pointer checks ask it through vmm_query.
//
// vmm_init builds it once at start-up from the memory map, identity-mapping
// RAM, two fixed device pages and the framebuffer. Tables are pages from the
// page allocator. Re-mapping a page to the same frame with the same writable
// bit is accepted; any other re-map prints "VMM map conflict" and fails.
#pragma once

#include "drevalcore/rt/types.h"

struct BootInfo;

constexpr uint64_t VMM_PRESENT = 1ull << 0;
constexpr uint64_t VMM_WRITABLE = 1ull << 1;
constexpr uint64_t VMM_USER = 1ull << 2;
constexpr uint64_t VMM_CACHE_DISABLE = 1ull << 4;
constexpr uint64_t VMM_NO_EXECUTE = 1ull << 63;
constexpr uint64_t VMM_FRAME_MASK = 0x000FFFFFFFFFF000ull;  // bits 12..51

constexpr uint64_t VMM_FLAGS_RAM = VMM_WRITABLE;                      // 0x02
constexpr uint64_t VMM_FLAGS_MMIO = VMM_WRITABLE | VMM_CACHE_DISABLE;  // 0x12

struct VmmQuery {
  uint32_t present;
  uint32_t writable;
  uint32_t executable;  // no-execute bit clear
};

// 0, or -1 after printing the reason.
int32_t vmm_init(const BootInfo* boot_info);
// 0 or -1 (no tree, no memory for a table, or a conflicting mapping).
int32_t vmm_map_page(uint64_t virt, uint64_t phys, uint64_t flags);
// Maps ceil(length / 4096) consecutive pages; stops with -1 at the first page
// that fails, leaving the earlier ones mapped.
int32_t vmm_map_range(uint64_t virt, uint64_t phys, uint64_t length, uint64_t flags);
// 1 when the address's page is present, else 0; out (if given) is cleared and
// then filled.
int32_t vmm_query(uint64_t address, VmmQuery* out);
int32_t vmm_unmap_page(uint64_t virt);
// The physical address virt maps to, 0 when unmapped.
uint64_t vmm_translate(uint64_t virt);
