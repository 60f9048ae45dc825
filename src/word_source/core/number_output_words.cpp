// The number-output word set: . .R U. U.R D. D.R .S ? DUMP <# # #S #> HOLD
// SIGN BASE DECIMAL HEX OCTAL.
//
// Numbers print in the current radix (vm_current_base: BASE when it holds
// 2..36, else the cached radix, else 10), digits above 9 as upper-case
// letters, each number followed by one space. The doubles of D., D.R, # and
// #S have the high cell below the low cell ( hi lo ); with exactly one cell on
// the stack # and #S take that cell's magnitude as the number. Pictured
// output builds its text in the VM's 64-byte hold buffer, newest character in
// front, at most 63 characters. Failures set the error flag; only HOLD logs.
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"
#include "forth/vm_fleet.h"
#include "forth/word_sets.h"

namespace {

bool has(VM* vm, int32_t n) {
  if (vm->dsp + 1 >= n) return true;
  vm_set_error(vm);
  return false;
}

char digit(uint64_t d) { return static_cast<char>(d < 10 ? '0' + d : 'A' + (d - 10)); }

UCell magnitude(Cell v) { return v < 0 ? 0 - static_cast<UCell>(v) : static_cast<UCell>(v); }

// A field width the user gave may be huge: the break key ends the padding.
void spaces(VM* vm, int64_t n) {
  for (int64_t i = 0; i < n; i++) {
    if ((i & 255) == 255 && vm_break_poll(vm)) return;
    rt::putchar(' ');
  }
}

// Prints value in the current radix, right-aligned in width (never cut).
void numfmt_print_number(VM* vm, Cell value, Cell width, bool is_unsigned) {
  UCell radix = static_cast<UCell>(vm_current_base(vm));
  bool negative = !is_unsigned && value < 0;
  UCell u = is_unsigned ? static_cast<UCell>(value) : magnitude(value);
  char text[66];
  int32_t len = 0;
  do {
    text[len++] = digit(u % radix);
    u /= radix;
  } while (u != 0);
  if (negative) text[len++] = '-';
  if (width > len) spaces(vm, width - len);
  while (len > 0) rt::putchar(text[--len]);
}

void w_dot(VM* vm) {
  if (!has(vm, 1)) return;
  numfmt_print_number(vm, vm_pop(vm), 0, false);
  rt::putchar(' ');
}

void w_dot_r(VM* vm) {
  if (!has(vm, 2)) return;
  Cell w = vm_pop(vm);
  numfmt_print_number(vm, vm_pop(vm), w, false);
  rt::putchar(' ');
}

void w_u_dot(VM* vm) {
  if (!has(vm, 1)) return;
  numfmt_print_number(vm, vm_pop(vm), 0, true);
  rt::putchar(' ');
}

void w_u_dot_r(VM* vm) {
  if (!has(vm, 2)) return;
  Cell w = vm_pop(vm);
  numfmt_print_number(vm, vm_pop(vm), w, true);
  rt::putchar(' ');
}

// D. and D.R: a double that fits one cell prints as that cell.
void print_double(VM* vm, Cell hi, Cell lo, Cell width) {
  if (hi == 0 || (hi == -1 && lo < 0)) {
    numfmt_print_number(vm, lo, width, false);
  } else {
    if (width > 15) spaces(vm, width - 15);
    rt::printf("DOUBLE-OVERFLOW");
  }
  rt::putchar(' ');
}

void w_d_dot(VM* vm) {
  if (!has(vm, 2)) return;
  Cell lo = vm_pop(vm);
  Cell hi = vm_pop(vm);
  print_double(vm, hi, lo, 0);
}

void w_d_dot_r(VM* vm) {
  if (!has(vm, 3)) return;
  Cell w = vm_pop(vm);
  Cell lo = vm_pop(vm);
  Cell hi = vm_pop(vm);
  print_double(vm, hi, lo, w);
}

void w_dot_s(VM* vm) {
  rt::printf("<%d> ", vm->dsp + 1);
  for (int32_t i = 0; i <= vm->dsp; i++) {
    numfmt_print_number(vm, vm->ds[i], 0, false);
    rt::putchar(' ');
  }
  rt::putchar('\n');
}

void w_question(VM* vm) {
  if (!has(vm, 1)) return;
  UCell a = static_cast<UCell>(vm_pop(vm));
  if (!vm_range_ok(vm, a, 8)) return vm_set_error(vm);
  numfmt_print_number(vm, vm_load_cell(vm, a), 0, false);  // misaligned: its message, then 0
  rt::putchar(' ');
}

void w_dump(VM* vm) {
  if (!has(vm, 2)) return;
  Cell n = vm_pop(vm);
  UCell a = static_cast<UCell>(vm_pop(vm));
  if (n < 0 || !vm_range_ok(vm, a, static_cast<UCell>(n))) return vm_set_error(vm);
  const uint8_t* bytes = vm->memory + a;
  // Up to all of VM memory: the break key ends it between rows.
  for (UCell row = 0; row < static_cast<UCell>(n); row += 16) {
    if (vm_break_poll(vm)) return;
    UCell count = static_cast<UCell>(n) - row < 16 ? static_cast<UCell>(n) - row : 16;
    rt::printf("%0*llX: ", 16, a + row);
    for (UCell i = 0; i < 16; i++) {
      if (i < count)
        rt::printf("%02X ", static_cast<uint32_t>(bytes[row + i]));
      else
        rt::printf("   ");
    }
    rt::printf(" |");
    for (UCell i = 0; i < count; i++) {
      uint8_t c = bytes[row + i];
      rt::putchar(c >= 32 && c <= 126 ? c : '.');
    }
    rt::printf("|\n");
  }
}

// The hold buffer, or null (error flag set) when its address is unusable.
uint8_t* hold_buffer(VM* vm) {
  if (!vm_range_ok(vm, vm->hold_addr, VM_HOLD_SIZE)) {
    vm_set_error(vm);
    return nullptr;
  }
  return vm->memory + vm->hold_addr;
}

void w_less_number(VM* vm) {
  vm->hold_count = 0;
  if (uint8_t* buf = hold_buffer(vm)) rt::memset(buf, 0, VM_HOLD_SIZE);
}

// HOLD's work; true when the byte was held.
bool hold(VM* vm) {
  if (vm->dsp < 0) {
    vm_fail(vm, "HOLD: data stack underflow");
    return false;
  }
  Cell c = vm_pop(vm);
  if (c < 0 || c > 255) {
    vm_fail(vm, "HOLD: byte out of range (%lld)", c);
    return false;
  }
  if (vm->hold_count >= VM_HOLD_SIZE - 1) {
    vm_fail(vm, "HOLD: conversion buffer full (pos=%d cap=%d)", static_cast<int32_t>(vm->hold_count),
            static_cast<int32_t>(VM_HOLD_SIZE));
    return false;
  }
  uint8_t* buf = hold_buffer(vm);
  if (!buf) return false;
  rt::memmove(buf + 1, buf, vm->hold_count);
  buf[0] = static_cast<uint8_t>(c);
  vm->hold_count++;
  return true;
}

void w_hold(VM* vm) { hold(vm); }

// #'s work; true when a digit was held and the quotient left.
bool number_sign(VM* vm) {
  if (!has(vm, 1)) return false;
  UCell hi = 0;
  UCell lo = 0;
  if (vm->dsp == 0) {
    lo = magnitude(vm_pop(vm));
  } else {
    lo = static_cast<UCell>(vm_pop(vm));
    hi = static_cast<UCell>(vm_pop(vm));
  }
  // Eight 16-bit steps from the top of hi down to the bottom of lo.
  UCell radix = static_cast<UCell>(vm_current_base(vm));
  UCell rem = 0;
  UCell q[2] = {0, 0};
  for (int32_t step = 7; step >= 0; step--) {
    UCell word = step >= 4 ? hi : lo;
    int32_t shift = (step & 3) * 16;
    UCell cur = (rem << 16) | ((word >> shift) & 0xFFFF);
    q[step >= 4 ? 0 : 1] |= (cur / radix) << shift;
    rem = cur % radix;
  }
  vm_push(vm, digit(rem));
  if (!hold(vm)) return false;
  vm_push(vm, static_cast<Cell>(q[0]));
  vm_push(vm, static_cast<Cell>(q[1]));
  return true;
}

void w_number_sign(VM* vm) { number_sign(vm); }

void w_number_sign_s(VM* vm) {
  if (!has(vm, 1)) return;
  if (vm->dsp == 0) {
    UCell u = magnitude(vm_pop(vm));
    vm_push(vm, 0);
    vm_push(vm, static_cast<Cell>(u));
  }
  while (number_sign(vm) && (vm->ds[vm->dsp] != 0 || vm->ds[vm->dsp - 1] != 0)) {
  }
}

void w_number_greater(VM* vm) {
  if (vm->dsp >= 1) vm->dsp -= 2;
  vm_push(vm, static_cast<Cell>(vm->hold_addr));
  vm_push(vm, static_cast<Cell>(vm->hold_count));
}

void w_sign(VM* vm) {
  if (!has(vm, 1)) return;
  if (vm_pop(vm) >= 0) return;
  vm_push(vm, '-');
  hold(vm);
}

void w_base(VM* vm) { vm_push(vm, static_cast<Cell>(vm->base_addr)); }
void w_decimal(VM* vm) { vm_set_base(vm, 10); }
void w_hex(VM* vm) { vm_set_base(vm, 16); }
void w_octal(VM* vm) { vm_set_base(vm, 8); }

}  // namespace

void register_number_output_words(VM* vm) {
  vm_register_word(vm, ".", w_dot);
  vm_register_word(vm, ".R", w_dot_r);
  vm_register_word(vm, "U.", w_u_dot);
  vm_register_word(vm, "U.R", w_u_dot_r);
  vm_register_word(vm, "D.", w_d_dot);
  vm_register_word(vm, "D.R", w_d_dot_r);
  vm_register_word(vm, ".S", w_dot_s);
  vm_register_word(vm, "?", w_question);
  vm_register_word(vm, "DUMP", w_dump);
  vm_register_word(vm, "<#", w_less_number);
  vm_register_word(vm, "#", w_number_sign);
  vm_register_word(vm, "#S", w_number_sign_s);
  vm_register_word(vm, "#>", w_number_greater);
  vm_register_word(vm, "HOLD", w_hold);
  vm_register_word(vm, "SIGN", w_sign);
  vm_register_word(vm, "BASE", w_base);
  vm_register_word(vm, "DECIMAL", w_decimal);
  vm_register_word(vm, "HEX", w_hex);
  vm_register_word(vm, "OCTAL", w_octal);
}
