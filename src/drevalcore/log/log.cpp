// Levelled logger.
//
// Module state is the threshold (INFO at load) and the counter value of the
// first printed line (0 until a line is printed). A line above the threshold
// is still printed when the VM being interpreted set a higher threshold of its
// own (a VM's LOG-LEVEL! only ever adds lines). A line is built from pieces
// printed in order through the console; the message itself is formatted on the
// stack into 64 bytes and nothing is allocated.
#include "drevalcore/log/log.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/vm/artemis/vm_log_buffer.h"
#include "forth/vm.h"
#include "forth/vm_interpret_state.h"

constinit int32_t klog_threshold = LOG_INFO;

namespace {

constinit uint64_t first_counter = 0;

struct LevelStyle {
  const char* colour;
  const char* name;
};
constexpr LevelStyle kLevels[] = {
    {"\x1b[31m", "ERROR"}, {"\x1b[33m", "WARN "}, {"\x1b[32m", "INFO "},
    {"\x1b[35m", "TEST "}, {"\x1b[34m", "DEBUG"},
};
constexpr const char* kReset = "\x1b[0m";

}  // namespace

void log_message(int32_t level, const char* fmt, ...) {
  if (fmt == nullptr) return;
  // A VM other than Hera may have asked for more lines of its own (LOG-LEVEL!).
  if (level > klog_threshold) {
    const VM* vm = vm_interpreting();
    if (!vm || !vm->log_threshold.own || level > vm->log_threshold.level) return;
  }

  uint64_t now = klog_counter_now();
  if (first_counter == 0) first_counter = now;
  uint64_t elapsed = now - first_counter;

  int32_t i = (level >= 0 && level <= LOG_DEBUG) ? level : LOG_ERROR;

  char msg[64];
  va_list args;
  va_start(args, fmt);
  rt::vsnprintf(msg, sizeof msg, fmt, args);
  va_end(args);

  char stamp[40];
  rt::snprintf(stamp, sizeof stamp, "[VURUDID: %llu] ", elapsed);

  console_print(kLevels[i].colour);
  console_print("[ROZAZ][");
  console_print(kLevels[i].name);
  console_print("] ");
  console_print(kReset);
  console_print(stamp);
  console_println(msg);

  if (VM* vm = vm_interpreting())
    vm_log_buffer_append(vm, static_cast<uint8_t>(i), elapsed, msg, rt::strlen(msg));
}

void klog_set_level(int32_t t) { klog_threshold = t; }

void klog_test_result(const char* name, int32_t result) {
  if (klog_threshold < LOG_TEST || name == nullptr) return;

  const char* colour;
  const char* word;
  switch (result) {
    case KLOG_PASS: colour = "\x1b[32m"; word = "PASS"; break;
    case KLOG_FAIL: colour = "\x1b[31m"; word = "FAIL"; break;
    case KLOG_SKIP: colour = "\x1b[33m"; word = "SKIP"; break;
    default: colour = kReset; word = "????"; break;
  }
  console_print("\x1b[35m[ROZAZ][TEST ] ");
  console_print(kReset);
  console_print("Testing ");
  console_print(name);
  console_print(" ... ");
  console_print(colour);
  console_print(word);
  console_println(kReset);
}

// arch_counter_now issues the instruction barrier before reading the counter.
uint64_t klog_counter_now() { return arch_counter_now(); }
