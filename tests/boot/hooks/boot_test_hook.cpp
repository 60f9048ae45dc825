// Boot-time test hook of the test image (BOOTAA64-test.EFI): lets boot tests
// reach paths that no console word reaches yet. The boot text chooses:
//   test=fault  read an unmapped address: the fatal exception report
//   test=reset  PSCI SYSTEM_RESET: QEMU exits under -no-reboot
//   test=log    two levelled log lines at INFO, the threshold at load
//   test=screen hold the boot-mode screen (font_8x16) until a byte arrives on
//               the serial line, so that a screendump can catch it
#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/startup/kernel.h"
#include "drevalcore/log/log.h"

namespace {
bool has_token(const char* text, const char* tok) {
  for (const char* p = text; *p; p++) {
    if (p != text && p[-1] != ' ') continue;
    const char* a = p;
    const char* b = tok;
    while (*b && *a == *b) a++, b++;
    if (!*b && (*a == 0 || *a == ' ' || *a == '\r' || *a == '\n' || *a == '\t')) return true;
  }
  return false;
}
}  // namespace

void kernel_test_hook(BootInfo* bi) {
  if (!bi) return;
  if (has_token(bi->args.cmdline, "test=log")) {
    log_message(LOG_INFO, "Test hook: first log line");
    log_message(LOG_DEBUG, "Test hook: below the threshold");
    log_message(LOG_WARN, "Test hook: a message longer than the sixty-three characters a log line keeps");
  }
  if (has_token(bi->args.cmdline, "test=screen")) {
    console_println("Test hook: boot screen held until a key");
    while (serial_getc_nowait() < 0) cpu_relax();
  }
  if (has_token(bi->args.cmdline, "test=fault")) {
    console_println("Test hook: reading an unmapped address");
    volatile uint64_t* bad = reinterpret_cast<volatile uint64_t*>(0x00000dead0000000ull);
    (void)*bad;
  }
  if (has_token(bi->args.cmdline, "test=reset")) {
    console_println("Test hook: PSCI system reset");
    psci_system_reset();
  }
}
