// Reading a word's name from the VM's input line, for the words that take
// the name of another word (FIND, ' and [']).
//
// parse_name reads the next blank-delimited word into a buffer of
// PARSE_NAME_BUFFER bytes (at most 127 characters). A longer word is consumed
// whole: its tail is never left on the line to run as a word of its own, and
// since no entry has a name longer than 31 characters it is simply not found.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

constexpr uint64_t PARSE_NAME_BUFFER = 128;

// The name's length (0 when the line holds no more words); buf is NUL-terminated.
uint64_t parse_name(VM* vm, char* buf);
