// Per-VM log staging: every log line printed while a VM is interpreted is
// packed into the 900-byte staging area of that VM's record, on its way to
// the VM "Artemis", which keeps the disk log (artemis_log.h).
//
// Usage: the logger calls vm_log_buffer_append for each printed line. The
// staged records travel as one kernel-Zedaru message of type 10 when the next
// record would not fit and at once after an ERROR line; LOG-FLUSH sends them
// on demand through vm_log_buffer_flush.
//
// Rules:
// - A send either hands all staged records to Artemis or drops them all,
//   counting them as unsent; the first batch that reaches Artemis afterwards
//   starts with a WARN record saying how many were lost.
// - One busy flag guards all staging: a line logged while a send is under way
//   (the send's own lines, say) is only counted as unsent, never staged.
// - Nothing is allocated: the message is built on the stack.
#pragma once

#include "drevalcore/rt/types.h"

struct VM;

constexpr uint32_t VM_LOG_STAGING_SIZE = 900;
constexpr uint32_t VM_LOG_RECORD_HEADER = 11;
constexpr uint32_t VM_LOG_TEXT_MAX = 889;
constexpr uint32_t VM_LOG_NOTICE_MAX = 63;  // characters of the "not sent" notice

// One staged record: 11 bytes of header then the text (packed, little-endian).
struct VmLogRecord {
  uint8_t level;      // 0  LogLevel
  uint8_t time[8];    // 1  the logger's counter ticks since its first line
  uint8_t length[2];  // 9  text length n, 0..889
  // 11: n bytes of text, no terminator
};
static_assert(sizeof(VmLogRecord) == VM_LOG_RECORD_HEADER, "a staged record header is 11 bytes");

// Stages one printed log line (level 0..4, counter ticks, text of len bytes,
// cut to 889) for the VM. Nothing happens for a null VM or text.
void vm_log_buffer_append(VM* vm, uint8_t level, uint64_t ticks, const char* text, uint64_t len);
// While Artemis writes records into its ring, the lines that writing logs
// (the disk driver's own) are not staged: staged, they would come back as
// records whose writing logs more lines, without end.
void vm_log_buffer_ring_write(bool writing);
// Sends what is staged: the number of staged records sent, 0 when there was
// nothing, -1 when the send failed (the records are then dropped and counted).
int32_t vm_log_buffer_send(VM* vm);
// The guarded send behind LOG-FLUSH: -1 without a VM or while a send is under
// way, else the send's result.
int32_t vm_log_buffer_flush(VM* vm);

// Packs one record at dst (11 + length bytes, the caller makes room); the
// size written.
uint64_t vm_log_record_pack(uint8_t* dst, uint8_t level, uint64_t ticks, const char* text, uint64_t length);
// How many record headers the first `bytes` bytes hold, walking the headers
// by their lengths while at least 11 bytes remain.
uint32_t vm_log_record_count(const uint8_t* buffer, uint64_t bytes);
