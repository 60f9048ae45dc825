// Dictionary parity: the machine-read summary of a VM's dictionary and of the
// self-test run that the v3 bring-up prints as "PARITY:" lines.
//
// The hash is 64-bit FNV-1a over the newest 2048 entries, oldest first: each
// entry's flags (low byte), name length, name, entry marker and word id, and
// for a finished colon word its body, with execution tokens replaced by word
// ids. No time, address or heat value enters it, so two runs of one build that
// interpret the same lines give the same hash. Values are hashed low byte
// first (a 32-bit value as 4 bytes, a cell as 8).
//
// Usage: ParityRecord r; parity_collect(vm, &r); copy the suite's totals into
// r; parity_report(&r). The report goes straight to the console, not through
// the logger, so outside tools see it whatever the log threshold.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;
struct DictEntry;

struct ParityRecord {
  uint32_t word_count;  // entries from LATEST, counted up to 2048
  uint32_t here;        // HERE, low 32 bits
  uint32_t latest_id;   // LATEST's word id, 0 without LATEST
  uint64_t hash;        // the dictionary hash
  uint32_t tests;       // the suite's totals: run, passed, failed, stubs, errors
  uint32_t pass;
  uint32_t fail;
  uint32_t skip;
  uint32_t err;
  uint64_t spare;       // 0
  uint32_t code;        // 0, or 2 without a VM
};

constexpr uint64_t PARITY_FNV_OFFSET = 0xCBF29CE484222325ull;
constexpr uint64_t PARITY_FNV_PRIME = 0x100000001B3ull;
constexpr uint32_t PARITY_MAX_ENTRIES = 2048;
constexpr uint32_t PARITY_MAX_BODY_CELLS = 1024;
constexpr uint32_t PARITY_CODE_NO_VM = 2;

// Zeroes the record, then fills word_count, here, latest_id and hash from the
// VM, or sets code 2 when vm is null.
void parity_collect(VM* vm, ParityRecord* out);
// Prints the M7.1a line, the M7.1b line when tests is not 0, then
// "PARITY:FAIL code=<code>" when code, fail or err is not 0, else "PARITY:OK".
void parity_report(const ParityRecord* r);

uint64_t parity_dictionary_hash(VM* vm);  // 0 without a VM
// Continues h over the body of a finished colon word; h unchanged otherwise.
uint64_t parity_body_hash(VM* vm, DictEntry* e, uint64_t h);
uint32_t parity_word_count(VM* vm);

uint64_t parity_fnv1a_byte(uint8_t b, uint64_t h);
uint64_t parity_fnv1a(const void* bytes, uint64_t n, uint64_t h);
uint64_t parity_fnv1a_u32(uint32_t v, uint64_t h);
uint64_t parity_fnv1a_u64(uint64_t v, uint64_t h);

// Console output of the report.
void parity_puts(const char* s);
void parity_print_dec(uint32_t v);
void parity_print_hex(uint64_t v);  // "0x" and 16 lower-case digits
void parity_newline();
