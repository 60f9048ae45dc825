// The string and input word set: COUNT EXPECT SPAN QUERY TIB WORD (s") S" >IN
// SOURCE BL ['] LITERAL [LITERAL] CONVERT NUMBER ENCLOSE -TRAILING CMOVE CMOVE>
// COMPARE SEARCH SCAN SKIP BLANK (the byte-string words are in
// byte_string_words.cpp).
//
// Two inputs live side by side. S" and ['] read the VM's input line, the one
// the outer interpreter parses. The terminal-input words work on the VM's
// TerminalInput record instead: QUERY fills the TIB from the console's line
// editor, WORD parses it by >IN and SPAN; interpreting never moves >IN. The
// TIB, its cells and the 64-byte WORD buffer are allotted by vm_init below the
// fence, so no word here allots while a definition is being compiled.
//
// All addresses taken and pushed are VM addresses and every byte access is
// range-checked; SPAN and >IN are Forth-writable cells, so WORD never reads
// past the TIB whatever they hold. Failures set the error flag; the words
// with a text log it at ERROR with their name first.
#include "byte_string_words.h"
#include "drevalcore/rt/rt.h"
#include "inline_string.h"
#include "parse_name.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr uint64_t WORD_MAX = 62;     // text bytes a WORD result holds
constexpr uint64_t NUMBER_MAX = 31;   // text bytes NUMBER converts

// false (error flag set) when the stack cannot take n more cells.
bool room(VM* vm, int32_t n) {
  if (vm->dsp + n < VM_STACK_CELLS) return true;
  vm_fail(vm, "Stack overflow");
  return false;
}

void push_addr(VM* vm, uint64_t a) {
  if (room(vm, 1)) vm_push(vm, static_cast<Cell>(a));
}

// Sets up the terminal input on first use; false (error flag set) when its
// space cannot be had.
bool tib_check(VM* vm) { return vm_tib_ensure(vm) == 0; }

uint64_t bounded_strlen(const uint8_t* p, uint64_t max) {
  uint64_t n = 0;
  while (n < max && p[n]) n++;
  return n;
}

// One console line into buf (size bytes, at most size - 1 characters and a
// NUL) through the line editor; a final line feed is dropped. The length.
uint64_t read_console_line(uint8_t* buf, uint64_t size) {
  rt::fgets(reinterpret_cast<char*>(buf), static_cast<int32_t>(size), nullptr);
  uint64_t n = bounded_strlen(buf, size - 1);
  buf[n] = 0;
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
  return n;
}

void w_count(VM* vm) {
  if (vm->dsp < 0) return vm_fail(vm, "COUNT: Data stack underflow");
  UCell a = static_cast<UCell>(vm_pop(vm));
  if (!vm_range_ok(vm, a, 1)) return vm_fail(vm, "COUNT: Address out of bounds");
  uint8_t n = vm->memory[a];
  if (!vm_range_ok(vm, a + 1, n)) return vm_fail(vm, "COUNT: String extends beyond memory");
  if (!room(vm, 2)) return;
  vm_push(vm, static_cast<Cell>(a + 1));
  vm_push(vm, n);
}

void w_expect(VM* vm) {
  if (!tib_check(vm)) return;
  if (vm->dsp < 1) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  UCell a = static_cast<UCell>(vm_pop(vm));
  if (n < 0) return vm_set_error(vm);
  if (!vm_range_ok(vm, a, static_cast<UCell>(n))) return vm_fail(vm, "EXPECT: invalid buffer range");
  uint64_t len = n > 0 ? read_console_line(vm->memory + a, static_cast<UCell>(n)) : 0;
  *vm->tib.span_cell = static_cast<Cell>(len);
}

void w_span(VM* vm) {
  if (tib_check(vm)) push_addr(vm, vm->tib.span_addr);
}

void w_query(VM* vm) {
  if (!tib_check(vm)) return;
  TerminalInput& t = vm->tib;
  uint64_t len = read_console_line(t.tib, t.tib_size);
  *t.span_cell = static_cast<Cell>(len);
  *t.in_cell = 0;
}

void w_tib(VM* vm) {
  if (tib_check(vm)) push_addr(vm, vm->tib.tib_addr);
}

void w_to_in(VM* vm) {
  if (tib_check(vm)) push_addr(vm, vm->tib.in_addr);
}

void w_source(VM* vm) {
  if (!tib_check(vm) || !room(vm, 2)) return;
  Cell span = *vm->tib.span_cell;
  vm_push(vm, static_cast<Cell>(vm->tib.tib_addr));
  vm_push(vm, span < 0 ? 0 : span);
}

