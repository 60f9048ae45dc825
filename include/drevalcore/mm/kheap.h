// Kernel heap: the one general-purpose allocator, first fit over an
// address-ordered doubly linked list of blocks inside one run of pages taken
// from the page allocator.
//
// kheap_init(size) creates it once (0 means 2 GiB; the request is raised to at
// least 64 MiB and halved while the page allocator has no run that large);
// then kmalloc / kmalloc_aligned / kfree serve every dynamic allocation.
//
// Layout: every block starts with a 40-byte HeapBlock header; the 16 bytes
// before each payload hold the tag (magic at p - 16, header pointer at p - 8).
// kfree takes back only a pointer that is exactly the payload of a live block:
// the tag, the header's place in the region, its links to its neighbours and
// the payload position recomputed from the header must all agree. Anything
// else (a foreign pointer, a forged tag, a second free) is counted, logged
// and otherwise ignored. Freed blocks merge with free neighbours at once.
// Foreground only, no lock.
#pragma once

#include "drevalcore/rt/types.h"

constexpr uint64_t KHEAP_DEFAULT_SIZE = 0x80000000ull;  // 2 GiB
constexpr uint64_t KHEAP_MIN_PAGES = 0x4000;             // 64 MiB: the smallest heap
constexpr uint32_t KHEAP_MAGIC = 0x4B4D414C;
constexpr uint64_t KHEAP_HEADER_SIZE = 40;
constexpr uint64_t KHEAP_TAG_SIZE = 16;
constexpr uint64_t KHEAP_MIN_ALIGN = 16;

struct HeapBlock {
  uint64_t size;         // bytes after the header: payload, alignment gap and slack
  uint64_t requested;    // the caller's size, 0 while free
  int32_t free;          // 1 free, 0 in use
  uint32_t align_shift;  // log2 of the payload alignment while in use
  HeapBlock* next;       // following block in address order, null for the last
  HeapBlock* prev;       // preceding block, null for the first
};
static_assert(sizeof(HeapBlock) == KHEAP_HEADER_SIZE, "the header is 40 bytes");

struct HeapStats {
  uint64_t total;  // size of the initial block; never changes
  uint64_t used;   // sum of the requested sizes of blocks in use
  uint64_t peak;   // largest used seen
  uint64_t free;   // total - used (0 if used exceeds total)
};

// 0 when the heap exists (also when it already did); -1 when the page
// allocator is not ready or has no run of at least 64 MiB.
int32_t kheap_init(uint64_t size);

// kmalloc_aligned(size, 16).
void* kmalloc(uint64_t size);
// At least size bytes aligned to the smallest power of two of at least 16 and
// at least align; null when there is no heap, size is 0 or no block fits.
void* kmalloc_aligned(uint64_t size, uint64_t align);
void kfree(void* p);
// The size the caller asked for when the live block p was allocated; 0 when p
// is not a live heap block.
uint64_t kheap_block_requested(const void* p);

HeapStats kheap_stats();
uint64_t kheap_base();  // 0 before creation
uint64_t kheap_end();   // base + region size, 0 before creation
int32_t kheap_ready();
// Frees that were ignored because p was no live block (null never counts).
uint64_t kheap_rejected_frees();

// List walks; each output pointer may be null.
void kheap_walk_stats(uint64_t* largest_free, uint64_t* free_count, uint64_t* used_count, uint64_t* block_count);
void kheap_byte_sums(uint64_t* free_bytes, uint64_t* used_bytes);

#if defined(DREVALCORE_HOST)
// Host tests only: forget the heap (its pages stay with the page allocator).
void kheap_reset_for_tests();
#endif
