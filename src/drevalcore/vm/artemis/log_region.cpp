// The Artemis log ring in the fence pages of the system volume: header
// checks, record pages, growth and the level rule of a full ring.
//
// Every page is read and written whole through blk_fence_read/_write and
// lives on the stack while it is worked on; nothing is allocated.
#include "log_region.h"

#include "artemis_disk.h"
#include "artemis_superblock.h"
#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/blk_volume.h"
#include "drevalcore/log/log.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/rt/rt.h"

namespace {

BlkDeviceEntry* system_disk() {
  BlkDeviceEntry* e = blk_system_volume();
  return e && e->device ? e : nullptr;
}

// The header's geometry fits the volume and its indexes lie inside the ring.
bool header_sane(const LogRingHeader* h, uint32_t max_pages) {
  if (h->pages < LOG_RING_MIN_PAGES || h->pages > max_pages) return false;
  uint32_t capacity = h->pages * LOG_RING_RECORDS_PER_PAGE;
  return h->oldest < capacity && h->next < capacity && h->count <= capacity;
}

// A disk once found foreign stays so while the chain and its format stay as
// they were, so that it is not scanned again for every record.
struct Refusal {
  const BlkDeviceEntry* entry;
  uint64_t generation;
  uint8_t unformatted;
};
constinit Refusal refused = {nullptr, 0, 0};

// The disk may get a new ring header: Artemis's own (stamped), a mounted
// volume of the system, or blank where the volume and its fence pages go.
bool may_start_ring(BlkDeviceEntry* e) {
  if (artemis_superblock_check(e->device, nullptr) == ARTEMIS_SB_VALID) return true;
  if (refused.entry == e && refused.generation == blk_generation() && refused.unformatted == e->unformatted)
    return false;
  ArtemisDiskRoom room = artemis_disk_room(e->device);
  if (room == ARTEMIS_ROOM_OURS || room == ARTEMIS_ROOM_BLANK) return true;
  refused = {e, blk_generation(), e->unformatted};
  return false;
}

bool record_intact(const LogRingHeader* h, uint32_t i, const LogRecord* r) {
  return h->record_crc[i] == log_region_record_crc(r);
}

// Moves record `from` to index `to`, its CRC slot with it.
bool move_record(LogRingHeader* h, uint32_t from, uint32_t to) {
  LogRecord r;
  if (log_region_read_record(from, &r) != 0 || log_region_write_record(to, &r) != 0) return false;
  h->record_crc[to] = h->record_crc[from];
  return true;
}

enum HeaderState { HEADER_VALID, HEADER_INVALID, HEADER_UNREADABLE };

// Fence page 65 into out, and what it holds.
HeaderState read_header(LogRingHeader* out) {
  if (!out) return HEADER_UNREADABLE;
  uint32_t max_pages = log_region_max_pages();
  if (max_pages == 0 || blk_fence_read(LOG_RING_HEADER_PAGE, out) != 0) return HEADER_UNREADABLE;
  if (out->magic != LOG_RING_MAGIC || out->zero_4[0] != 0) return HEADER_INVALID;
  if (out->crc != log_region_header_crc(out)) return HEADER_INVALID;
  return header_sane(out, max_pages) ? HEADER_VALID : HEADER_INVALID;
}

}  // namespace

uint32_t log_region_record_page(uint32_t i) { return i / LOG_RING_RECORDS_PER_PAGE + LOG_RING_FIRST_PAGE; }

uint64_t log_region_header_crc(const LogRingHeader* page) { return crc64(page, LOG_RING_HEADER_CRC_SPAN); }

uint64_t log_region_record_crc(const LogRecord* record) { return crc64(record, LOG_RECORD_SIZE); }

uint32_t log_region_max_pages() {
  BlkDeviceEntry* e = system_disk();
  if (!e) return 0;
  uint64_t fence = e->header.fence_pages < e->header.pages ? e->header.fence_pages : e->header.pages;
  if (fence < LOG_RING_FIRST_PAGE + LOG_RING_MIN_PAGES) return 0;
  uint64_t pages = fence - LOG_RING_FIRST_PAGE;
  return pages > LOG_RING_MAX_PAGES ? LOG_RING_MAX_PAGES : static_cast<uint32_t>(pages);
}

int32_t log_region_read_header(LogRingHeader* out) { return read_header(out) == HEADER_VALID ? 0 : -1; }

void log_region_new_header(LogRingHeader* page) {
  rt::memset(page, 0, sizeof *page);
  page->magic = LOG_RING_MAGIC;
  page->pages = LOG_RING_MIN_PAGES;
}

int32_t log_region_write_header(LogRingHeader* page) {
  if (!page) return -1;
  page->crc = log_region_header_crc(page);
  return blk_fence_write(LOG_RING_HEADER_PAGE, page) == 0 ? 0 : -1;
}

