// The terminal I/O word set: EMIT CR KEY ?TERMINAL TYPE SPACE SPACES
// (do-string) .".
//
// Every character goes out through putchar to the console, and the console
// is flushed after each word's output. TYPE reads only a checked range of VM
// memory. ." is IMMEDIATE: interpreting, it writes its text at once;
// compiling, it lays (do-string) and the text as an InlineString into the
// body, and (do-string) writes that string when the body runs. Failures set
// the error flag; only TYPE logs a line. EMIT, TYPE and SPACES take their
// operands before they fail on a range or count.
#include "drevalcore/rt/rt.h"
#include "inline_string.h"
#include "forth/vm.h"
#include "forth/vm_fleet.h"
#include "forth/word_sets.h"

namespace {

void write_bytes(const uint8_t* p, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) rt::putchar(p[i]);
  rt::fflush(nullptr);
}

void w_emit(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  rt::putchar(static_cast<uint8_t>(vm_pop(vm)));
  rt::fflush(nullptr);
}

void w_cr(VM*) {
  rt::putchar('\n');
  rt::fflush(nullptr);
}

void w_key(VM* vm) {
  if (vm->dsp >= VM_STACK_CELLS - 1) return vm_set_error(vm);
  vm_push(vm, static_cast<Cell>(static_cast<int32_t>(rt::getchar())));
}

void w_terminal_q(VM* vm) {
  if (vm->dsp >= VM_STACK_CELLS - 1) return vm_set_error(vm);
  vm_push(vm, rt::kbhit() ? -1 : 0);
}

void w_type(VM* vm) {
  if (vm->dsp < 1) return vm_fail(vm, "TYPE: Data stack underflow");
  Cell n = vm_pop(vm);
  UCell a = static_cast<UCell>(vm_pop(vm));
  if (n < 0 || !vm_range_ok(vm, a, static_cast<UCell>(n)))
    return vm_fail(vm, "TYPE: Invalid range [addr=%llu, count=%lld)", a, n);
  write_bytes(vm->memory + a, static_cast<UCell>(n));
  VM_TRACE("TYPE: Output %lld characters from address %llu", n, a);
}

void w_space(VM*) {
  rt::putchar(' ');
  rt::fflush(nullptr);
}

void w_spaces(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  // A count the user gave may be huge: the break key ends it.
  for (Cell i = 0; i < n; i++) {
    if ((i & 255) == 255 && vm_break_poll(vm)) break;
    rt::putchar(' ');
  }
  rt::fflush(nullptr);
}

// Runtime of .": writes the string at the IP and steps the IP over it.
void w_do_string(VM* vm) {
  uint64_t len = 0;
  const uint8_t* text = inline_string_at_ip(vm, &len);
  if (!text) return vm_set_error(vm);
  write_bytes(text, len);
  inline_string_skip(vm, len);
}

void w_dot_quote(VM* vm) {
  const char* text = nullptr;
  uint64_t len = 0;
  if (!inline_string_parse(vm, &text, &len)) return vm_set_error(vm);
  if (len > INLINE_STRING_MAX) len = INLINE_STRING_MAX;
  if (!vm->compile_flag) {
    write_bytes(reinterpret_cast<const uint8_t*>(text), len);
    return;
  }
  DictEntry* runtime = vm_find_word(vm, "(do-string)", 11);
  if (!runtime) return vm_set_error(vm);
  vm_compile_word(vm, runtime);
  if (vm->error) return;
  inline_string_lay(vm, text, len);
}

}  // namespace

void register_terminal_io_words(VM* vm) {
  vm_register_word(vm, "EMIT", w_emit);
  vm_register_word(vm, "CR", w_cr);
  vm_register_word(vm, "KEY", w_key);
  vm_register_word(vm, "?TERMINAL", w_terminal_q);
  vm_register_word(vm, "TYPE", w_type);
  vm_register_word(vm, "SPACE", w_space);
  vm_register_word(vm, "SPACES", w_spaces);
  vm_register_word(vm, "(do-string)", w_do_string);
  vm_register_immediate(vm, ".\"", w_dot_quote);
}
