// The v4 console's line editor and loop (see v4_console.h).
//
// The editor keeps at most 1024 characters; what is typed beyond them is
// echoed and counted, so that the line can be refused whole ("Line too long")
// rather than cut. Backspace first takes back the overflow count, then kept
// characters.
#include "kernel/v4_console.h"

#include "drevalcore/rt/rt.h"
#include "host/v4_host.h"

namespace {

// A line typed beyond 1024 characters is refused whole without being sent
// (the console line would refuse it the same way before queuing anything).
int32_t send(const V4ConsoleIo* io, const char* buffer, uint32_t length) {
  if (length > V4_CONSOLE_LINE_MAX) return V4_LINE_TOO_LONG;
  return io->send(io->user, buffer, length);
}

void say(const V4ConsoleIo* io, const char* text) { io->write(io->user, text, static_cast<uint32_t>(rt::strlen(text))); }

}  // namespace

int32_t v4_read_line_io(const V4ConsoleIo* io, char* buffer) {
  uint32_t kept = 0, over = 0;
  uint64_t blink = io->ticks(io->user);
  int32_t shown = 1;
  io->cursor(io->user, 1);
  for (;;) {
    int32_t key = io->key(io->user);
    if (key == -2) return V4_INPUT_ENDED;
    if (key < 0) {
      if (io->ticks(io->user) - blink >= V4_CURSOR_BLINK_TICKS) {
        blink = io->ticks(io->user);
        shown = !shown;
        io->cursor(io->user, shown);
      }
      io->idle(io->user, kept);
      continue;
    }
    if (key == 10 || key == 13) {
      io->cursor(io->user, 0);
      say(io, "\n");
      return over > 0 ? static_cast<int32_t>(V4_LINE_OVERFLOWED) : static_cast<int32_t>(kept);
    }
    if (key == 8 || key == 127) {
      bool lowered = true;
      if (over > 0) over--;
      else if (kept > 0) kept--;
      else lowered = false;
      if (lowered) say(io, "\b \b");
    } else if (key >= 32 && key <= 126) {
      char c = static_cast<char>(key);
      io->write(io->user, &c, 1);
      if (kept < V4_CONSOLE_LINE_MAX) buffer[kept++] = c;
      else over++;
    }
    blink = io->ticks(io->user);
    shown = 1;
    io->cursor(io->user, 1);
  }
}

int32_t v4_console_step(const V4ConsoleIo* io, char* buffer) {
  io->feed(io->user);
  say(io, V4_PROMPT);
  int32_t n = v4_read_line_io(io, buffer);
  if (n == V4_INPUT_ENDED) return 0;
  uint32_t length = static_cast<uint32_t>(n);
  int32_t r = send(io, buffer, length);
  // Hera wants another line: read it without a prompt.
  while (r == V4_LINE_MORE) {
    n = v4_read_line_io(io, buffer);
    if (n == V4_INPUT_ENDED) return 0;
    length = static_cast<uint32_t>(n);
    r = send(io, buffer, length);
    if (r == V4_LINE_TOO_LONG) {
      say(io, "Line too long\n ERROR\n");
      r = V4_LINE_MORE;
    }
  }
  switch (r) {
    case V4_LINE_DONE: say(io, " ok\n"); break;
    case V4_LINE_ERROR: say(io, " ERROR\n"); break;
    case V4_LINE_TOO_LONG: say(io, "Line too long\n ERROR\n"); break;
    case V4_LINE_REFUSED: say(io, "Message refused\n ERROR\n"); break;
    case V4_LINE_STOPPED:
      say(io, "Quillmoth v4: the node stopped on a fault\n");
      io->stopped(io->user, buffer, length > V4_CONSOLE_LINE_MAX ? V4_CONSOLE_LINE_MAX : length);
      break;
    default: break;  // QUIT, or Hera read the keyboard with no one to ask
  }
  return 1;
}
