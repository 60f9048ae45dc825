// Page allocator: physical memory in 4 KiB pages, one bit per page.
//
// pmm_init builds the bitmap from the UEFI memory map in BootInfo; afterwards
// pmm_alloc_pages hands out runs of contiguous pages (first fit, from page 256
// up) and pmm_free_pages takes them back. Physical addresses are used directly
// as pointers (the firmware's identity mapping stays in force).
//
// Rules: the bitmap covers at most 2^24 pages (64 GiB); only ConventionalMemory
// is ever free; pages below 256 (the first MiB), page 0, the kernel's code and
// the memory-map buffer are reserved; a double free is harmless. Foreground
// only, no lock.
#pragma once

#include "drevalcore/rt/types.h"

struct BootInfo;

constexpr uint64_t PMM_PAGE_SIZE = 4096;
constexpr uint64_t PMM_MAX_PAGES = 0x1000000;  // 64 GiB of 4 KiB pages
constexpr uint64_t PMM_FIRST_ALLOC_PAGE = 256;

struct PmmStats {
  uint64_t total_pages;
  uint64_t used_pages;
  uint64_t free_pages;
  uint64_t total_bytes;
  uint64_t used_bytes;
  uint64_t free_bytes;
};

// 0 on success; -1 for a missing BootInfo, memory map or descriptor size, or
// when the map holds no usable memory.
int32_t pmm_init(const BootInfo* boot_info);
int32_t pmm_ready();

// One page: its address, or 0.
uint64_t pmm_alloc_page();
// n contiguous pages: the address of the first, or null (also when not ready or
// n is 0).
void* pmm_alloc_pages(uint64_t n);
// Returns n pages from a page-aligned address; the run is clipped at the end of
// the bitmap; pages already free are skipped.
void pmm_free_pages(uint64_t address, uint64_t n);
void pmm_free_page(uint64_t address);

PmmStats pmm_stats();