// Index from a Forth-writable cell: negative counts as 0, and nothing past
// the TIB's last byte is ever read.
uint64_t tib_index(Cell v, uint64_t size) {
  if (v < 0) return 0;
  return static_cast<UCell>(v) < size ? static_cast<UCell>(v) : size;
}

void w_word(VM* vm) {
  if (!tib_check(vm)) return;
  uint64_t buf_addr = vm->word_buffer_addr;
  if (vm->dsp < 0 || buf_addr == 0 || !vm_range_ok(vm, buf_addr, VM_WORD_BUFFER_SIZE)) return vm_set_error(vm);
  uint8_t c = static_cast<uint8_t>(vm_pop(vm));
  TerminalInput& t = vm->tib;
  const uint8_t* tib = t.tib;
  uint64_t end = tib_index(*t.span_cell, t.tib_size);
  uint64_t i = tib_index(*t.in_cell, end);
  while (i < end && tib[i] == c) i++;
  uint64_t start = i;
  while (i < end && tib[i] != c) i++;
  uint64_t len = i - start;
  if (len > WORD_MAX) len = WORD_MAX;
  uint8_t* buf = vm->memory + buf_addr;
  buf[0] = static_cast<uint8_t>(len);
  rt::memcpy(buf + 1, tib + start, len);
  buf[1 + len] = 0;
  while (i < end && tib[i] == c) i++;
  *t.in_cell = static_cast<Cell>(i);
  push_addr(vm, buf_addr);
}

void w_paren_s_quote(VM* vm) {
  uint64_t len = 0;
  const uint8_t* text = inline_string_at_ip(vm, &len);
  if (!text) return vm_set_error(vm);
  if (!room(vm, 2)) return;
  vm_push(vm, static_cast<Cell>(vm_vaddr_of(vm, text)));
  vm_push(vm, static_cast<Cell>(len));
  inline_string_skip(vm, len);
}

// Compiling S": (s") and the string, when both fit below the dictionary limit.
void s_quote_compile(VM* vm, const char* text, uint64_t len) {
  DictEntry* runtime = vm_find_word(vm, "(s\")", 4);
  uint64_t cell = (vm->here + 7) & ~7ull;
  if (!runtime || cell + 8 + inline_string_size(len) >= VM_DICT_LIMIT) return vm_set_error(vm);
  vm_compile_word(vm, runtime);
  if (!vm->error) inline_string_lay(vm, text, len);
}

void s_quote_interpret(VM* vm, const char* text, uint64_t len) {
  uint64_t a = vm->here;
  if (a + len + 1 > VM_DICT_LIMIT) return vm_fail(vm, "S\": dest out of bounds");
  if (!room(vm, 2)) return;
  rt::memcpy(vm->memory + a, text, len);
  vm->memory[a + len] = 0;
  vm->here = a + len + 1;
  vm_push(vm, static_cast<Cell>(a));
  vm_push(vm, static_cast<Cell>(len));
  VM_TRACE("S\": %zu bytes at %zu", len, a);
}

void w_s_quote(VM* vm) {
  InputLine& in = vm->input;
  if (in.pos > in.length) return vm_fail(vm, "S\": input buffer not ready");
  uint64_t before = in.pos;
  const char* text = nullptr;
  uint64_t len = 0;
  if (!inline_string_parse(vm, &text, &len)) return vm_fail(vm, "S\": missing closing quote");
  if (len > INLINE_STRING_MAX) {
    in.pos = before;
    return vm_fail(vm, "S\": string too long (%zu)", len);
  }
  if (vm->compile_flag)
    s_quote_compile(vm, text, len);
  else
    s_quote_interpret(vm, text, len);
}

void w_bl(VM* vm) {
  if (room(vm, 1)) vm_push(vm, 32);
}

void w_bracket_tick(VM* vm) {
  char name[PARSE_NAME_BUFFER];
  uint64_t n = parse_name(vm, name);
  if (n == 0) return vm_fail(vm, "[']': unable to parse word");
  DictEntry* e = vm_find_word(vm, name, n);
  if (!e) return vm_fail(vm, "[']': word '%.*s' not found", static_cast<int32_t>(n), name);
  Cell xt = static_cast<Cell>(reinterpret_cast<UCell>(e));
  if (vm->compile_flag)
    vm_compile_literal(vm, xt);
  else if (room(vm, 1))
    vm_push(vm, xt);
}

