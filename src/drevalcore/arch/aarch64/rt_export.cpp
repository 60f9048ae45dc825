// The C names of the runtime library's memory and string routines, for the
// image: the compiler itself emits calls to memset, memcpy, memmove and
// memcmp, and C-style code may call the others. Each forwards to rt::.
//
// rt:: implements them as plain byte loops; the image is compiled
// freestanding, so those loops are never turned back into calls to these
// names (which would recurse for ever).
#include "drevalcore/rt/rt.h"

extern "C" {

void* memset(void* dst, int32_t c, size_t n) { return rt::memset(dst, c, n); }
void* memcpy(void* dst, const void* src, size_t n) { return rt::memcpy(dst, src, n); }
void* memmove(void* dst, const void* src, size_t n) { return rt::memmove(dst, src, n); }
int32_t memcmp(const void* a, const void* b, size_t n) { return rt::memcmp(a, b, n); }
void* memchr(const void* buf, int32_t c, size_t n) { return rt::memchr(buf, c, n); }
size_t strlen(const char* s) { return rt::strlen(s); }
int32_t strcmp(const char* a, const char* b) { return rt::strcmp(a, b); }
int32_t strncmp(const char* a, const char* b, size_t n) { return rt::strncmp(a, b, n); }
char* strncpy(char* dst, const char* src, size_t n) { return rt::strncpy(dst, src, n); }
char* strchr(const char* s, int32_t c) { return rt::strchr(s, c); }
char* strstr(const char* haystack, const char* needle) { return rt::strstr(haystack, needle); }

}
