// The console's key input, before the REPL and its key sources exist: there
// is no key to read, so the key test answers false, the key read answers -1
// (no key) instead of waiting for ever, and a line read gives an empty line.
#include "console_repl.h"

int32_t console_read_key() { return -1; }

bool console_key_available() { return false; }

uint64_t console_read_line(char* buffer, uint64_t size, VM* vm, bool prompt_refresh) {
  if (buffer && size > 0) buffer[0] = 0;
  return 0;
}
