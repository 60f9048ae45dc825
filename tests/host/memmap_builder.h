// Test helpers for the memory code: synthetic UEFI memory maps and real host
// memory at a low fixed address, so that page-allocator addresses can be used
// as pointers (the heap and the page tables write through them).
//
// The host build runs under AddressSanitizer, whose shadow leaves the low
// addresses up to about 2 GiB to the program; 1 GiB is free in practice.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "drevalcore/boot_info.h"
#include "drevalcore/kheap.h"
#include "drevalcore/pmm.h"
#include "drevalcore/uefi.h"
#include "fakes/fake_arch_extra.h"

namespace memtest {

constexpr uint64_t PAGE = 4096;
constexpr uint64_t RAM_BASE = 0x40000000;  // where QEMU's virt machine starts RAM

// A memory map with the firmware's usual 48-byte stride (larger than the
// 40-byte descriptor record).
struct MemMap {
  static constexpr uint64_t STRIDE = 48;
  std::vector<uint8_t> bytes;

  void add(uint32_t type, uint64_t start, uint64_t pages) {
    uint64_t off = bytes.size();
    bytes.resize(off + STRIDE, 0xEE);  // padding bytes must not matter
    EfiMemoryDescriptor d{};
    d.type = type;
    d.physical_start = start;
    d.number_of_pages = pages;
    std::memcpy(bytes.data() + off, &d, sizeof d);
  }

  // A BootInfo describing this map at its current buffer (or at `at`, after
  // copying the map there).
  BootInfo boot_info(void* at = nullptr) {
    BootInfo bi{};
    uint8_t* where = bytes.data();
    if (at != nullptr) {
      std::memcpy(at, bytes.data(), bytes.size());
      where = static_cast<uint8_t*>(at);
    }
    bi.mmap_addr = reinterpret_cast<uint64_t>(where);
    bi.mmap_size = bytes.size();
    bi.mmap_desc_size = STRIDE;
    return bi;
  }
};

// Maps size bytes of zeroed memory at base once per process and returns the
// base; fails the test when the range is taken.
inline uint8_t* map_low_ram(uint64_t base, uint64_t size) {
  void* p = mmap(reinterpret_cast<void*>(base), size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED || reinterpret_cast<uint64_t>(p) != base) {
    ADD_FAILURE() << "cannot map test RAM at 0x" << std::hex << base;
    return nullptr;
  }
  return static_cast<uint8_t*>(p);
}

// A page allocator and kernel heap over ram_bytes of low host memory, set up
// once per process (the first caller's sizes hold); false when it failed.
inline bool kernel_heap_over_low_ram(uint64_t ram_bytes = 128ull << 20, uint64_t heap_bytes = 64ull << 20) {
  static bool ready = [&] {
    if (!map_low_ram(RAM_BASE, ram_bytes)) return false;
    fake::set_kernel_text(0, 0);
    static MemMap map;
    map.add(EFI_CONVENTIONAL_MEMORY, RAM_BASE, ram_bytes / PAGE);
    static BootInfo bi = map.boot_info();
    return pmm_init(&bi) == 0 && kheap_init(heap_bytes) == 0;
  }();
  return ready;
}

}  // namespace memtest
