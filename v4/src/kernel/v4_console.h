// The v4 console: a line editor whose idle time drives the mesh, and a loop
// that sends each line to Hera and prints " ok" or " ERROR" by her answer.
//
// Both run over a V4ConsoleIo, the console's few outside operations, so that
// the kernel (serial line, screen, heartbeat, the kernel's host) and the
// native runner (standard input and output) share them.
#pragma once

#include "drevalcore/rt/types.h"

struct V4ConsoleIo {
  // The next key, -1 when none waits; -2 when input has ended (the runner's
  // standard input; the kernel's console never ends).
  int32_t (*key)(void* user);
  void (*write)(void* user, const char* text, uint32_t length);
  uint64_t (*ticks)(void* user);
  // One idle pass while no key waits; kept is the characters kept so far.
  void (*idle)(void* user, uint32_t kept);
  void (*cursor)(void* user, int32_t shown);
  // The Stadium feed before each prompt.
  void (*feed)(void* user);
  // Sends a line to Hera: the console line's result.
  int32_t (*send)(void* user, const char* text, uint32_t length);
  // Hera stopped on a fault (-2), after the console said so; the kernel
  // dumps and halts there.
  void (*stopped)(void* user, const char* line, uint32_t length);
  void* user;
};

constexpr uint32_t V4_CONSOLE_LINE_MAX = 1024;
constexpr uint32_t V4_LINE_OVERFLOWED = 1025;  // characters were typed beyond 1024
constexpr int32_t V4_INPUT_ENDED = -1;
constexpr uint64_t V4_CURSOR_BLINK_TICKS = 50;
constexpr const char V4_PROMPT[] = "\x1b[38;2;85;255;255mok> \x1b[39m";

// Reads one line into buffer (V4_CONSOLE_LINE_MAX characters): the count
// kept, 1025 when characters were typed beyond 1024, V4_INPUT_ENDED when the
// input ended.
int32_t v4_read_line_io(const V4ConsoleIo* io, char* buffer);
// One turn of the console: the feed, the prompt, a line (and the further
// lines Hera asks for) and the answer. 0 once the input ended, else 1.
int32_t v4_console_step(const V4ConsoleIo* io, char* buffer);
