// Basic types shared by the kernel and the host build.
//
// Portable code uses the fixed-width types below and never `long`: the image is
// built for an LLP64 target (long is 32 bits) and the host tests for LP64.
#pragma once

#include <stdint.h>
#include <stddef.h>
#include <stdarg.h>

static_assert(sizeof(int) == 4, "int must be 32 bits");
static_assert(sizeof(void*) == 8, "pointers must be 64 bits");
static_assert(sizeof(int64_t) == 8 && sizeof(uint64_t) == 8, "64-bit integers");
static_assert(sizeof(size_t) == 8, "size_t must be 64 bits");

// Forth cell: one 64-bit value.
typedef int64_t Cell;
typedef uint64_t UCell;
static_assert(sizeof(Cell) == 8, "a cell is 8 bytes");

#define DV_ARRAY_COUNT(a) (sizeof(a) / sizeof((a)[0]))

// Placement new without the standard headers.
#if !defined(DREVALCORE_HOST)
inline void* operator new(size_t, void* p) noexcept { return p; }
#else
#include <new>
#endif
