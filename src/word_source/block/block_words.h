// The block word set and the services of the VM's block window.
//
// A VM sees blocks of the block layer through four 1 KiB slots at the top of
// its memory (VM addresses 0x4FF000 + 1024 x i). BLOCK and BUFFER bring a
// block into a slot, UPDATE copies the slot of the block in SCR back into the
// block layer, SAVE-BUFFERS and FLUSH write every changed slot back and flush
// the disks. LOAD, LIST, THRU and --> read the block layer's buffers directly.
//
// Rules that hold:
// - A usable LBN is a Forth value in 1..0x7FFFFFFF that blk_lbn_valid accepts;
//   nothing else reaches the block layer.
// - The slot's buffer pointer only marks the slot as filled: block-layer
//   buffers are fetched again whenever they are written, never kept.
// - Every access first compares the block layer's generation with the one the
//   window saw; a change (attach, detach, relocation) forgets all four slots.
// - The words print nothing on failure: they set the error flag.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

constexpr uint32_t BLOCK_WINDOW_SLOTS = 4;

// Forgets every slot when the block layer's generation moved on.
void block_words_window_sync(VM* vm);
// The slot holding block n, or -1.
int32_t block_words_window_find(VM* vm, int32_t n);
// Brings block n into a slot for reading / claims one for writing (contents
// zeroed in the slot and the block layer); the slot, or -1 on failure.
int32_t block_words_window_load(VM* vm, int32_t n);
int32_t block_words_window_claim(VM* vm, int32_t n);
// Host address of slot s (0..3), null without VM memory.
uint8_t* block_words_slot(VM* vm, int32_t s);

// true when n is a usable LBN (see above).
bool block_words_lbn_usable(Cell n);
// SCR's value (0 when the cell cannot be read) and its store.
Cell block_words_scr(VM* vm);
void block_words_set_scr(VM* vm, Cell n);

// The SAVE-BUFFERS body: every dirty slot copied back and UPDATEd, then every
// disk flushed. 0, or a negative block-layer code when something could not be
// written (the slots that could not be copied back stay dirty).
int32_t block_words_writeback(VM* vm);
// 1 when both VM addresses lie in window slots that hold blocks (non-zero
// block numbers) living on two different devices, else 0.
int32_t block_words_cross_device(VM* vm, uint64_t a, uint64_t b);

// For the editor: blk_update of SCR when SCR > 0 (else 0), and blk_flush (0).
int32_t block_words_update_scr(VM* vm);
int32_t block_words_flush_all(VM* vm);
// The block layer's buffer of n for reading, or for writing zero-filled, with
// SCR := n on success; null for an unusable n.
uint8_t* block_words_get_block(VM* vm, Cell n);
uint8_t* block_words_get_buffer(VM* vm, Cell n);

// Word handlers of the set, registered by register_block_words.
void block_word_load(VM* vm);
void block_word_list(VM* vm);
void block_word_thru(VM* vm);
void block_word_next(VM* vm);  // -->
void block_word_confirm_format(VM* vm);
void block_word_relocate(VM* vm);
void block_word_acl_allow_fetch(VM* vm);
void block_word_acl_allow_store(VM* vm);
void block_word_acl_ttl_fetch(VM* vm);
void block_word_acl_ttl_store(VM* vm);
void block_word_owner_fetch(VM* vm);
void block_word_attach(VM* vm);
