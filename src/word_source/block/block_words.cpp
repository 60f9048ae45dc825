// The block window of a VM and the words that use it: BLOCK BUFFER UPDATE
// SAVE-BUFFERS EMPTY-BUFFERS FLUSH SCR, and the registrar of the block set.
//
// Slots fill in order 0..3; after that the victim rule takes the first clean
// slot from the next-victim index on, or, when all four are dirty, the slot
// at that index after writing it back. A slot whose write-back fails is kept
// (with its changes) and the word that needed the slot fails instead, so no
// change is dropped unseen. The other words of the set live in
// block_text_words.cpp and block_meta_words.cpp.
#include "block_words.h"
#include "drevalcore/block/blk_cache.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/rt/rt.h"
#include "engine/stadium.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr Cell LBN_MAX = 0x7FFFFFFF;

void slot_clear(BlockWindow& w, int32_t s) {
  w.block[s] = 0;
  w.buffer[s] = nullptr;
  w.dirty[s] = 0;
}

// Copies slot s back into the block layer and UPDATEs it; false when the
// block layer gave no buffer or could not stamp the block.
bool slot_write_back(VM* vm, int32_t s) {
  BlockWindow& w = vm->blocks;
  uint8_t* p = blk_get_buffer(static_cast<uint64_t>(w.block[s]), 1);
  uint8_t* slot = block_words_slot(vm, s);
  if (!p || !slot) return false;
  rt::memcpy(p, slot, VM_BLOCK_SIZE);
  w.buffer[s] = p;
  return blk_update(static_cast<uint64_t>(w.block[s])) == 0;
}

int32_t first_empty(const BlockWindow& w) {
  for (int32_t s = 0; s < static_cast<int32_t>(BLOCK_WINDOW_SLOTS); s++)
    if (!w.buffer[s]) return s;
  return -1;
}

// The victim rule; -1 when the dirty slot at the next-victim index could not
// be written back (it keeps its contents).
int32_t victim(VM* vm) {
  BlockWindow& w = vm->blocks;
  int32_t start = w.next_victim & 3;
  for (int32_t i = 0; i < 4; i++) {
    int32_t s = (start + i) & 3;
    if (!w.buffer[s] || !w.dirty[s]) {
      slot_clear(w, s);
      w.next_victim = (s + 1) & 3;
      return s;
    }
  }
  int32_t s = start;
  w.next_victim = (s + 1) & 3;
  if (!slot_write_back(vm, s)) return -1;
  slot_clear(w, s);
  return s;
}

int32_t free_slot(VM* vm) {
  int32_t s = first_empty(vm->blocks);
  return s >= 0 ? s : victim(vm);
}

// The block is a patron of the VM's Stadium quota, stamped with its heat
// clock (the clock its decay counts in).
void touch_stadium(VM* vm, Cell n) { stadium_block_touch(vm->identity, static_cast<uint32_t>(n), vm->engine.heat_clock); }

// BLOCK and BUFFER: ( n -- addr ).
void bring_in(VM* vm, bool for_write) {
  if (vm->dsp < 0) return vm_set_error(vm);
  Cell n = vm_pop(vm);
  if (!block_words_lbn_usable(n) || !vm_range_ok(vm, VM_BLOCK_WINDOW, BLOCK_WINDOW_SLOTS * VM_BLOCK_SIZE))
    return vm_set_error(vm);
  touch_stadium(vm, n);
  int32_t b = static_cast<int32_t>(n);
  int32_t s = for_write ? block_words_window_claim(vm, b) : block_words_window_load(vm, b);
  if (s < 0) return vm_set_error(vm);
  block_words_set_scr(vm, n);
  vm_push(vm, static_cast<Cell>(VM_BLOCK_WINDOW + static_cast<uint64_t>(s) * VM_BLOCK_SIZE));
}

void w_block(VM* vm) { bring_in(vm, false); }
void w_buffer(VM* vm) { bring_in(vm, true); }

