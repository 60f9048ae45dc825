// The C names the compiler itself emits calls to.
#include "drevalcore/types.h"
extern "C" {
void* memset(void* d, int c, size_t n) {
  auto* p = static_cast<volatile uint8_t*>(d);
  for (size_t i = 0; i < n; i++) p[i] = static_cast<uint8_t>(c);
  return d;
}
void* memcpy(void* d, const void* s, size_t n) {
  auto* p = static_cast<volatile uint8_t*>(d);
  auto* q = static_cast<const uint8_t*>(s);
  for (size_t i = 0; i < n; i++) p[i] = q[i];
  return d;
}
}
