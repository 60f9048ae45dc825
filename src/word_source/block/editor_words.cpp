// The screen-editor word set: L S SHOW EDIT.
//
// A screen is a block of the block layer seen as 16 lines of 64 characters;
// the screen is the one whose number is in SCR (screens 1..5119). The words
// work on the block layer's buffer directly, fetched for writing even to print
// (so a copy of the block in the VM's window keeps its old contents), and a
// change is UPDATEd at once. Failures of the words are ERROR lines with the
// error flag. EDIT reads command lines from the console until q or the end of
// input; after each command it prints "error" and clears the flag when the
// command failed.
#include "block_words.h"
#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr Cell SCREEN_LAST = 5119;
constexpr uint32_t LINE_CHARS = 64;
constexpr Cell LINES = 16;
constexpr int32_t COMMAND_MAX = 1024;

bool screen_ok(Cell s) { return s >= 1 && s <= SCREEN_LAST; }
bool line_ok(Cell l) { return l >= 0 && l < LINES; }

// Host address of line l of screen s in the block layer, or null.
uint8_t* editor_line_addr(Cell s, Cell l) {
  if (!screen_ok(s) || !line_ok(l) || !blk_lbn_valid(static_cast<uint64_t>(s))) return nullptr;
  uint8_t* p = blk_get_buffer(static_cast<uint64_t>(s), 1);
  return p ? p + static_cast<uint64_t>(l) * LINE_CHARS : nullptr;
}

void editor_print_line(const uint8_t* line) {
  char text[LINE_CHARS + 1];
  for (uint32_t i = 0; i < LINE_CHARS; i++) {
    uint8_t c = line[i];
    text[i] = c == 0 ? ' ' : (c < 32 || c > 126) ? '.' : static_cast<char>(c);
  }
  text[LINE_CHARS] = 0;
  rt::printf("%s\n", text);
}

// The line becomes blanks, then the first min(len, 64) bytes of text.
void set_line(VM* vm, uint8_t* line, const uint8_t* text, uint64_t len) {
  rt::memset(line, ' ', LINE_CHARS);
  rt::memcpy(line, text, len < LINE_CHARS ? len : LINE_CHARS);
  if (block_words_update_scr(vm) != 0) vm_set_error(vm);
}

void w_l(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "L: stack underflow (needs line# 0..15)");
  Cell l = vm_pop(vm);
  if (!line_ok(l)) return vm_fail(vm, "L: line out of range (0..15)");
  Cell s = block_words_scr(vm);
  if (!screen_ok(s)) return vm_fail(vm, "L: SCR out of range (SCR=%lld)", static_cast<long long>(s));
  uint8_t* p = editor_line_addr(s, l);
  if (!p)
    return vm_fail(vm, "L: address invalid for SCR=%lld line=%lld", static_cast<long long>(s),
                   static_cast<long long>(l));
  editor_print_line(p);
}

void w_s(VM* vm) {
  if (vm->dsp < 2) return vm_fail(vm, "S: stack underflow (needs c-addr len line#)");
  Cell l = vm_pop(vm);
  Cell len = vm_pop(vm);
  Cell addr = vm_pop(vm);
  if (!line_ok(l)) return vm_fail(vm, "S: line out of range (0..15)");
  Cell s = block_words_scr(vm);
  if (!screen_ok(s)) return vm_fail(vm, "S: SCR out of range (SCR=%lld)", static_cast<long long>(s));
  if (len < 0) len = 0;
  uint8_t* p = editor_line_addr(s, l);
  if (!p) return vm_fail(vm, "S: destination address invalid");
  if (!vm_range_ok(vm, static_cast<UCell>(addr), static_cast<UCell>(len)))
    return vm_fail(vm, "S: source range invalid (addr=%lld len=%lld)", static_cast<long long>(addr),
                   static_cast<long long>(len));
  set_line(vm, p, vm->memory + static_cast<UCell>(addr), static_cast<UCell>(len));
}

