// INIT: builds a system from a text file of Forth blocks.
//
// INIT reads INIT_FILE_PATH through the runtime library's file layer, stores
// the text's blocks (each starts after a line beginning "Block ") as LBNs
// 1, 2, 3 ..., LOADs them in order, switches to FORTH DEFINITIONS and zeroes
// the blocks again. The file layer of this system has no files, so INIT ends
// at the failed open: an ERROR line and the error flag, and the VM goes on.
// The two steps after the read are separate so that they can run on a text
// that did not come from a file.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct DictEntry;

constexpr const char* INIT_FILE_PATH = "./capsules/core/init.4th";
constexpr int32_t INIT_MAX_MAPPINGS = 256;

// The INIT word ( -- ); registered by the system-extras set.
void init_word(VM* vm);

// Cuts the text into blocks and writes them to LBNs 1, 2 ..., renumbering
// "n LOAD" references in every block but the last. The number of blocks
// written, or -1 after a failure (logged; error and halt flags set).
int32_t init_store_blocks(VM* vm, const char* text, uint64_t size);
// LOADs blocks 1..count, runs FORTH DEFINITIONS and zeroes the blocks; a
// failure is logged and sets the halt flag.
void init_run_blocks(VM* vm, int32_t count);

// Adds 1 to the entry's execution heat; a null entry is ignored.
void init_bump_heat(DictEntry* entry);
