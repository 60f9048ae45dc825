// The v3 console REPL and line editor. Foreground only; the push-back key and
// the tick stamps are touched by nothing else.
//
// The line editor has no cursor movement: the escape sequences that cursor,
// editing and function keys send on the serial line (ESC [ parameters final,
// ESC O final, the Linux console's ESC [ [ letter) are consumed whole and
// change nothing. A terminal sends such a sequence in one burst, so an ESC
// that is not followed within ESC_WAIT_NS by '[' or 'O' is a lone ESC: it is
// ignored like any other control character and what follows is typed as usual.
#include "console_repl.h"

#include "capsule/capsule_console.h"
#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/console/console_break.h"
#include "drevalcore/console/console_input.h"
#include "drevalcore/log/log.h"
#include "drevalcore/rt/rt.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/vm/identity/drive_service.h"
#include "drevalcore/vm/zedaru/kernel_zedaru.h"
#include "drevalcore/vm/fleet/vm_registry.h"
#include "engine/heartbeat.h"
#include "hera_boot.h"
#include "forth/vm.h"

namespace {

constinit int32_t pushback = -1;
constinit uint64_t last_service_tick = 0;
constinit uint64_t last_blink_tick = 0;
constinit uint32_t blink_on = 0;
constinit uint32_t hera_line = 0;
constinit char relay_buffer[CONSOLE_LINE_MAX] = {};

VM* console_vm() {
  VM* r = console_redirect_vm();
  return r ? r : vm_hera();
}

// Deferred heartbeat work and, at most once per 100 ticks, the drive service.
void idle_step(bool drive_service) {
  heartbeat_service();
  uint64_t now = heartbeat_ticks();
  if (drive_service && now - last_service_tick >= 100) {
    last_service_tick = now;
    usb_drive_service(console_vm());
  }
}

int32_t take_key() {
  if (pushback >= 0) {
    int32_t k = pushback;
    pushback = -1;
    return k;
  }
  return console_poll_key();
}

void echo(char c) { console_putc(c); }

constexpr int32_t KEY_ESC = 27;
constexpr uint64_t ESC_WAIT_NS = 100000000;  // 100 ms for the next byte of a sequence
constexpr uint32_t ESC_STILL_SPINS = 100000;  // the wait's end when the clock stands still

// The next key of an escape sequence, or -1 when none came in time.
int32_t sequence_key() {
  int32_t k = take_key();
  if (k >= 0) return k;
  uint64_t start = timer_monotonic_ns();
  uint32_t still = 0;
  for (;;) {
    console_idle_yield();
    k = take_key();
    if (k >= 0) return k;
    uint64_t now = timer_monotonic_ns();
    if (now - start >= ESC_WAIT_NS) return -1;
    if (now == start && ++still >= ESC_STILL_SPINS) return -1;
  }
}

bool final_byte(int32_t k) { return k >= 0x40 && k <= 0x7E; }

// Consumes what follows an ESC when it is an escape sequence. Returns the
// first key that is not part of one (to be handled as typed), or -1.
int32_t skip_escape_sequence() {
  int32_t k = sequence_key();
  if (k == 'O') {
    k = sequence_key();
    return final_byte(k) ? -1 : k;
  }
  if (k != '[') return k;  // a lone ESC
  k = sequence_key();
  if (k == '[') {
    k = sequence_key();
    return final_byte(k) ? -1 : k;
  }
  while (k >= 0x20 && k <= 0x3F) k = sequence_key();  // parameters and intermediates
  return final_byte(k) ? -1 : k;
}

}  // namespace

void console_idle_yield() { cpu_relax(); }

void console_cursor_show() {
  blink_on = 1;
  last_blink_tick = heartbeat_ticks();
  console_screen_cursor_on();
}

int32_t console_read_key() {
  for (;;) {
    int32_t k = take_key();
    if (k >= 0) return k;
    // A break ends a wait inside a running line: the key is the break
    // character, and the line ends at its next word.
    if (console_break_pending()) return CONSOLE_BREAK_CHAR;
    idle_step(true);
    console_idle_yield();
  }
}

bool console_key_available() {
  if (pushback >= 0) return true;
  int32_t k = console_poll_key();
  if (k < 0) return false;
  pushback = k;
  return true;
}