void w_update(VM* vm) {
  Cell n = block_words_scr(vm);
  if (!block_words_lbn_usable(n)) return vm_set_error(vm);
  touch_stadium(vm, n);
  int32_t s = block_words_window_find(vm, static_cast<int32_t>(n));
  if (s < 0 || !slot_write_back(vm, s)) return vm_set_error(vm);
  vm->blocks.dirty[s] = 1;
}

// A flush that found nothing to write (no block layer) is not a failure.
void writeback_word(VM* vm) {
  int32_t r = block_words_writeback(vm);
  if (r != 0 && r != BLK_ENOINIT) vm_set_error(vm);
}

void w_save_buffers(VM* vm) { writeback_word(vm); }
void w_flush(VM* vm) { writeback_word(vm); }

void w_empty_buffers(VM* vm) {
  for (int32_t s = 0; s < static_cast<int32_t>(BLOCK_WINDOW_SLOTS); s++) slot_clear(vm->blocks, s);
}

void w_scr(VM* vm) { vm_push(vm, static_cast<Cell>(vm->scr_addr)); }

// The slot whose VM addresses hold a, or -1.
int32_t slot_of_address(uint64_t a) {
  if (a < VM_BLOCK_WINDOW || a - VM_BLOCK_WINDOW >= BLOCK_WINDOW_SLOTS * VM_BLOCK_SIZE) return -1;
  return static_cast<int32_t>((a - VM_BLOCK_WINDOW) / VM_BLOCK_SIZE);
}

}  // namespace

bool block_words_lbn_usable(Cell n) {
  return n > 0 && n <= LBN_MAX && blk_lbn_valid(static_cast<uint64_t>(n)) != 0;
}

Cell block_words_scr(VM* vm) {
  if (!vm_range_ok(vm, vm->scr_addr, 8)) return 0;
  return vm_load_cell(vm, vm->scr_addr);
}

void block_words_set_scr(VM* vm, Cell n) {
  if (vm_range_ok(vm, vm->scr_addr, 8)) vm_store_cell(vm, vm->scr_addr, n);
}

uint8_t* block_words_slot(VM* vm, int32_t s) {
  if (s < 0 || s >= static_cast<int32_t>(BLOCK_WINDOW_SLOTS)) return nullptr;
  uint64_t at = VM_BLOCK_WINDOW + static_cast<uint64_t>(s) * VM_BLOCK_SIZE;
  return vm_range_ok(vm, at, VM_BLOCK_SIZE) ? vm->memory + at : nullptr;
}

void block_words_window_sync(VM* vm) {
  BlockWindow& w = vm->blocks;
  uint64_t g = blk_generation();
  if (g == w.generation_seen) return;
  for (int32_t s = 0; s < static_cast<int32_t>(BLOCK_WINDOW_SLOTS); s++) slot_clear(w, s);
  w.generation_seen = g;
}

int32_t block_words_window_find(VM* vm, int32_t n) {
  block_words_window_sync(vm);
  const BlockWindow& w = vm->blocks;
  for (int32_t s = 0; s < static_cast<int32_t>(BLOCK_WINDOW_SLOTS); s++)
    if (w.block[s] == n && w.buffer[s]) return s;
  return -1;
}

int32_t block_words_window_load(VM* vm, int32_t n) {
  int32_t s = block_words_window_find(vm, n);
  if (s >= 0) return s;
  s = free_slot(vm);
  uint8_t* slot = block_words_slot(vm, s);
  if (!slot) return -1;
  uint8_t* p = blk_get_buffer(static_cast<uint64_t>(n), 0);
  if (!p) return -1;
  rt::memcpy(slot, p, VM_BLOCK_SIZE);
  BlockWindow& w = vm->blocks;
  w.block[s] = n;
  w.buffer[s] = p;
  w.dirty[s] = 0;
  return s;
}

