// The block words that read a block as text: LOAD LIST THRU -->.
//
// They work on the block layer's copy of a block, not on the VM's window:
// the 1024 bytes are copied out at once (a block-layer buffer is valid only
// until the next block-layer call, and the text may load other blocks) and a
// NUL is put after them. LOAD interprets the block as one line, --> line by
// line; both set SCR to the block first. Failures are silent error flags.
#include "block_words.h"
#include "drevalcore/block/blk_cache.h"
#include "drevalcore/rt/rt.h"
#include "forth/vm.h"

namespace {

struct BlockText {
  char text[VM_BLOCK_SIZE + 1];
};

// Copies block n's bytes out of the block layer; false when it has none.
bool read_block(Cell n, BlockText* out) {
  const uint8_t* p = blk_get_buffer(static_cast<uint64_t>(n), 0);
  if (!p) return false;
  rt::memcpy(out->text, p, VM_BLOCK_SIZE);
  out->text[VM_BLOCK_SIZE] = 0;
  return true;
}

// LOAD of a usable n: SCR := n, then the block as one input line.
void load(VM* vm, Cell n) {
  block_words_set_scr(vm, n);
  BlockText b;
  if (!read_block(n, &b)) return vm_set_error(vm);
  vm_interpret(vm, b.text);
}

char shown(uint8_t c) {
  if (c == 0) return ' ';
  if (c < 32 || c >= 127) return '.';
  return static_cast<char>(c);
}

}  // namespace

void block_word_load(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  if (!block_words_lbn_usable(n)) return vm_set_error(vm);
  load(vm, n);
}

void block_word_list(VM* vm) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  if (!block_words_lbn_usable(n)) return vm_set_error(vm);
  block_words_set_scr(vm, n);
  BlockText b;
  if (!read_block(n, &b)) return vm_set_error(vm);
  rt::printf("\nBlock %lld\n", static_cast<long long>(n));
  for (int32_t line = 0; line < 16; line++) {
    char chars[65];
    for (int32_t i = 0; i < 64; i++) chars[i] = shown(static_cast<uint8_t>(b.text[line * 64 + i]));
    chars[64] = 0;
    rt::printf("%02d: %s\n", line, chars);
  }
  rt::printf("\n");
}

void block_word_thru(VM* vm) {
  if (vm->dsp < 1) return vm_set_error(vm);
  Cell b = vm_pop(vm);
  Cell a = vm_pop(vm);
  if (!block_words_lbn_usable(a) || !block_words_lbn_usable(b)) return vm_set_error(vm);
  Cell lo = a < b ? a : b;
  Cell hi = a < b ? b : a;
  for (Cell k = lo; k <= hi; k++) {
    if (!block_words_lbn_usable(k)) return vm_set_error(vm);
    load(vm, k);
    if (vm->error || vm->abort_flag) return;
  }
}

void block_word_next(VM* vm) {
  Cell next = static_cast<Cell>(static_cast<UCell>(block_words_scr(vm)) + 1);
  if (!block_words_lbn_usable(next)) return vm_set_error(vm);
  block_words_set_scr(vm, next);
  BlockText b;
  if (!read_block(next, &b)) return vm_set_error(vm);
  char* piece = b.text;
  while (!vm->error && !vm->abort_flag && *piece) {
    char* end = piece;
    while (*end && *end != '\n') end++;
    bool last = *end == 0;
    *end = 0;
    if (end != piece) vm_interpret(vm, piece);
    if (last) break;
    piece = end + 1;
  }
}
