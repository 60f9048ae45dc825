// The birth and VM lifecycle words: BIRTH, CAPSULE-BIRTH, WORKER-BIRTH,
// UNATTENDED-BIRTH, CONNECT-ZEDARU, CONNECT-ARTEMIS, CONSOLE-ATTACH,
// CAPSULE-RUN, START, STOP, USE, KILL and EJECT.
//
// Use: the capsule word registrars register these handlers (Hera gets all of
// them, a child VM BIRTH, CAPSULE-BIRTH, USE and STOP). Each word parses and
// checks its stack, runs a birth, a kill or another VM's console, keeps the
// console line tag right around nested runs and prints one result line.
//
// Rules: text arguments are (address, length) pairs in the running VM's
// memory, 1 to 63 bytes, copied before use and never read past the VM's
// memory. Births always use the built-in capsule image and the running VM's
// id as the creator. Refusals leave the error flag clear unless the word's
// "expects" or "invalid address" case says otherwise.
#pragma once

struct VM;

void word_birth(VM* vm);             // ( addr len -- )
void word_capsule_birth(VM* vm);     // ( i -- id-high id-low )
void word_worker_birth(VM* vm);      // ( caddr clen naddr nlen -- flag )
void word_unattended_birth(VM* vm);  // ( caddr clen naddr nlen -- flag )
void word_connect_zedaru(VM* vm);    // ( -- )
void word_connect_artemis(VM* vm);   // ( -- )
void word_console_attach(VM* vm);    // ( addr len -- flag )
void word_capsule_run(VM* vm);       // ( i -- )
void word_start(VM* vm);             // ( addr len -- )
void word_stop(VM* vm);              // ( -- )
void word_use(VM* vm);               // ( addr len -- )
void word_kill(VM* vm);              // ( addr len -- )
void word_eject(VM* vm);             // ( -- )

#if defined(DREVALCORE_HOST)
#include "drevalcore/capsule/capsule.h"
// Host tests only: the words birth from this image instead of the built-in
// one; a null directory goes back to the built-in image.
void lifecycle_set_image_for_tests(const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                                   const CapsuleName* names, const uint8_t* arena);
#endif