void w_literal(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell x = vm_pop(vm);
  vm_compile_literal(vm, x);  // interpreting, this pushes x back
  if (vm->compile_flag && !vm->error) VM_TRACE("LITERAL: compiled %lld", x);
}

void w_bracket_literal(VM*) {}

void w_convert(VM* vm) {
  if (vm->dsp < 2) return vm_set_error(vm);
  UCell p = static_cast<UCell>(vm_pop(vm));
  UCell x1 = static_cast<UCell>(vm_pop(vm));
  UCell x2 = static_cast<UCell>(vm_pop(vm));
  if (!vm_range_ok(vm, p, 1)) return vm_set_error(vm);
  while (vm_range_ok(vm, p, 1)) {
    uint8_t b = vm->memory[p];
    if (b < '0' || b > '9') break;
    x1 = x1 * 10 + (b - '0');
    if (static_cast<Cell>(x1) < 0) x2++;
    p++;
  }
  vm_push(vm, static_cast<Cell>(x2));
  vm_push(vm, static_cast<Cell>(x1));
  vm_push(vm, static_cast<Cell>(p));
}

void w_number(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  UCell a = static_cast<UCell>(vm_pop(vm));
  Cell value = 0, flag = 0;
  uint8_t n = vm_range_ok(vm, a, 1) ? vm->memory[a] : 0xFF;
  if (n <= NUMBER_MAX && vm_range_ok(vm, a + 1, n)) {
    char text[NUMBER_MAX + 1];
    rt::memcpy(text, vm->memory + a + 1, n);
    text[n] = 0;
    char* end = nullptr;
    int32_t v = rt::strtol(text, &end, 10);
    if (end == text + n) {
      value = v;
      flag = 1;
    }
  }
  if (!room(vm, 2)) return;
  vm_push(vm, value);
  vm_push(vm, flag);
}

void w_enclose(VM* vm) {
  if (vm->dsp < 1) return vm_set_error(vm);
  uint8_t c = static_cast<uint8_t>(vm_pop(vm));
  UCell a = static_cast<UCell>(vm_pop(vm));
  if (!vm_range_ok(vm, a, 1) || !room(vm, 4)) return vm_set_error(vm);
  const uint8_t* text = vm->memory + a;
  uint64_t len = bounded_strlen(text, VM_MEMORY_SIZE - a);
  uint64_t i = 0;
  while (i < len && text[i] == c) i++;
  uint64_t n1 = i;
  while (i < len && text[i] != c) i++;
  uint64_t n2 = i;
  while (i < len && text[i] == c) i++;
  vm_push(vm, static_cast<Cell>(a));
  vm_push(vm, static_cast<Cell>(n1));
  vm_push(vm, static_cast<Cell>(n2));
  vm_push(vm, static_cast<Cell>(i));
}

}  // namespace

void register_string_words(VM* vm) {
  vm_register_word(vm, "COUNT", w_count);
  vm_register_word(vm, "EXPECT", w_expect);
  vm_register_word(vm, "SPAN", w_span);
  vm_register_word(vm, "QUERY", w_query);
  vm_register_word(vm, "TIB", w_tib);
  vm_register_word(vm, "WORD", w_word);
  vm_register_word(vm, "(s\")", w_paren_s_quote);
  vm_register_immediate(vm, "S\"", w_s_quote);
  vm_register_word(vm, ">IN", w_to_in);
  vm_register_word(vm, "SOURCE", w_source);
  vm_register_word(vm, "BL", w_bl);
  vm_register_immediate(vm, "[']", w_bracket_tick);
  vm_register_word(vm, "LITERAL", w_literal);
  vm_register_word(vm, "[LITERAL]", w_bracket_literal);
  vm_register_word(vm, "CONVERT", w_convert);
  vm_register_word(vm, "NUMBER", w_number);
  vm_register_word(vm, "ENCLOSE", w_enclose);
  vm_register_word(vm, "-TRAILING", byte_string_dash_trailing);
  vm_register_word(vm, "CMOVE", byte_string_cmove);
  vm_register_word(vm, "CMOVE>", byte_string_cmove_up);
  vm_register_word(vm, "COMPARE", byte_string_compare);
  vm_register_word(vm, "SEARCH", byte_string_search);
  vm_register_word(vm, "SCAN", byte_string_scan);
  vm_register_word(vm, "SKIP", byte_string_skip);
  vm_register_word(vm, "BLANK", byte_string_blank);
}
