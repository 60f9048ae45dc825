// Kernel heap: first fit over the address-ordered block list, tagged payloads,
// immediate coalescing, byte statistics.
//
// Blocks tile the region without gaps: a header, its size bytes, the next
// header. Headers and payloads are 16-byte aligned (the region starts on a page
// and every carved block ends on a multiple of 16).
#include "drevalcore/mm/kheap.h"

#include "drevalcore/log/log.h"
#include "drevalcore/mm/pmm.h"

namespace {

constexpr uint64_t SPLIT_MIN_REMAINDER = 48 + KHEAP_HEADER_SIZE;  // split only above this
constexpr uint64_t PAYLOAD_MIN_OFFSET = KHEAP_HEADER_SIZE + KHEAP_TAG_SIZE;

struct Heap {
  uint64_t base;
  uint64_t size;
  int32_t initialised;
  HeapBlock* first;
  HeapStats stats;
};

constinit Heap heap = {};
constinit uint64_t rejected_frees = 0;

uint64_t addr(const void* p) { return reinterpret_cast<uint64_t>(p); }
HeapBlock* block_at(uint64_t a) { return reinterpret_cast<HeapBlock*>(a); }
uint64_t heap_limit() { return heap.base + heap.size; }
uint64_t area_start(const HeapBlock* b) { return addr(b) + KHEAP_HEADER_SIZE; }

uint32_t* tag_magic(uint64_t payload) { return reinterpret_cast<uint32_t*>(payload - 16); }
HeapBlock** tag_header(uint64_t payload) { return reinterpret_cast<HeapBlock**>(payload - 8); }

void recompute_free() { heap.stats.free = heap.stats.used > heap.stats.total ? 0 : heap.stats.total - heap.stats.used; }

// The first multiple of 2^shift at or after the header plus the tag; false
// when it does not exist below 2^64.
bool payload_for(uint64_t header, uint32_t shift, uint64_t* out) {
  uint64_t a = 1ull << shift;
  uint64_t lo = header + PAYLOAD_MIN_OFFSET;
  if (a - 1 > ~0ull - lo) return false;
  *out = (lo + a - 1) & ~(a - 1);
  return true;
}

// A header address that may be dereferenced: aligned, with all 40 bytes inside
// the region.
bool header_in_heap(uint64_t h) {
  return h % KHEAP_MIN_ALIGN == 0 && h >= heap.base && h <= heap_limit() - KHEAP_HEADER_SIZE;
}

// The end of b's area, or 0 when its size runs past the region.
uint64_t block_end(const HeapBlock* b) {
  uint64_t area = area_start(b);
  return b->size > heap_limit() - area ? 0 : area + b->size;
}

// a and its successor b point at each other and a ends where b starts.
bool linked(const HeapBlock* a, const HeapBlock* b) {
  return a->next == b && b->prev == a && block_end(a) == addr(b);
}

// b's links agree with its neighbours' and with the tiling of the region. A
// real block always passes; a header forged inside a payload fails unless
// its neighbours are forged too, and then merging with it (which checks each
// neighbour the same way) writes only to forged headers.
bool in_list(const HeapBlock* b) {
  if (b->prev == nullptr) {
    if (b != heap.first) return false;
  } else if (!header_in_heap(addr(b->prev)) || !linked(b->prev, b)) {
    return false;
  }
  if (b->next == nullptr) return block_end(b) == heap_limit();
  return header_in_heap(addr(b->next)) && linked(b, b->next);
}

// The header of the live block whose payload is exactly p, or null.
HeapBlock* live_block(const void* p) {
  if (!heap.initialised || p == nullptr) return nullptr;
  uint64_t a = addr(p);
  if (a % KHEAP_MIN_ALIGN != 0 || a < heap.base + PAYLOAD_MIN_OFFSET || a >= heap_limit()) return nullptr;
  if (*tag_magic(a) != KHEAP_MAGIC) return nullptr;
  uint64_t h = addr(*tag_header(a));
  if (h == 0 || !header_in_heap(h) || h + KHEAP_HEADER_SIZE > a - KHEAP_TAG_SIZE) return nullptr;
  HeapBlock* b = block_at(h);
  uint64_t end = block_end(b);
  if (end == 0 || b->free != 0 || b->align_shift < 4 || b->align_shift > 63) return nullptr;
  // The tag must stand where this block's payload is.
  uint64_t payload = 0;
  if (!payload_for(h, b->align_shift, &payload) || payload != a) return nullptr;
  if (b->requested == 0 || b->requested > end - a) return nullptr;
  return in_list(b) ? b : nullptr;
}

// Tries to carve size bytes at alignment 2^shift out of free block b.
void* carve(HeapBlock* b, uint64_t size, uint32_t shift) {
  uint64_t rounded = (size + 15) & ~15ull;
  uint64_t h = addr(b);
  uint64_t payload = 0;
  if (!payload_for(h, shift, &payload)) return nullptr;
  uint64_t area = area_start(b);
  uint64_t end = area + b->size;
  if (payload > end || rounded > end - payload) return nullptr;
  uint64_t consumed = payload + rounded - area;
  if (b->size - consumed > SPLIT_MIN_REMAINDER) {
    HeapBlock* n = block_at(payload + rounded);
    n->size = b->size - consumed - KHEAP_HEADER_SIZE;
    n->requested = 0;
    n->free = 1;
    n->align_shift = 0;
    n->prev = b;
    n->next = b->next;
    if (b->next != nullptr) b->next->prev = n;
    b->next = n;
    b->size = consumed;
  }
  b->free = 0;
  b->requested = size;
  b->align_shift = shift;
  *tag_magic(payload) = KHEAP_MAGIC;
  *tag_header(payload) = b;
  heap.stats.used += size;
  if (heap.stats.used > heap.stats.peak) heap.stats.peak = heap.stats.used;
  recompute_free();
  return reinterpret_cast<void*>(payload);
}

// b absorbs its following block.
void absorb_next(HeapBlock* b) {
  HeapBlock* n = b->next;
  b->size += n->size + KHEAP_HEADER_SIZE;
  b->next = n->next;
  if (n->next != nullptr) n->next->prev = b;
}

}  // namespace

