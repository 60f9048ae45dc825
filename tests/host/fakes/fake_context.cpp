// Host (x86_64 System V) versions of the cooperative context primitives, so
// the VM switching code runs unchanged in the host tests.
//
// A saved context is the callee-saved registers rbp, rbx, r12-r15 pushed on its
// own stack, below the address to resume at; its stack pointer is what
// arch_context_switch stores. A fresh context made by arch_context_init
// "resumes" into its entry with zeroed registers and a zero return address
// above it, and the stack aligned as at a function's first instruction.
//
// Under AddressSanitizer a stack that is reused keeps the shadow poison of the
// frames of a context that was abandoned there; a fresh context therefore
// unpoisons the native stack below its top (contexts are only ever made at
// the top of a VM's 2 MiB native stack).
#include <cstdint>

#include "drevalcore/arch/arch.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/vm/context/vm_arena.h"

#if !defined(__x86_64__)
#error "the host context primitives are written for x86_64"
#endif

#if defined(__SANITIZE_ADDRESS__)
#define FAKE_CONTEXT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FAKE_CONTEXT_ASAN 1
#endif
#endif
#if defined(FAKE_CONTEXT_ASAN)
#include <sanitizer/asan_interface.h>
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

__asm__(
    ".text\n"
    ".globl arch_context_switch\n"
    ".type arch_context_switch, @function\n"
    "arch_context_switch:\n"  // rdi = where to store the old sp, rsi = new sp
    "  pushq %rbp\n"
    "  pushq %rbx\n"
    "  pushq %r12\n"
    "  pushq %r13\n"
    "  pushq %r14\n"
    "  pushq %r15\n"
    "  movq %rsp, (%rdi)\n"
    "  movq %rsi, %rsp\n"
    "  popq %r15\n"
    "  popq %r14\n"
    "  popq %r13\n"
    "  popq %r12\n"
    "  popq %rbx\n"
    "  popq %rbp\n"
    "  ret\n"
    ".size arch_context_switch, .-arch_context_switch\n");

uint64_t arch_context_init(uint64_t stack_top, void (*entry)()) {
  uint64_t top = stack_top & ~uint64_t{15};
  UNPOISON(reinterpret_cast<void*>(top - VM_NATIVE_STACK_BYTES), VM_NATIVE_STACK_BYTES);
  auto* frame = reinterpret_cast<uint64_t*>(top - 8 * 8);
  for (int i = 0; i < 6; i++) frame[i] = 0;  // r15 r14 r13 r12 rbx rbp
  frame[6] = reinterpret_cast<uint64_t>(entry);
  frame[7] = 0;  // entry's return address: none
  return reinterpret_cast<uint64_t>(frame);
}
