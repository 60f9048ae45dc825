// The capsule word set: the Forth face of the capsule system in the v3
// system. Hera gets the whole set once at her bring-up
// (register_capsule_words); every child VM gets an 18-word subset
// (register_capsule_child_words).
//
// This file holds the two registrars, the inspection words over the built-in
// image, EXEC and Hera's BYE, and the two conventions the words of the whole
// set share:
// - the name-pair rule: a ( addr len ) name is checked for depth, popped,
//   required to be 1..63 bytes lying wholly inside the VM's memory, and copied
//   into a 64-byte buffer (capsule_words_need, capsule_pop_name);
// - the line-tag rule: a word that runs code in another VM sets the console
//   line tag to that VM's name for the run and restores the previous tag
//   afterwards (capsule_tag_enter, capsule_tag_leave).
//
// Descriptor handles of CAPSULE@ and the CAPSULE-*@ words are capsule index
// + 1 (0 means none), never addresses: a reader turns a handle back into an
// index checked against the image's count, so no Forth value is ever read
// through as a host pointer.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

void register_capsule_words(VM* vm);
void register_capsule_child_words(VM* vm);

// ---- Name-pair rule ----------------------------------------------------------
constexpr uint32_t CAPSULE_WORD_NAME_MAX = 64;  // buffer bytes, NUL included

// Step 1: true when the data stack holds at least `cells`; otherwise prints
// the `expects` line (when not null), sets the error flag when set_error is
// non-zero, pops nothing and answers false.
bool capsule_words_need(VM* vm, int32_t cells, const char* expects, int32_t set_error);

enum CapsuleNameFlags : uint32_t {
  CAPSULE_NAME_QUIET = 1,     // print nothing on a refusal
  CAPSULE_NAME_NO_ERROR = 2,  // never set the error flag
};
enum CapsuleNameResult : int32_t {
  CAPSULE_NAME_OK = 0,
  CAPSULE_NAME_BAD_LENGTH = 1,   // "<word>: name too long or empty", error flag clear
  CAPSULE_NAME_BAD_ADDRESS = 2,  // "<word>: invalid address on the stack", error flag set
};
// Steps 2-5 (the caller checked the depth): pops len, then addr; copies the
// text into out (CAPSULE_WORD_NAME_MAX bytes) NUL-terminated. A text that
// starts inside the VM's memory but runs past its end is refused as an
// invalid address. flags: CapsuleNameFlags.
int32_t capsule_pop_name(VM* vm, const char* word, char* out, uint32_t flags);

// Copies len bytes at a VM address into buf (size bytes) and ends them with
// a NUL; false, buf untouched, when the text and its NUL do not fit buf or
// the text does not lie wholly inside the VM's memory.
bool capsule_copy_text(VM* vm, Cell addr, Cell len, char* buf, uint64_t size);

// ---- Line-tag rule -----------------------------------------------------------
struct CapsuleTagSave {
  char name[64];  // the tag in force before, empty for none
};
// Saves the current tag into save, then sets the tag to name.
void capsule_tag_enter(CapsuleTagSave* save, const char* name);
// Restores the saved tag (an empty one as no tag).
void capsule_tag_leave(const CapsuleTagSave* save);

// ---- Words of this set (each takes the running VM) ---------------------------
void word_bye(VM* vm);                  // ( -- ) Hera: kill the other VMs, reset
void word_exec(VM* vm);                 // ( addr len -- ) run a capsule's payload
void word_capsule_count(VM* vm);        // ( -- n )
void word_capsule_fetch(VM* vm);        // CAPSULE@ ( i -- handle )
void word_capsule_hash_fetch(VM* vm);   // CAPSULE-HASH@ ( handle -- hash )
void word_capsule_flags_fetch(VM* vm);  // CAPSULE-FLAGS@ ( handle -- flags )
void word_capsule_len_fetch(VM* vm);    // CAPSULE-LEN@ ( handle -- len )
void word_mama_vm_id(VM* vm);           // ( -- 0 0 )
void word_vm_count(VM* vm);             // ( -- n ) registry records
void word_name_to_xt(VM* vm);           // NAME>XT ( addr len -- xt )
void word_capsule_test(VM* vm);         // ( -- ) prints the set's banner
