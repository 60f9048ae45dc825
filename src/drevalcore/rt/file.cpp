// File functions of the runtime library. There is no file system: opening,
// reading and seeking fail, closing and flushing succeed, and sscanf converts
// nothing. A caller that tries to create or read a file fails at fopen.
#include "drevalcore/rt/rt.h"

namespace rt {

Stream* fopen(const char* path, const char* mode) { return nullptr; }
int32_t fclose(Stream* stream) { return 0; }
uint64_t fread(void* p, uint64_t size, uint64_t count, Stream* stream) { return 0; }
int32_t fseek(Stream* stream, int64_t offset, int32_t whence) { return -1; }
int64_t ftell(Stream* stream) { return 0; }
int32_t fflush(Stream* stream) { return 0; }
int32_t sscanf(const char* s, const char* fmt, ...) { return -1; }

}  // namespace rt
