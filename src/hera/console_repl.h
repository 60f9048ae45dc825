// The v3 console: a blocking key reader with one key of push-back, the line
// editor with echo and erase, the read-eval-print loop ("ok> ", " ok",
// " ERROR") and the dispatch rule that sends a console line to the VM being
// served or, as a kernel-Zedaru message, to the signed-in user's own VM.
// While it waits for keys the console runs the deferred heartbeat work and,
// every 100 ticks, the USB drive service. The runtime library's getchar, kbhit
// and fgets reach the key reader, key test and line editor.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

constexpr uint64_t CONSOLE_LINE_MAX = 1024;

// Blocking key read (push-back key first).
int32_t console_read_key();
// true when a key is waiting (a key that came is pushed back).
bool console_key_available();
// Edits one line of at most size - 1 characters into buffer (terminated) and
// returns its length. The VM argument is not used.
uint64_t console_read_line(char* buffer, uint64_t size, VM* vm, bool prompt_refresh);
// The REPL loop; returns when the VM's halt flag is set.
void console_repl(VM* vm);
// One REPL pass on the VM, without the redirect; true while it is not halted.
bool console_repl_step(VM* vm);
void console_dispatch_line(VM* vm, const char* line);
bool console_line_ends_with_use(const char* line);
void console_print_prompt();
void console_cursor_show();
const char* console_prompt_user_name();
// The console's banner, then console_repl.
void console_cli_start(VM* vm);
bool console_session_ready();
void console_wait_for_session(VM* vm);
void console_idle_yield();
// 1 while a console line runs in Hera.
uint32_t console_hera_line_active();
