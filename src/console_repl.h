// The v3 console's key reader, key test and line editor, which the runtime
// library's getchar, kbhit and fgets reach.
#pragma once

#include "drevalcore/types.h"

struct VM;

// Blocking key read (push-back key first). -1 when no key source exists.
int32_t console_read_key();
// true when a key is waiting.
bool console_key_available();
// Edits one line of at most size - 1 characters into buffer (terminated) and
// returns its length. The VM argument is not used.
uint64_t console_read_line(char* buffer, uint64_t size, VM* vm, bool prompt_refresh);
