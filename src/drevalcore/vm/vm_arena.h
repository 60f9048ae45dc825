// The guarded VM arena: Hera's 5 MiB VM memory between two guard pages.
#pragma once

#include "drevalcore/types.h"

// Allocates the arena and returns its VM memory, or null.
void* dv_vm_arena_alloc();
// The arena's VM memory while allocated, else null.
void* dv_vm_arena_memory();
// The size of the arena's VM memory: 0x500000.
uint64_t dv_vm_arena_size();
bool dv_vm_arena_allocated();
// Checks both arena guard pages; a damaged guard prints the tag and panics.
// Nothing happens while no arena is allocated.
void dv_vm_arena_check_guards(const char* tag);