uint64_t console_read_line(char* buffer, uint64_t size, VM*, bool prompt_refresh) {
  if (!buffer || size == 0) return 0;
  uint64_t written = console_chars_written();
  uint64_t len = 0;
  buffer[0] = 0;
  console_cursor_show();
  for (;;) {
    int32_t k = take_key();
    if (k < 0 && console_break_pending()) k = '\n';  // a break ends the line being read, as Enter
    if (k < 0) {
      idle_step(len == 0);
      uint64_t now = heartbeat_ticks();
      if (now - last_blink_tick >= 50) {
        last_blink_tick = now;
        blink_on = !blink_on;
        if (blink_on) console_screen_cursor_on();
        else console_screen_cursor_off();
      }
      if (prompt_refresh && len == 0 && console_chars_written() != written) {
        console_print_prompt();
        console_cursor_show();
        written = console_chars_written();
      }
      console_idle_yield();
      continue;
    }
    if (k == '\r' || k == '\n') {
      console_screen_cursor_off();
      echo('\n');
      int32_t next = console_poll_key();
      if (next >= 0 && !((k == '\r' && next == '\n') || (k == '\n' && next == '\r'))) pushback = next;
      buffer[len] = 0;
      return len;
    }
    if (k == 8 || k == 127) {
      if (len > 0) {
        buffer[--len] = 0;
        echo(8);
        echo(' ');
        echo(8);
        console_cursor_show();
      }
      continue;
    }
    if (k == KEY_ESC) {
      int32_t next = skip_escape_sequence();
      if (next >= 0) pushback = next;
      continue;
    }
    if (k < 32) continue;
    if (len < size - 1) {
      buffer[len++] = static_cast<char>(k);
      buffer[len] = 0;
      echo(static_cast<char>(k));
      console_cursor_show();
    }
  }
}

void console_print_prompt() { console_print("\x1b[38;2;85;255;255mok> \x1b[39m"); }

bool console_line_ends_with_use(const char* line) {
  if (!line) return false;
  uint64_t n = rt::strlen(line);
  while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t')) n--;
  if (n < 3 || line[n - 3] != 'U' || line[n - 2] != 'S' || line[n - 1] != 'E') return false;
  return n == 3 || line[n - 4] == ' ' || line[n - 4] == '\t';
}

const char* console_prompt_user_name() {
  const char* tag = console_get_tag_name();
  if (tag && rt::strcmp(tag, "Hera") != 0) return tag;
  VM* hera = vm_hera();
  if (hera && hera->superuser_session) return "vorn";
  return wirebind_attached_name();
}

void console_dispatch_line(VM* vm, const char* line) {
  if (!vm || !line) return;
  uint32_t saved = hera_line;
  uint32_t break_state = console_break_begin();
  if (vm == vm_hera()) hera_line = 1;
  if (!console_line_ends_with_use(line)) {
    const char* tag = console_get_tag_name();
    uint64_t tag_len = tag ? rt::strlen(tag) : 0;
    if (tag && tag_len <= 66) {
      char name[72];
      rt::snprintf(name, sizeof name, "%s~user", tag);
      VmRecord rec;
      if (capsule_vm_lookup_name(name, &rec) == 0 && rec.state == VM_STATE_LIVE) {
        if (rt::strchr(line, '"')) {
          console_println("console: line contains '\"' -- can't relay as a message safely yet, interpreting directly");
        } else {
          uint64_t n = rt::strlen(line);
          if (n > CONSOLE_LINE_MAX - 1) n = CONSOLE_LINE_MAX - 1;
          rt::memcpy(relay_buffer, line, n);
          relay_buffer[n] = 0;
          if (kh_send(vm->identity, rec.id, KH_CONSOLE_CMD_EVENT, 0, relay_buffer, n + 1) != 0)
            log_message(LOG_ERROR, "console: kernel-Zedaru refused CONSOLE-CMD-EVENT send");
          hera_line = saved;
          console_break_end(break_state);
          return;
        }
      }
    }
  }
  vm_interpret(vm, line);
  hera_line = saved;
  console_break_end(break_state);
}

namespace {
// One pass of the REPL on target (the redirect VM or vm when redirect is set).
void repl_pass(VM* vm, bool redirect) {
  console_break_clear();
  console_print_prompt();
  char line[CONSOLE_LINE_MAX + 1];
  uint64_t n = console_read_line(line, sizeof line, vm, true);
  if (n == 0) {
    console_print(" ok\n");
    return;
  }
  VM* target = redirect && console_redirect_vm() ? console_redirect_vm() : vm;
  console_dispatch_line(target, line);
  target->abort_flag = 0;
  if (target->error) {
    vm_recover_after_error(target);
    target->error = 0;
    console_print(" ERROR\n");
  } else {
    console_print(" ok\n");
  }
}
}  // namespace

void console_repl(VM* vm) {
  if (!vm) return;
  console_set_tag_user_fn(console_prompt_user_name);
  vm->halt = 0;
  while (!vm->halt) repl_pass(vm, true);
}

bool console_repl_step(VM* vm) {
  if (!vm) return false;
  repl_pass(vm, false);
  return !vm->halt;
}

void console_cli_start(VM* vm) {
  console_screen_use_ttf();
  console_println("TavrinOssend v4.0.0-alpha.5 aarch64");
  console_println("Quillmoth Version 3.2.0");
  console_println("");
  console_println("Quillmoth CLI");
  console_println("FORTH-79 interpreter type BYE or power off to exit");
  console_println("");
  console_repl(vm);
}

bool console_session_ready() {
  VM* hera = vm_hera();
  return (hera && hera->superuser_session) || wirebind_attached_name() != nullptr;
}

void console_wait_for_session(VM*) {
  while (!console_session_ready()) {
    idle_step(true);
    console_idle_yield();
  }
}

uint32_t console_hera_line_active() { return hera_line; }