int32_t kheap_init(uint64_t size) {
  if (heap.initialised) return 0;
  if (!pmm_ready()) return -1;
  if (size == 0) size = KHEAP_DEFAULT_SIZE;
  // Below the floor there would be no heap at all: raise the request to it.
  if (size < KHEAP_MIN_PAGES * PMM_PAGE_SIZE) size = KHEAP_MIN_PAGES * PMM_PAGE_SIZE;
  uint64_t pages = size / PMM_PAGE_SIZE + (size % PMM_PAGE_SIZE != 0 ? 1 : 0);
  void* region = nullptr;
  while (pages >= KHEAP_MIN_PAGES) {
    region = pmm_alloc_pages(pages);
    if (region != nullptr) break;
    pages /= 2;
  }
  if (region == nullptr) return -1;

  heap.base = addr(region);
  heap.size = pages * PMM_PAGE_SIZE;
  HeapBlock* b = block_at(heap.base);
  b->size = heap.size - KHEAP_HEADER_SIZE;
  b->requested = 0;
  b->free = 1;
  b->align_shift = 0;
  b->next = nullptr;
  b->prev = nullptr;
  heap.first = b;
  heap.stats.total = b->size;
  heap.stats.free = b->size;
  heap.stats.used = 0;
  heap.stats.peak = 0;
  heap.initialised = 1;
  return 0;
}

void* kmalloc(uint64_t size) { return kmalloc_aligned(size, KHEAP_MIN_ALIGN); }

void* kmalloc_aligned(uint64_t size, uint64_t align) {
  if (!heap.initialised || size == 0 || size > heap.size) return nullptr;
  uint32_t shift = 4;
  while ((1ull << shift) < align) {
    if (shift == 63) return nullptr;
    shift++;
  }
  for (HeapBlock* b = heap.first; b != nullptr; b = b->next) {
    if (!b->free) continue;
    void* p = carve(b, size, shift);
    if (p != nullptr) return p;
  }
  return nullptr;
}

void kfree(void* p) {
  if (!heap.initialised || p == nullptr) return;
  HeapBlock* b = live_block(p);
  if (b == nullptr) {
    rejected_frees++;
    log_message(LOG_WARN, "kfree: ignored %p (not a live heap block)", p);
    return;
  }
  // Clear the tag so a stale copy of p can never match again.
  *tag_magic(addr(p)) = 0;
  heap.stats.used = b->requested > heap.stats.used ? 0 : heap.stats.used - b->requested;
  recompute_free();
  b->requested = 0;
  b->free = 1;
  b->align_shift = 0;
  while (b->next != nullptr && b->next->free && in_list(b->next)) absorb_next(b);
  while (b->prev != nullptr && b->prev->free && in_list(b->prev)) {
    b = b->prev;
    absorb_next(b);
  }
  if (b->prev == nullptr) heap.first = b;
}

uint64_t kheap_block_requested(const void* p) {
  HeapBlock* b = live_block(p);
  return b == nullptr ? 0 : b->requested;
}

HeapStats kheap_stats() { return heap.stats; }
uint64_t kheap_base() { return heap.initialised ? heap.base : 0; }
uint64_t kheap_end() { return heap.initialised ? heap.base + heap.size : 0; }
int32_t kheap_ready() { return heap.initialised; }
uint64_t kheap_rejected_frees() { return rejected_frees; }

void kheap_walk_stats(uint64_t* largest_free, uint64_t* free_count, uint64_t* used_count, uint64_t* block_count) {
  uint64_t largest = 0, nfree = 0, nused = 0, nblocks = 0;
  for (HeapBlock* b = heap.initialised ? heap.first : nullptr; b != nullptr; b = b->next) {
    nblocks++;
    if (b->free) {
      nfree++;
      if (b->size > largest) largest = b->size;
    } else {
      nused++;
    }
  }
  if (largest_free) *largest_free = largest;
  if (free_count) *free_count = nfree;
  if (used_count) *used_count = nused;
  if (block_count) *block_count = nblocks;
}

void kheap_byte_sums(uint64_t* free_bytes, uint64_t* used_bytes) {
  uint64_t f = 0, u = 0;
  for (HeapBlock* b = heap.initialised ? heap.first : nullptr; b != nullptr; b = b->next) {
    if (b->free)
      f += b->size;
    else
      u += b->size;
  }
  if (free_bytes) *free_bytes = f;
  if (used_bytes) *used_bytes = u;
}

#if defined(DREVALCORE_HOST)
void kheap_reset_for_tests() {
  heap = Heap{};
  rejected_frees = 0;
}
#endif
