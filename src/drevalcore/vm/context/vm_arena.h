// The guarded VM arena and the VMs' native stacks.
//
// The arena is Hera's 5 MiB VM memory: 1282 physical pages laid out as a guard
// page, 0x500000 bytes of memory and a guard page. The HAL's default allocator
// hands it out for the first request of exactly that size (Hera's vm_init);
// it is kept until power-off. Every v3 VM gets a native stack of 514 pages: a
// guard page, 2 MiB of stack, a guard page.
//
// Rules that hold:
// - A guard page carries GUARD_HEAD in its first 8 bytes and GUARD_TAIL in its
//   last 8; nothing else on it is touched. The MMU protects nothing, so the
//   stamps are the only way a stray write shows.
// - The arena guards are checked at fixed points (root-vocabulary creation and
//   the system extras' registration); a damaged guard halts the system. The
//   native stacks' guards are stamped and never examined.
// - Foreground only.
#pragma once

#include "drevalcore/rt/types.h"

struct VmNativeStack;

constexpr uint64_t VM_ARENA_PAGES = 1282;
constexpr uint64_t VM_ARENA_MEMORY = 0x500000;
constexpr uint64_t VM_GUARD_PAGE = 4096;
constexpr uint64_t VM_GUARD_HEAD = 0x5AC0FFEED0C0FFEEull;
constexpr uint64_t VM_GUARD_TAIL = 0x0BAD0BADF00DF00Dull;
constexpr uint64_t VM_NATIVE_STACK_PAGES = 514;
constexpr uint64_t VM_NATIVE_STACK_BYTES = 0x200000;

// Allocates the arena (zeroed memory, both guards stamped), reports it on the
// console and returns the memory's host address; 0 when no pages are free.
void* dv_vm_arena_alloc();
// Returns the arena's pages and forgets it.
void dv_vm_arena_free();
// The arena's VM memory while allocated, else null.
void* dv_vm_arena_memory();
// The size of the arena's VM memory: 0x500000.
uint64_t dv_vm_arena_size();
bool dv_vm_arena_allocated();
// Writes the two guard words into the page at page.
void dv_vm_guard_stamp(void* page);
// true when both guard words of the page are in place.
bool dv_vm_guard_intact(const void* page);
// Checks both arena guard pages; a damaged guard prints the tag ("unknown"
// when null) and halts through hal_panic. Nothing while no arena exists.
void dv_vm_arena_check_guards(const char* tag);

// 514 pages with both guards stamped: base = guard = the first page, top =
// base + 0x201000. 0, or -1 (with a console line) when no pages are free.
int32_t dv_vm_native_stack_alloc(VmNativeStack* stack);
// Returns the pages when base is set and clears the record.
void dv_vm_native_stack_free(VmNativeStack* stack);