int32_t block_words_window_claim(VM* vm, int32_t n) {
  int32_t s = block_words_window_find(vm, n);
  if (s >= 0) {
    vm->blocks.dirty[s] = 1;
    return s;
  }
  s = free_slot(vm);
  uint8_t* slot = block_words_slot(vm, s);
  if (!slot) return -1;
  uint8_t* p = blk_buffer_zeroed(static_cast<uint64_t>(n));
  if (!p) return -1;
  rt::memset(slot, 0, VM_BLOCK_SIZE);
  BlockWindow& w = vm->blocks;
  w.block[s] = n;
  w.buffer[s] = p;
  w.dirty[s] = 1;
  return s;
}

int32_t block_words_writeback(VM* vm) {
  if (!vm) return BLK_EARG;
  block_words_window_sync(vm);
  BlockWindow& w = vm->blocks;
  int32_t result = 0;
  for (int32_t s = 0; s < static_cast<int32_t>(BLOCK_WINDOW_SLOTS); s++) {
    if (!w.buffer[s] || !w.dirty[s]) continue;
    if (slot_write_back(vm, s))
      w.dirty[s] = 0;
    else if (result == 0)
      result = BLK_EIO;
  }
  int32_t r = blk_flush(0);
  return result != 0 ? result : r;
}

int32_t block_words_cross_device(VM* vm, uint64_t a, uint64_t b) {
  if (!vm) return 0;
  block_words_window_sync(vm);
  int32_t sa = slot_of_address(a);
  int32_t sb = slot_of_address(b);
  if (sa < 0 || sb < 0) return 0;
  const BlockWindow& w = vm->blocks;
  if (w.block[sa] == 0 || w.block[sb] == 0) return 0;
  BlkDeviceEntry* ea = blk_entry_of_lbn(static_cast<uint64_t>(w.block[sa]));
  BlkDeviceEntry* eb = blk_entry_of_lbn(static_cast<uint64_t>(w.block[sb]));
  return ea != eb ? 1 : 0;
}

int32_t block_words_update_scr(VM* vm) {
  Cell n = block_words_scr(vm);
  return n > 0 ? blk_update(static_cast<uint64_t>(n)) : 0;
}

int32_t block_words_flush_all(VM*) { return blk_flush(0); }

uint8_t* block_words_get_block(VM* vm, Cell n) {
  if (!block_words_lbn_usable(n)) return nullptr;
  uint8_t* p = blk_get_buffer(static_cast<uint64_t>(n), 0);
  if (p) block_words_set_scr(vm, n);
  return p;
}

uint8_t* block_words_get_buffer(VM* vm, Cell n) {
  if (!block_words_lbn_usable(n)) return nullptr;
  uint8_t* p = blk_buffer_zeroed(static_cast<uint64_t>(n));
  if (p) block_words_set_scr(vm, n);
  return p;
}

void register_block_words(VM* vm) {
  vm_register_word(vm, "BLOCK", w_block);
  vm_register_word(vm, "BUFFER", w_buffer);
  vm_register_word(vm, "UPDATE", w_update);
  vm_register_word(vm, "BLK-CONFIRM-FORMAT", block_word_confirm_format);
  vm_register_word(vm, "RELOCATE-BLOCK", block_word_relocate);
  vm_register_word(vm, "SAVE-BUFFERS", w_save_buffers);
  vm_register_word(vm, "EMPTY-BUFFERS", w_empty_buffers);
  vm_register_word(vm, "FLUSH", w_flush);
  vm_register_word(vm, "LOAD", block_word_load);
  vm_register_word(vm, "LIST", block_word_list);
  vm_register_word(vm, "THRU", block_word_thru);
  vm_register_word(vm, "SCR", w_scr);
  vm_register_word(vm, "-->", block_word_next);
  vm_register_word(vm, "BLK-ACL-ALLOW@", block_word_acl_allow_fetch);
  vm_register_word(vm, "BLK-ACL-ALLOW!", block_word_acl_allow_store);
  vm_register_word(vm, "BLK-ACL-TTL@", block_word_acl_ttl_fetch);
  vm_register_word(vm, "BLK-ACL-TTL!", block_word_acl_ttl_store);
  vm_register_word(vm, "BLK-OWNER@", block_word_owner_fetch);
  vm_register_word(vm, "BLK-ATTACH", block_word_attach);
}
