// Kernel runtime library: memory and string routines, number conversion, the
// one formatter behind printf/snprintf and the logger, console-backed stream
// functions, no-op locks, a stable bubble sort and the time-operations table.
//
// Everything lives in namespace rt so that the host tests can link it next to
// the host C library; portable code calls rt::memcpy, rt::snprintf ... The
// image also exports the plain C names of the memory and string routines.
//
// Rules that hold:
// - Memory and string routines work one byte at a time and check for null
//   only where noted (strlen of null is 0).
// - Format strings: no length letter and "l" take a 32-bit integer, "ll" and
//   "z" a 64-bit one, "p" a 64-bit value printed as "0x" + lower-case hex,
//   "f" a double, "s" a string ("(null)" for null). Pass 64-bit values with
//   "%llu" / "%lld" / "%llx" or "%zu".
// - There is no file system: output to any stream goes to the console;
//   opening, reading or seeking a file fails.
#pragma once

#include "types.h"

namespace rt {

// ---- Memory and strings -------------------------------------------------
void* memset(void* dst, int32_t value, uint64_t n);
void* memcpy(void* dst, const void* src, uint64_t n);
void* memmove(void* dst, const void* src, uint64_t n);
// 0 when equal, else (unsigned) a[i] - b[i] at the first difference.
int32_t memcmp(const void* a, const void* b, uint64_t n);
void* memchr(const void* buf, int32_t c, uint64_t n);
uint64_t strlen(const char* s);
int32_t strcmp(const char* a, const char* b);
int32_t strncmp(const char* a, const char* b, uint64_t n);
char* strncpy(char* dst, const char* src, uint64_t n);
char* strchr(const char* s, int32_t c);
char* strstr(const char* haystack, const char* needle);
// Optional "-", then digits 0-9, a-f, A-F below the base (0 means 10); no
// white space, no "+", no "0x" prefix; wraps in 32 bits.
int32_t strtol(const char* s, char** end, int32_t base);
const char* strerror(int32_t code);
// Writes the decimal digits of v (no terminator); returns the end.
char* u64_to_dec(char* buf, uint64_t v);

// ---- Allocation (over the kernel heap; 16-byte aligned) -----------------
void* malloc(uint64_t size);
void free(void* p);
void* calloc(uint64_t n, uint64_t size);
void* realloc(void* p, uint64_t size);

// ---- Formatting ---------------------------------------------------------
// Stores at most size - 1 characters and always terminates (size > 0);
// returns the number of characters stored.
int32_t vsnprintf(char* buf, uint64_t size, const char* fmt, va_list args);
int32_t snprintf(char* buf, uint64_t size, const char* fmt, ...);

// ---- Console streams ----------------------------------------------------
// Streams are opaque; every stream argument is ignored.
struct Stream;

// printf family: at most 255 characters, no line end added.
int32_t printf(const char* fmt, ...);
int32_t fprintf(Stream* stream, const char* fmt, ...);
int32_t vfprintf(Stream* stream, const char* fmt, va_list args);
int32_t puts(const char* s);                 // the text and a line end
int32_t fputs(const char* s, Stream* stream);  // the text only
int32_t putchar(int32_t c);
int32_t putc(int32_t c, Stream* stream);
int32_t fputc(int32_t c, Stream* stream);
uint64_t fwrite(const void* p, uint64_t size, uint64_t count, Stream* stream);

// Line and key input from the console's VM (the redirect VM, else Hera).
char* fgets(char* buf, int32_t n, Stream* stream);
int32_t getchar();
int32_t getc(Stream* stream);
int32_t fgetc(Stream* stream);
int32_t kbhit();

// File functions without files.
Stream* fopen(const char* path, const char* mode);  // null
int32_t fclose(Stream* stream);                     // 0
uint64_t fread(void* p, uint64_t size, uint64_t count, Stream* stream);  // 0
int32_t fseek(Stream* stream, int64_t offset, int32_t whence);  // -1
int64_t ftell(Stream* stream);                      // 0
int32_t fflush(Stream* stream);                     // 0
int32_t sscanf(const char* s, const char* fmt, ...);  // -1

// ---- Locks (single core: no exclusion) ----------------------------------
int32_t lock_init(int32_t* lock);  // -1 for null, else stores 0 and returns 0
void lock_destroy(int32_t* lock);
void lock_acquire(int32_t* lock);
void lock_release(int32_t* lock);

// ---- Sorting ------------------------------------------------------------
typedef int32_t (*CompareFn)(const void* a, const void* b);
// Stable bubble sort; quadratic, for short lists.
void qsort(void* base, uint64_t n, uint64_t size, CompareFn compare);

// ---- Time ---------------------------------------------------------------
struct TimeOps {
  uint64_t (*monotonic_ns)();
  uint64_t (*wall_ns)();
  int32_t (*set_wall)(uint64_t ns);
  int32_t (*format_time)(uint64_t ns, char* buf, uint64_t size);
  int32_t (*wall_available)();
};

// The table in use; it starts out as the default table.
extern const TimeOps* time_ops;
void time_ops_install();
uint64_t time_monotonic_ns();  // the HAL's ticks, 0 without a HAL
uint64_t time_wall_ns();       // no wall clock: the monotonic time
int32_t time_wall_available(); // 0

}  // namespace rt
