/*
 * Kernel code bounds come from a test override while one is set, otherwise from linker symbols.
 * The idle call ends the process after dumping the captured UART text.
 */
#include "fake_arch_extra.h"

#include <unistd.h>

#include <cstdio>

#include "drevalcore/arch/arch.h"
#include "drevalcore/hal/hal.h"
#include "fake_mmio.h"

// Linker-provided bounds of this program's image and the end of its code.
extern "C" const char __executable_start[], etext[];

namespace fake {
namespace {
bool text_set = false;
uint64_t text_start = 0, text_end = 0;
}  // namespace

void set_kernel_text(uint64_t start, uint64_t end) {
  text_set = true;
  text_start = start;
  text_end = end;
}
// The old bounds stay stored but are ignored once the flag is false.
void reset_kernel_text() { text_set = false; }

}  // namespace fake

uint64_t kernel_text_start() {
  return fake::text_set ? fake::text_start : reinterpret_cast<uint64_t>(__executable_start);
}
uint64_t kernel_text_end() {
  return fake::text_set ? fake::text_end : reinterpret_cast<uint64_t>(etext);
}

void arch_idle_forever() {
  const std::string& out = fake::uart_output();
  // Written by size, so NUL bytes in the output don't cut it short.
  fwrite(out.data(), 1, out.size(), stderr);
  fflush(stderr);
  _exit(fake::IDLE_EXIT_CODE);
}
