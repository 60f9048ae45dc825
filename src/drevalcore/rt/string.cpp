// Memory and string routines of the runtime library, number conversion.
//
// Every routine works one byte at a time, so that copies to and from device
// memory never make wide or unaligned accesses: the copy loops are kept from
// being vectorised or unrolled. The image exports the C names of these
// routines, and the compiler emits calls to memset and memcpy itself, so the
// loops must never be turned into such calls either: the image is built
// freestanding, which keeps the compiler from recognising them.
#include "drevalcore/rt/rt.h"

#if defined(__clang__)
#define RT_BYTE_LOOP _Pragma("clang loop vectorize(disable) interleave(disable) unroll(disable)")
#else
#define RT_BYTE_LOOP
#endif

namespace rt {

void* memset(void* dst, int32_t value, uint64_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t b = static_cast<uint8_t>(value);
  RT_BYTE_LOOP
  for (uint64_t i = 0; i < n; i++) d[i] = b;
  return dst;
}

void* memcpy(void* dst, const void* src, uint64_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  RT_BYTE_LOOP
  for (uint64_t i = 0; i < n; i++) d[i] = s[i];
  return dst;
}

void* memmove(void* dst, const void* src, uint64_t n) {
  uint8_t* d = static_cast<uint8_t*>(dst);
  const uint8_t* s = static_cast<const uint8_t*>(src);
  if (d == s || n == 0) return dst;
  if (reinterpret_cast<uintptr_t>(d) < reinterpret_cast<uintptr_t>(s)) {
    RT_BYTE_LOOP
    for (uint64_t i = 0; i < n; i++) d[i] = s[i];
  } else {
    // The destination lies above the source: copy from the end so that no
    // source byte is overwritten before it was read.
    RT_BYTE_LOOP
    for (uint64_t i = n; i > 0; i--) d[i - 1] = s[i - 1];
  }
  return dst;
}

int32_t memcmp(const void* a, const void* b, uint64_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(a);
  const uint8_t* q = static_cast<const uint8_t*>(b);
  RT_BYTE_LOOP
  for (uint64_t i = 0; i < n; i++)
    if (p[i] != q[i]) return static_cast<int32_t>(p[i]) - static_cast<int32_t>(q[i]);
  return 0;
}

void* memchr(const void* buf, int32_t c, uint64_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(buf);
  const uint8_t b = static_cast<uint8_t>(c);
  RT_BYTE_LOOP
  for (uint64_t i = 0; i < n; i++)
    if (p[i] == b) return const_cast<uint8_t*>(p + i);
  return nullptr;
}

uint64_t strlen(const char* s) {
  if (!s) return 0;
  uint64_t n = 0;
  while (s[n]) n++;
  return n;
}

int32_t strcmp(const char* a, const char* b) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* q = reinterpret_cast<const uint8_t*>(b);
  while (*p && *p == *q) {
    p++;
    q++;
  }
  return static_cast<int32_t>(*p) - static_cast<int32_t>(*q);
}

int32_t strncmp(const char* a, const char* b, uint64_t n) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(a);
  const uint8_t* q = reinterpret_cast<const uint8_t*>(b);
  for (uint64_t i = 0; i < n; i++) {
    if (p[i] != q[i]) return static_cast<int32_t>(p[i]) - static_cast<int32_t>(q[i]);
    if (p[i] == 0) return 0;
  }
  return 0;
}

char* strncpy(char* dst, const char* src, uint64_t n) {
  uint64_t i = 0;
  for (; i < n && src[i]; i++) dst[i] = src[i];
  for (; i < n; i++) dst[i] = 0;
  return dst;
}

char* strchr(const char* s, int32_t c) {
  const char ch = static_cast<char>(c);
  for (;; s++) {
    if (*s == ch) return const_cast<char*>(s);
    if (*s == 0) return nullptr;
  }
}

char* strstr(const char* haystack, const char* needle) {
  if (*needle == 0) return const_cast<char*>(haystack);
  for (const char* h = haystack; *h; h++) {
    uint64_t i = 0;
    while (needle[i] && h[i] == needle[i]) i++;
    if (needle[i] == 0) return const_cast<char*>(h);
  }
  return nullptr;
}

// Value of a digit character, or -1 for a character that is no digit.
static int32_t digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int32_t strtol(const char* s, char** end, int32_t base) {
  if (!s) return 0;
  if (base == 0) base = 10;
  const char* p = s;
  const bool negative = *p == '-';
  if (negative) p++;
  uint32_t value = 0;  // unsigned, so that overflow wraps as the interface says
  for (;; p++) {
    const int32_t d = digit_value(*p);
    if (d < 0 || d >= base) break;
    value = value * static_cast<uint32_t>(base) + static_cast<uint32_t>(d);
  }
  if (end) *end = const_cast<char*>(p);
  return static_cast<int32_t>(negative ? 0u - value : value);
}

const char* strerror(int32_t code) { return "error"; }

char* u64_to_dec(char* buf, uint64_t v) {
  char digits[20];
  uint32_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  while (n) *buf++ = digits[--n];
  return buf;
}

}  // namespace rt
