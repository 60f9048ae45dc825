// The guarded VM arena.
//
// Without the arena service, allocating the arena fails and nothing is ever
// allocated.
#include "drevalcore/vm/vm_arena.h"

void* dv_vm_arena_alloc() { return nullptr; }
void* dv_vm_arena_memory() { return nullptr; }
uint64_t dv_vm_arena_size() { return 0x500000; }
bool dv_vm_arena_allocated() { return false; }
void dv_vm_arena_check_guards(const char*) {}
