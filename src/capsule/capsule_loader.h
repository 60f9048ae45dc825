// The capsule loader and block executor.
//
// A Forth capsule is a sequence of blocks, each opened by a header line
// "Block N" (capital B, one space, at least one decimal digit; the rest of the
// line is ignored). A block's text runs from the byte after its header line to
// the next header line or the end of the payload; text before the first
// header belongs to no block and never runs.
//
// exec_block copies each block into block N of the block layer (the kernel RAM
// drive holds LBNs 2048..3071) and runs its lines in a VM. Forward references
// inside a block are tolerated: a failing line among lines 0..15 is deferred
// and the block runs again from its first line without it; a failure at line
// 16 or later fails the block; ABORT ends the block with success. The block's
// text is run from the payload, never from the block buffer.
//
// The console messages go straight to the console (console_print); only the
// per-block INFO line goes through the logger.
#pragma once

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/rt/types.h"

struct VM;

constexpr uint32_t KRD_MAX_BLOCKS = 1024;     // blocks of the kernel RAM drive
constexpr uint32_t KRD_FIRST_LBN = 2048;      // its first LBN, after the RAM blocks
constexpr uint32_t CAPSULE_BLOCK_SIZE = 1024; // bytes of one block
constexpr uint32_t EXEC_DEFER_WINDOW = 16;    // lines 0..15 can be deferred
constexpr uint32_t EXEC_DEFER_TEXT = 64;      // characters kept of a deferred line
constexpr uint32_t EXEC_LINE_MAX = 255;       // characters handed to the interpreter

enum CapsuleExecResult : int32_t {
  CAPSULE_EXEC_OK = 0,
  CAPSULE_EXEC_UNUSABLE = 1,  // null argument, absent, invalid or no payload
  CAPSULE_EXEC_FAILED = 3,    // a block failed
};

// 1 when a block header starts at `at` (and before `end`): *number gets N
// (saturated at 0x7FFFFFFF) and *next the address after the header line
// (after its newline, or `end`). Else 0, outputs untouched. Null outputs are
// allowed.
int32_t capsule_parse_block_header(const uint8_t* at, const uint8_t* end, int32_t* number, const uint8_t** next);

// Block n's buffer zero-filled, min(length, 1024) bytes of text copied in and
// marked updated. Nothing when block n has no buffer or lies on a disk (only
// the RAM LBNs and raw memory devices such as the RAM drive are written).
void write_ramdrive_block(int32_t n, const uint8_t* text, uint64_t length);

// Runs every block of a payload in the VM: 0, or -1 when a block failed or an
// argument is null or the length 0.
int32_t exec_block(VM* vm, const uint8_t* payload, uint64_t length);

// Runs one block's lines with the deferral window: 0 or -1.
int32_t exec_block_run_lines(VM* vm, const uint8_t* text, uint64_t length, int32_t n);

// Zero-fills and marks updated the buffer of every block the payload names.
void capsule_clear_payload_blocks(const uint8_t* payload, uint64_t length);

// Runs the payload of the named capsule of a directory in the VM (validated
// with its hash; no signature check): a CapsuleExecResult.
int32_t capsule_exec_by_name(VM* vm, const char* name, const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                             const CapsuleName* names, const uint8_t* arena);

// Writes every block of a payload into the block layer without running it:
// the number of blocks and *first the first block number; -1 for a null
// payload or length 0.
int32_t capsule_split_blocks(const uint8_t* payload, uint64_t length, int32_t* first);

// Decimal text of value, at most size - 1 characters, always terminated.
void exec_block_utoa(uint64_t value, char* buf, uint64_t size);
// Set bits of a 16-bit mask.
int32_t exec_block_popcount16(uint16_t mask);
