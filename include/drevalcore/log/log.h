// Levelled logger: the one way subsystems report at run time.
//
// log_message(level, format, ...) prints one line when the level is at most the
// threshold (a signed compare; INFO at load). A printed line is the level's
// colour, "[ROZAZ][", the five-character level name, "] ", the colour reset,
// "[VURUDID: <ticks>] " and the message, then a line end. The ticks are counter
// ticks since the first line that was printed (lines below the threshold do not
// start the time base). The message is formatted into 64 bytes on the stack, so
// at most 63 characters of it show. While a VM is interpreting, the line is also
// handed to that VM's log staging buffer, and a line above the threshold is
// still printed when that VM set a higher threshold of its own (a VM other
// than Hera: its LOG-LEVEL! only ever adds lines).
//
// The format follows the kernel formatter: no length letter and "l" take 32-bit
// arguments, "ll" and "z" 64-bit ones.
#pragma once

#include "drevalcore/rt/types.h"

enum LogLevel : int32_t {
  LOG_ERROR = 0,
  LOG_WARN = 1,
  LOG_INFO = 2,
  LOG_TEST = 3,
  LOG_DEBUG = 4,
};

// A level outside 0..4 passes only a threshold above 4 and is printed as ERROR.
void log_message(int32_t level, const char* fmt, ...);

void klog_set_level(int32_t threshold);
// The threshold is read on every word's trace check, so it is inline.
extern int32_t klog_threshold;
inline int32_t klog_get_level() { return klog_threshold; }

// Result codes of klog_test_result.
enum KlogTestResult : int32_t { KLOG_PASS = 0, KLOG_FAIL = 1, KLOG_SKIP = 2 };

// One self-test result line in the TEST style ("Testing <name> ... PASS"),
// printed only while the threshold is at least LOG_TEST; no time stamp, and it
// never reaches the staging buffer. Any other result shows as "????".
void klog_test_result(const char* name, int32_t result);

// The counter the time stamps are taken from (barrier, then the physical counter).
uint64_t klog_counter_now();
