// The Artemis log ring: 1 KiB log records kept in the fence pages of the
// system volume (the first disk attached to the block subsystem), next to the
// genesis marker (fence page 0) and the Artemis superblock (fence page 64).
//
//   fence page 65       the ring header (LogRingHeader)
//   fence pages 66..97  the records: record i at fence page 66 + i / 4, byte
//                       (i mod 4) x 1024
//
// The ring starts with 4 record pages (16 records) and grows by 4 pages each
// time it is full, up to 32 pages (128 records) or as many as the volume's
// fence area holds. A full ring at its largest drops its oldest record for the
// new one, except that an ERROR or WARN oldest record is never dropped for a
// less severe one (the new record is declined instead).
//
// Usage: log_region_append writes one record (Artemis's unpacking of the
// staged records, and (LOG-APPEND-RAW)); log_region_read_newest reads the
// n-th newest (LOG-SHOW). Each call reads and writes the fence pages whole
// (read-modify-write of the record's page, then the header).
//
// Rules:
// - A header is valid when its magic, byte 4, CRC and geometry hold: 4 to 32
//   pages that the volume's fence area holds, oldest and next inside the ring,
//   count at most its capacity. Nothing else read from disk is trusted.
// - A missing or invalid header is replaced by a new empty one on the next
//   append only on a disk that is Artemis's own (a valid superblock), a mounted
//   volume of the system, or one blank where the volume and its fence pages go;
//   any other disk is never written (LOG_REGION_NO_RING).
// - Each record's CRC-64 is kept in the header page (bytes 32..1055, one u64
//   per record index), outside the header's own CRC span; a record whose CRC
//   does not match is skipped with a WARN line, never shown. A header written
//   once per record costs no extra page write for it.
#pragma once

#include "drevalcore/rt/types.h"

constexpr uint32_t LOG_RING_MAGIC = 0x474C474C;  // "LGLG"
constexpr uint32_t LOG_RING_HEADER_PAGE = 65;    // fence page of the header
constexpr uint32_t LOG_RING_FIRST_PAGE = 66;     // fence page of record 0
constexpr uint32_t LOG_RING_MIN_PAGES = 4;
constexpr uint32_t LOG_RING_MAX_PAGES = 32;
constexpr uint32_t LOG_RING_RECORDS_PER_PAGE = 4;
constexpr uint32_t LOG_RING_MAX_RECORDS = LOG_RING_MAX_PAGES * LOG_RING_RECORDS_PER_PAGE;  // 128
constexpr uint32_t LOG_RING_PAGE_SIZE = 4096;
constexpr uint32_t LOG_RING_HEADER_CRC_SPAN = 24;  // the header CRC covers bytes 0..23
constexpr uint32_t LOG_RECORD_SIZE = 1024;
constexpr uint32_t LOG_RECORD_TAG = 16;
constexpr uint32_t LOG_RECORD_TEXT = 997;

// The ring header page (little-endian; bytes not named are zero).
struct LogRingHeader {
  uint32_t magic;       // 0  LOG_RING_MAGIC
  uint8_t zero_4[4];    // 4  byte 4 must be 0
  uint32_t pages;       // 8  record pages in use, 4..32 (capacity = pages x 4)
  uint32_t oldest;      // 12 index of the oldest record
  uint32_t next;        // 16 index the next record is written to
  uint32_t count;       // 20 records kept, 0..capacity
  uint64_t crc;         // 24 CRC-64 of bytes 0..23
  uint64_t record_crc[LOG_RING_MAX_RECORDS];  // 32 CRC-64 of each record's 1024 bytes
  uint8_t rest[LOG_RING_PAGE_SIZE - 32 - 8 * LOG_RING_MAX_RECORDS];
};
static_assert(sizeof(LogRingHeader) == LOG_RING_PAGE_SIZE, "the ring header is one page");
static_assert(offsetof(LogRingHeader, pages) == 8 && offsetof(LogRingHeader, oldest) == 12);
static_assert(offsetof(LogRingHeader, next) == 16 && offsetof(LogRingHeader, count) == 20);
static_assert(offsetof(LogRingHeader, crc) == 24 && offsetof(LogRingHeader, record_crc) == 32);

// One kept record (1 KiB, little-endian).
struct LogRecord {
  uint64_t time;                // 0  time stamp as staged
  uint16_t length;              // 8  text length, 0..997
  uint8_t level;                // 10 LogLevel
  char tag[LOG_RECORD_TAG];     // 11 the sender's registry name, zero-padded, no terminator at 16
  char text[LOG_RECORD_TEXT];   // 27 zero-padded
};
static_assert(sizeof(LogRecord) == LOG_RECORD_SIZE, "a log record is 1 KiB");
static_assert(offsetof(LogRecord, length) == 8 && offsetof(LogRecord, level) == 10);
static_assert(offsetof(LogRecord, tag) == 11 && offsetof(LogRecord, text) == 27);

enum LogRegionResult : int32_t {
  LOG_REGION_OK = 0,
  LOG_REGION_DECLINED = 1,   // append: a full ring keeps its more severe oldest record
  LOG_REGION_NOT_HELD = 1,   // read newest: n is not below the count
  LOG_REGION_DAMAGED = 2,    // read newest: the record's CRC does not match (skipped)
  LOG_REGION_FAILED = -1,    // a fence read or write failed, or no output buffer
  LOG_REGION_NO_RING = -2,   // no system volume, no room for a ring, or a disk not Artemis's to write
};

// Appends one record: LOG_REGION_OK, _DECLINED, _FAILED or _NO_RING. The tag
// is cut to 16 bytes and the text to 997; a level above 4 is kept as ERROR.
int32_t log_region_append(uint8_t level, uint64_t time, const char* tag, uint64_t tag_len, const char* text,
                          uint64_t text_len);
// The n-th newest record (0 the newest) into out: LOG_REGION_OK; _NOT_HELD
// when n is not below the count (an attached disk without a ring holds
// none); _DAMAGED (after a WARN line) when its CRC does not match; _FAILED
// without a buffer, without a system volume or on a read failure.
int32_t log_region_read_newest(uint32_t n, LogRecord* out);

// The header page: 0 when fence page 65 reads and is a valid header, else -1.
int32_t log_region_read_header(LogRingHeader* out);
// A new empty header: the page zeroed, magic, 4 pages, all indexes 0.
void log_region_new_header(LogRingHeader* page);
// Stamps the header CRC and writes fence page 65; 0 or -1.
int32_t log_region_write_header(LogRingHeader* page);
// Record i (0..127) read or written through its fence page; 0 or -1. The
// write reads the page first; a page that cannot be read starts from zeros.
int32_t log_region_read_record(uint32_t i, LogRecord* out);
int32_t log_region_write_record(uint32_t i, const LogRecord* record);
// The fence page of record i: i / 4 + 66.
uint32_t log_region_record_page(uint32_t i);
// CRC-64 of header bytes 0..23, and of a record's 1024 bytes.
uint64_t log_region_header_crc(const LogRingHeader* page);
uint64_t log_region_record_crc(const LogRecord* record);
// The most record pages the system volume's fence area holds (at most 32);
// 0 without a system volume or when fewer than 4 fit.
uint32_t log_region_max_pages();
