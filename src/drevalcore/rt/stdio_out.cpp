// Console output of the runtime library: printf and the stream writers.
//
// Every stream is the console. printf formats into a 256-byte buffer, so it
// prints at most 255 characters, and adds no line end; puts adds one.
#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"

namespace rt {

int32_t vfprintf(Stream* stream, const char* fmt, va_list args) {
  char buf[256];
  vsnprintf(buf, sizeof buf, fmt, args);
  console_print(buf);
  return static_cast<int32_t>(strlen(buf));
}

int32_t printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int32_t n = vfprintf(nullptr, fmt, args);
  va_end(args);
  return n;
}

int32_t fprintf(Stream* stream, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  const int32_t n = vfprintf(stream, fmt, args);
  va_end(args);
  return n;
}

int32_t puts(const char* s) {
  console_println(s ? s : "");
  return 0;
}

int32_t fputs(const char* s, Stream* stream) {
  if (s) console_print(s);
  return 0;
}

int32_t putchar(int32_t c) {
  console_putc(static_cast<char>(c));
  return c;
}

int32_t putc(int32_t c, Stream* stream) { return putchar(c); }
int32_t fputc(int32_t c, Stream* stream) { return putchar(c); }

uint64_t fwrite(const void* p, uint64_t size, uint64_t count, Stream* stream) {
  if (!p) return 0;
  const char* bytes = static_cast<const char*>(p);
  // Counted in two loops, so that a huge size times count cannot wrap.
  for (uint64_t i = 0; i < count; i++)
    for (uint64_t k = 0; k < size; k++) console_putc(*bytes++);
  return count;
}

}  // namespace rt
