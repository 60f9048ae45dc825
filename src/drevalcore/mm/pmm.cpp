// Page allocator over a static bitmap (bit set = page used).
//
// Page n is bit n % 64 of word n / 64, which on a little-endian machine is bit
// n % 8 of byte n / 8. The first-fit search skips whole words that are all used
// (RAM on QEMU's virt machine starts at page 262,144, and every page below it is
// used) and takes whole free words at once; it returns exactly the run a
// bit-by-bit scan from page 256 would.
#include "drevalcore/mm/pmm.h"

#include "drevalcore/boot/boot_info.h"
#include "drevalcore/hal/hal.h"
#include "drevalcore/boot/uefi.h"

namespace {

constexpr uint64_t WORD_BITS = 64;
constexpr uint64_t ALL_USED = ~0ull;
constexpr uint64_t DESC_FIELDS_END = 32;  // Type, PhysicalStart ... NumberOfPages
constexpr uint64_t MAX_DESC_PAGES = 1ull << 52;

constinit uint64_t pmm_bitmap[PMM_MAX_PAGES / WORD_BITS] = {};
constinit uint64_t pmm_page_count = 0;
constinit uint64_t pmm_total = 0;
constinit uint64_t pmm_free = 0;
constinit int32_t pmm_is_ready = 0;

bool page_used(uint64_t n) { return (pmm_bitmap[n / WORD_BITS] >> (n % WORD_BITS)) & 1; }
void mark_used(uint64_t n) { pmm_bitmap[n / WORD_BITS] |= 1ull << (n % WORD_BITS); }
void mark_free(uint64_t n) { pmm_bitmap[n / WORD_BITS] &= ~(1ull << (n % WORD_BITS)); }

// Sets or clears the bits of pages [first, end), whole words in the middle.
void mark_range(uint64_t first, uint64_t end, bool used) {
  uint64_t n = first;
  while (n < end) {
    if (n % WORD_BITS == 0 && end - n >= WORD_BITS) {
      pmm_bitmap[n / WORD_BITS] = used ? ALL_USED : 0;
      n += WORD_BITS;
    } else {
      if (used)
        mark_used(n);
      else
        mark_free(n);
      n++;
    }
  }
}

uint64_t count_free_pages() {
  uint64_t used = 0;
  uint64_t n = 0;
  for (; n + WORD_BITS <= pmm_page_count; n += WORD_BITS) used += __builtin_popcountll(pmm_bitmap[n / WORD_BITS]);
  for (; n < pmm_page_count; n++) used += page_used(n);
  return pmm_page_count - used;
}

uint64_t read_le(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// The fields of one memory descriptor, in pages; an unaligned start counts
// the partial page it ends in.
struct Region {
  uint32_t type;
  uint64_t first_page;
  uint64_t end_page;
};

Region read_region(const uint8_t* d) {
  Region r;
  r.type = static_cast<uint32_t>(read_le(d, 4));
  uint64_t start = read_le(d + 8, 8);
  uint64_t pages = read_le(d + 24, 8);
  if (pages > MAX_DESC_PAGES) pages = MAX_DESC_PAGES;
  r.first_page = start / PMM_PAGE_SIZE;
  r.end_page = r.first_page + pages + (start % PMM_PAGE_SIZE != 0 ? 1 : 0);
  return r;
}

bool usable_type(uint32_t type) {
  return type == EFI_RUNTIME_SERVICES_CODE || type == EFI_RUNTIME_SERVICES_DATA || type == EFI_CONVENTIONAL_MEMORY ||
         type == EFI_ACPI_RECLAIM_MEMORY || type == EFI_ACPI_MEMORY_NVS;
}

uint64_t min_u64(uint64_t a, uint64_t b) { return a < b ? a : b; }
uint64_t max_u64(uint64_t a, uint64_t b) { return a > b ? a : b; }

// Reserves the pages covering [start, end) bytes, clipped to the bitmap.
void reserve_bytes(uint64_t start, uint64_t end) {
  uint64_t first = start / PMM_PAGE_SIZE;
  uint64_t last = end / PMM_PAGE_SIZE + (end % PMM_PAGE_SIZE != 0 ? 1 : 0);
  if (last <= first) return;
  if (first < pmm_page_count) mark_range(first, min_u64(last, pmm_page_count), true);
}

// Walks the descriptors whose fields lie inside the map.
template <typename Fn>
void for_each_region(const BootInfo* bi, Fn fn) {
  const uint8_t* map = reinterpret_cast<const uint8_t*>(bi->mmap_addr);
  uint64_t stride = bi->mmap_desc_size;
  uint64_t count = bi->mmap_size / stride;
  for (uint64_t i = 0; i < count; i++) {
    uint64_t off = i * stride;
    if (off + DESC_FIELDS_END > bi->mmap_size) break;
    fn(read_region(map + off));
  }
}

}  // namespace

int32_t pmm_init(const BootInfo* boot_info) {
  pmm_is_ready = 0;
  if (boot_info == nullptr || boot_info->mmap_addr == 0 || boot_info->mmap_desc_size == 0) return -1;

  uint64_t end = 0;
  bool any_usable = false;
  for_each_region(boot_info, [&](const Region& r) {
    if (!usable_type(r.type)) return;
    any_usable = true;
    end = max_u64(end, r.end_page);
  });
  if (!any_usable || end == 0) return -1;
  pmm_page_count = min_u64(end, PMM_MAX_PAGES);

  mark_range(0, pmm_page_count, true);
  pmm_total = 0;
  pmm_free = 0;

  for_each_region(boot_info, [&](const Region& r) {
    if (!usable_type(r.type) || r.first_page >= pmm_page_count) return;
    pmm_total += min_u64(r.end_page, pmm_page_count) - r.first_page;
  });

  // Only ConventionalMemory is free, and never the first MiB.
  for_each_region(boot_info, [&](const Region& r) {
    if (r.type != EFI_CONVENTIONAL_MEMORY || r.first_page >= pmm_page_count) return;
    uint64_t last = min_u64(r.end_page, pmm_page_count);
    if (last <= PMM_FIRST_ALLOC_PAGE) return;
    mark_range(max_u64(r.first_page, PMM_FIRST_ALLOC_PAGE), last, false);
  });

  mark_range(0, min_u64(PMM_FIRST_ALLOC_PAGE, pmm_page_count), true);
  reserve_bytes(kernel_text_start(), kernel_text_end());
  mark_used(0);
  if (boot_info->mmap_addr != 0 && boot_info->mmap_size != 0)
    reserve_bytes(boot_info->mmap_addr, boot_info->mmap_addr + boot_info->mmap_size);

  pmm_free = count_free_pages();
  pmm_is_ready = 1;
  return 0;
}

int32_t pmm_ready() { return pmm_is_ready; }

void* pmm_alloc_pages(uint64_t n) {
  if (!pmm_is_ready || n == 0) return nullptr;
  uint64_t run = 0;
  uint64_t run_start = 0;
  uint64_t page = PMM_FIRST_ALLOC_PAGE;
  bool found = false;
  while (page < pmm_page_count) {
    if (page % WORD_BITS == 0 && pmm_page_count - page >= WORD_BITS) {
      uint64_t word = pmm_bitmap[page / WORD_BITS];
      if (word == ALL_USED) {
        run = 0;
        page += WORD_BITS;
        continue;
      }
      if (word == 0) {
        if (run == 0) run_start = page;
        if (n - run <= WORD_BITS) {
          found = true;
          break;
        }
        run += WORD_BITS;
        page += WORD_BITS;
        continue;
      }
    }
    if (page_used(page)) {
      run = 0;
    } else {
      if (run == 0) run_start = page;
      if (++run == n) {
        found = true;
        break;
      }
    }
    page++;
  }
  if (!found) return nullptr;
  for (uint64_t p = run_start; p < run_start + n; p++) {
    if (page_used(p)) continue;
    mark_used(p);
    if (pmm_free > 0) pmm_free--;
  }
  return reinterpret_cast<void*>(run_start * PMM_PAGE_SIZE);
}

uint64_t pmm_alloc_page() { return reinterpret_cast<uint64_t>(pmm_alloc_pages(1)); }

void pmm_free_pages(uint64_t address, uint64_t n) {
  if (!pmm_is_ready || address % PMM_PAGE_SIZE != 0 || n == 0) return;
  uint64_t first = address / PMM_PAGE_SIZE;
  if (first >= pmm_page_count) return;
  uint64_t last = first + min_u64(n, pmm_page_count - first);
  for (uint64_t p = first; p < last; p++) {
    if (!page_used(p)) continue;
    mark_free(p);
    pmm_free++;
  }
}

void pmm_free_page(uint64_t address) { pmm_free_pages(address, 1); }

PmmStats pmm_stats() {
  PmmStats s;
  s.total_pages = pmm_total;
  s.free_pages = pmm_free;
  s.used_pages = pmm_free > pmm_total ? 0 : pmm_total - pmm_free;
  s.total_bytes = s.total_pages * PMM_PAGE_SIZE;
  s.used_bytes = s.used_pages * PMM_PAGE_SIZE;
  s.free_bytes = s.free_pages * PMM_PAGE_SIZE;
  return s;
}