int32_t log_region_read_record(uint32_t i, LogRecord* out) {
  if (!out || i >= LOG_RING_MAX_RECORDS) return -1;
  alignas(8) uint8_t page[LOG_RING_PAGE_SIZE];
  if (blk_fence_read(log_region_record_page(i), page) != 0) return -1;
  rt::memcpy(out, page + (i % LOG_RING_RECORDS_PER_PAGE) * LOG_RECORD_SIZE, LOG_RECORD_SIZE);
  return 0;
}

int32_t log_region_write_record(uint32_t i, const LogRecord* record) {
  if (!record || i >= LOG_RING_MAX_RECORDS) return -1;
  alignas(8) uint8_t page[LOG_RING_PAGE_SIZE];
  uint32_t fence = log_region_record_page(i);
  if (blk_fence_read(fence, page) != 0) rt::memset(page, 0, sizeof page);
  rt::memcpy(page + (i % LOG_RING_RECORDS_PER_PAGE) * LOG_RECORD_SIZE, record, LOG_RECORD_SIZE);
  return blk_fence_write(fence, page) == 0 ? 0 : -1;
}

int32_t log_region_append(uint8_t level, uint64_t time, const char* tag, uint64_t tag_len, const char* text,
                          uint64_t text_len) {
  BlkDeviceEntry* disk = system_disk();
  uint32_t max_pages = log_region_max_pages();
  if (!disk || max_pages == 0) return LOG_REGION_NO_RING;
  // A level outside 0..4 is kept as ERROR, as the logger prints it.
  if (level > LOG_DEBUG) level = LOG_ERROR;
  alignas(8) LogRingHeader h;
  if (log_region_read_header(&h) != 0) {
    if (!may_start_ring(disk)) return LOG_REGION_NO_RING;
    log_region_new_header(&h);
  }
  uint32_t capacity = h.pages * LOG_RING_RECORDS_PER_PAGE;

  // A full ring grows while the fence area has room. Records oldest..end move
  // up by the new room, highest first, so the free indexes end up between the
  // newest record and the oldest.
  if (h.count == capacity && h.pages < max_pages) {
    uint32_t pages = h.pages + LOG_RING_MIN_PAGES > max_pages ? max_pages : h.pages + LOG_RING_MIN_PAGES;
    uint32_t grown = pages * LOG_RING_RECORDS_PER_PAGE;
    uint32_t delta = grown - capacity;
    if (h.oldest == 0) {
      h.next = capacity;
    } else {
      for (uint32_t i = capacity; i-- > h.oldest;)
        if (!move_record(&h, i, i + delta)) return LOG_REGION_FAILED;
      h.next = h.oldest;
      h.oldest += delta;
    }
    h.pages = pages;
    capacity = grown;
  }

  // Still full: the oldest record makes room, unless it is more severe.
  if (h.count == capacity) {
    LogRecord oldest;
    bool readable = log_region_read_record(h.oldest, &oldest) == 0 && record_intact(&h, h.oldest, &oldest);
    if (readable && oldest.level <= LOG_WARN && level >= LOG_INFO) return LOG_REGION_DECLINED;
    h.oldest = (h.oldest + 1) % capacity;
    h.count--;
  }

  LogRecord r;
  rt::memset(&r, 0, sizeof r);
  r.time = time;
  r.level = level;
  uint64_t tn = tag ? (tag_len < LOG_RECORD_TAG ? tag_len : LOG_RECORD_TAG) : 0;
  uint64_t xn = text ? (text_len < LOG_RECORD_TEXT ? text_len : LOG_RECORD_TEXT) : 0;
  if (tn) rt::memcpy(r.tag, tag, tn);
  if (xn) rt::memcpy(r.text, text, xn);
  r.length = static_cast<uint16_t>(xn);
  if (log_region_write_record(h.next, &r) != 0) return LOG_REGION_FAILED;
  h.record_crc[h.next] = log_region_record_crc(&r);

  h.next = (h.next + 1) % capacity;
  if (h.count < capacity) h.count++;
  return log_region_write_header(&h) == 0 ? LOG_REGION_OK : LOG_REGION_FAILED;
}

int32_t log_region_read_newest(uint32_t n, LogRecord* out) {
  if (!out || !system_disk()) return LOG_REGION_FAILED;
  alignas(8) LogRingHeader h;
  HeaderState state = read_header(&h);
  if (state == HEADER_UNREADABLE) return LOG_REGION_FAILED;
  if (state == HEADER_INVALID || n >= h.count) return LOG_REGION_NOT_HELD;
  uint32_t capacity = h.pages * LOG_RING_RECORDS_PER_PAGE;
  uint32_t i = (h.next + capacity - n - 1) % capacity;
  if (log_region_read_record(i, out) != 0) return LOG_REGION_FAILED;
  if (!record_intact(&h, i, out)) {
    log_message(LOG_WARN, "Artemis: log record %u CRC mismatch -- skipped", i);
    return LOG_REGION_DAMAGED;
  }
  return LOG_REGION_OK;
}