void w_show(VM* vm) {
  Cell s = block_words_scr(vm);
  if (!screen_ok(s)) return vm_fail(vm, "SHOW: SCR out of range (SCR=%lld)", static_cast<long long>(s));
  rt::printf("Screen %lld:\n", static_cast<long long>(s));
  for (Cell l = 0; l < LINES; l++) {
    uint8_t* p = editor_line_addr(s, l);
    if (!p) return vm_set_error(vm);
    rt::printf("%2d: ", static_cast<int32_t>(l));
    editor_print_line(p);
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads a decimal number at *p (at least one digit), saturating far above
// any line number.
bool read_number(const char** p, Cell* out) {
  if (!is_digit(**p)) return false;
  Cell v = 0;
  for (; is_digit(**p); (*p)++)
    if (v < 1000000) v = v * 10 + (**p - '0');
  *out = v;
  return true;
}

void skip(const char** p, const char* set) {
  while (**p && rt::strchr(set, **p)) (*p)++;
}

void edit_line_command(VM* vm, const char* rest) {
  skip(&rest, " \t");
  Cell l;
  if (!read_number(&rest, &l)) {
    rt::puts("usage: l <0..15>");
    return;
  }
  vm_push(vm, l);
  if (!vm->error) w_l(vm);
}

void edit_set_command(VM* vm, const char* rest) {
  const char* space = " \t\n\v\f\r";
  skip(&rest, space);
  Cell l;
  if (!read_number(&rest, &l)) {
    rt::puts("usage: s <0..15> <text>");
    return;
  }
  skip(&rest, space);
  Cell s = block_words_scr(vm);
  uint8_t* p = line_ok(l) && screen_ok(s) ? editor_line_addr(s, l) : nullptr;
  if (!p) {
    rt::puts("error: bad SCR/line");
    return;
  }
  set_line(vm, p, reinterpret_cast<const uint8_t*>(rest), rt::strlen(rest));
  rt::puts("ok");
}

void edit_step_screen(VM* vm, Cell delta) {
  Cell s = block_words_scr(vm) + delta;
  if (screen_ok(s)) block_words_set_scr(vm, s);
  w_show(vm);
}

void edit_write(VM* vm) {
  int32_t u = block_words_update_scr(vm);
  int32_t f = block_words_flush_all(vm);
  if (u != 0 || f != 0) return vm_set_error(vm);
  rt::puts("saved");
}

// One command line; false for q.
bool edit_command(VM* vm, const char* line) {
  switch (line[0]) {
    case 'q': case 'Q': return false;
    case 'h': case 'H':
      rt::puts("Commands: p=print, l <n>=line, s <n> <text>=set, n=next, b=prev, w=write, q=quit");
      break;
    case 'p': case 'P': w_show(vm); break;
    case 'l': case 'L': edit_line_command(vm, line + 1); break;
    case 's': case 'S': edit_set_command(vm, line + 1); break;
    case 'n': case 'N': edit_step_screen(vm, 1); break;
    case 'b': case 'B': edit_step_screen(vm, -1); break;
    case 'w': case 'W': edit_write(vm); break;
    default: rt::puts("h for help"); break;
  }
  return true;
}

void w_edit(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "EDIT: stack underflow (needs block#)");
  Cell n = vm_pop(vm);
  if (!screen_ok(n)) return vm_fail(vm, "EDIT: block out of range");
  block_words_set_scr(vm, n);
  w_show(vm);
  if (vm->error) return;
  for (;;) {
    rt::printf("SCR %lld> ", static_cast<long long>(block_words_scr(vm)));
    rt::fflush(nullptr);
    char line[COMMAND_MAX];
    if (!rt::fgets(line, COMMAND_MAX, nullptr)) return;
    uint64_t len = rt::strlen(line);
    if (len > 0 && line[len - 1] == '\n') line[len - 1] = 0;
    if (!edit_command(vm, line)) return;
    if (vm->error) {
      rt::puts("error");
      vm->error = 0;
    }
  }
}

}  // namespace

void register_editor_words(VM* vm) {
  vm_register_word(vm, "L", w_l);
  vm_register_word(vm, "S", w_s);
  vm_register_word(vm, "SHOW", w_show);
  vm_register_word(vm, "EDIT", w_edit);
}
