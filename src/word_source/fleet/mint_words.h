// The mint and pairing test words of Hera's capsule set: MINT writes a new
// user identity, signed by the superuser, onto the USB drive attached last;
// MINT-SCRATCH does the same on a RAM scratch device and MINT-SCRATCH-EMIT
// prints that identity's UUID and certificate as the Forth source an
// unattended VM's capsule carries; RUNCAP-TEST and PAIR-TEST birth a user VM
// (PAIR-TEST also its console VM) from the attached home-blocks drive.
//
// Rules that hold:
// - A text field must lie wholly inside the VM's memory and be shorter than
//   its buffer; a refused field leaves no flag and sets the error flag.
// - The mint signs only with the keys of an open superuser session.
// - MINT-SCRATCH-EMIT prints no private value: only the UUID and the
//   certificate group of the last successful MINT-SCRATCH.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

// Pops one ( addr len ) pair into the buffer: 0, or -1 with its message.
int32_t mint_pop_field(VM* vm, char* buffer, uint64_t size, const char* field);
// The bytes as Forth source, eight "xx C, " items to a line.
void mint_emit_hex_bytes(const uint8_t* bytes, uint64_t count);

void word_mint(VM* vm);               // ( f fl u ul e el p pl restrict -- flag )
void word_mint_scratch(VM* vm);       // same stack as MINT
void word_mint_scratch_emit(VM* vm);  // ( -- flag )
void word_runcap_test(VM* vm);        // ( addr len -- ok code )
void word_pair_test(VM* vm);          // ( addr len -- flag )

#if defined(DREVALCORE_HOST)
void mint_words_reset_for_tests();
#endif
