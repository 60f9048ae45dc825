// qsort of the runtime library: a stable bubble sort.
//
// The callers sort short lists (lookup buckets by heat, profiler reports),
// so the quadratic cost is accepted for its simplicity and its stability:
// two elements are exchanged only when compare(a, b) > 0.
#include "drevalcore/rt/rt.h"

namespace rt {

static void swap_bytes(uint8_t* a, uint8_t* b, uint64_t size) {
  for (uint64_t k = 0; k < size; k++) {
    const uint8_t t = a[k];
    a[k] = b[k];
    b[k] = t;
  }
}

void qsort(void* base, uint64_t n, uint64_t size, CompareFn compare) {
  if (!base || n <= 1 || size == 0 || !compare) return;
  uint8_t* p = static_cast<uint8_t*>(base);
  for (uint64_t i = 0; i + 1 < n; i++) {
    for (uint64_t j = 0; j + 1 < n - i; j++) {
      uint8_t* a = p + j * size;
      uint8_t* b = a + size;
      if (compare(a, b) > 0) swap_bytes(a, b, size);
    }
  }
}

}  // namespace rt
