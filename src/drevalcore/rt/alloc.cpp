// malloc, free, calloc and realloc of the runtime library, over the kernel
// heap. Failures are reported as null and never retried.
#include "drevalcore/mm/kheap.h"
#include "drevalcore/rt/rt.h"

namespace rt {

void* malloc(uint64_t size) {
  if (size == 0) return nullptr;
  return kmalloc(size);
}

void free(void* p) {
  if (p) kfree(p);
}

void* calloc(uint64_t n, uint64_t size) {
  // A product that does not fit in 64 bits would allocate less than asked.
  if (size && n > UINT64_MAX / size) return nullptr;
  void* p = malloc(n * size);
  if (p) memset(p, 0, n * size);
  return p;
}

void* realloc(void* p, uint64_t size) {
  if (!p) return malloc(size);
  if (size == 0) {
    free(p);
    return nullptr;
  }
  void* q = malloc(size);
  if (!q) return nullptr;  // p stays valid
  // The heap keeps each block's requested size: copy no more than that.
  uint64_t n = kheap_block_requested(p);
  if (n > size) n = size;
  memcpy(q, p, n);
  free(p);
  return q;
}

}  // namespace rt
