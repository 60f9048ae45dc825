// libFuzzer harness for the Artemis log ring: the input becomes the ring
// header and the records in the fence pages of a disk image attached as the
// system volume, which is then read record by record, appended to (growing,
// declining and dropping) and read again. After every append that answers
// success the ring must hold the new record as its newest, and every header
// it leaves must be valid; a violation aborts. The staged-record walk is run
// over the input too.
// `make fuzz` builds it as build/fuzz/log_ring_fuzz; run it longer by hand, e.g.
//   build/fuzz/log_ring_fuzz -max_len=140000 -max_total_time=60 CORPUS_DIR
//
// Input: byte 0 picks the disk size (70 + byte pages, so the fence area holds
// 4 to 32 record pages); byte 1 holds flags (bit 0: stamp the header CRC, bit
// 1: stamp every record's CRC slot, bit 2: stamp an Artemis superblock, bit 3:
// force the header magic); bytes 2..33 are the header's first 32 bytes and
// the rest is laid over the records from record 0 on.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "drevalcore/block/blk_subsys.h"
#include "drevalcore/block/ramdisk.h"
#include "drevalcore/log/log.h"
#include "drevalcore/math/crc64.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/timer/timer.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "drevalcore/vm/artemis/log_region.h"
#include "drevalcore/vm/artemis/vm_log_buffer.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"

namespace {

bool ready() {
  static bool ok = [] {
    fake::set_counter(1000);
    timer_init(nullptr);
    klog_set_level(-1);
    return memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20);
  }();
  return ok;
}

constexpr uint32_t MAX_PAGES = 70 + 255;
uint8_t area[BLK_RAM_AREA_MIN];
uint8_t image[MAX_PAGES * 4096];

uint8_t* fence_page(uint32_t pages, uint32_t i) { return image + (static_cast<uint64_t>(pages) - 1 - i) * 4096; }

void check(bool condition) {
  if (!condition) abort();
}

// The header on disk, whatever it holds, must describe a ring that fits.
void check_header_if_valid() {
  LogRingHeader h;
  if (log_region_read_header(&h) != 0) return;
  uint32_t capacity = h.pages * LOG_RING_RECORDS_PER_PAGE;
  check(h.pages >= LOG_RING_MIN_PAGES && h.pages <= log_region_max_pages());
  check(h.oldest < capacity && h.next < capacity && h.count <= capacity);
}

// The newest records and the oldest ones a full ring holds (every read
// copies whole pages, so not all of them on every run).
void read_all() {
  LogRecord r;
  for (uint32_t n = 0; n <= LOG_RING_MAX_RECORDS + 1; n = n == 16 ? LOG_RING_MAX_RECORDS - 4 : n + 1) {
    int32_t rc = log_region_read_newest(n, &r);
    if (rc < 0) break;
    if (rc == LOG_REGION_OK || rc == LOG_REGION_DAMAGED) check(n < LOG_RING_MAX_RECORDS);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || !ready()) return 0;
  vm_log_record_count(data, size);

  uint32_t pages = 70 + data[0];
  uint8_t flags = data[1];
  memset(image, 0, static_cast<uint64_t>(pages) * 4096);
  LogRingHeader* h = reinterpret_cast<LogRingHeader*>(fence_page(pages, LOG_RING_HEADER_PAGE));
  size_t head = size - 2 < 32 ? size - 2 : 32;
  memcpy(h, data + 2, head);
  if (flags & 8) h->magic = LOG_RING_MAGIC;
  // Records 0.. from the rest of the input, page by page (fence pages run
  // backwards through the image).
  const uint8_t* rest = data + 2 + head;
  size_t left = size - 2 - head;
  uint32_t record_pages = pages - LOG_RING_FIRST_PAGE < LOG_RING_MAX_PAGES ? pages - LOG_RING_FIRST_PAGE
                                                                           : LOG_RING_MAX_PAGES;
  for (uint32_t p = 0; p < record_pages && left; p++) {
    size_t n = left < 4096 ? left : 4096;
    memcpy(fence_page(pages, LOG_RING_FIRST_PAGE + p), rest, n);
    rest += n;
    left -= n;
  }
  if (flags & 2) {
    for (uint32_t i = 0; i < record_pages * LOG_RING_RECORDS_PER_PAGE; i++) {
      const uint8_t* rec = fence_page(pages, LOG_RING_FIRST_PAGE + i / 4) + (i % 4) * LOG_RECORD_SIZE;
      h->record_crc[i] = crc64(rec, LOG_RECORD_SIZE);
    }
  }
  if (flags & 1) h->crc = crc64(h, LOG_RING_HEADER_CRC_SPAN);
  if (flags & 4) {
    ArtemisSuperblock* sb = reinterpret_cast<ArtemisSuperblock*>(fence_page(pages, 64));
    memset(sb, 0, sizeof *sb);
    sb->magic = ARTEMIS_SB_MAGIC;
    sb->const_32 = 1;
    sb->crc = crc64(sb, ARTEMIS_SB_CRC_SPAN);
  }

  alignas(8) uint8_t space[64];
  RamDisk* rd = nullptr;
  if (ramdisk_init(space, sizeof space, image, pages * 4, 1024, 0, &rd) != 0) return 0;
  BlockDevice dev{};
  BlockDeviceConfig cfg = {0, 0, rd};
  if (blkdev_open(&dev, ramdisk_ops(), &cfg) != 0) return 0;
  if (blk_subsys_init(area, sizeof area) != 0) return 0;
  if (blk_subsys_attach_device(&dev) != 0) {
    blk_subsys_shutdown();
    return 0;
  }

  check_header_if_valid();
  read_all();
  // Appends of every level, enough to grow a small ring and fill a full one.
  uint32_t appends = 1 + (size % 24);
  for (uint32_t k = 0; k < appends; k++) {
    uint8_t level = static_cast<uint8_t>((data[k % size] + k) % 6);  // 5 is out of range: kept as ERROR
    char text[8] = {'r', static_cast<char>('0' + k % 10), 0};
    int32_t rc = log_region_append(level, k, "fuzz", 4, text, 2);
    if (rc == LOG_REGION_OK) {
      LogRingHeader after;
      check(log_region_read_header(&after) == 0);
      LogRecord r;
      check(log_region_read_newest(0, &r) == LOG_REGION_OK);
      check(r.length == 2 && memcmp(r.text, text, 2) == 0 && memcmp(r.tag, "fuzz", 4) == 0 && r.time == k);
    }
    check_header_if_valid();
  }
  read_all();
  blk_subsys_shutdown();
  return 0;
}
