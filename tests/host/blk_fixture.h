// Test support for the block storage stack: a kernel heap (the block layer
// allocates its entries from it), a running monotonic clock, console capture
// for the log lines, and HostDisk, a block device over host memory or a host
// file with fault injection and counters.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <list>
#include <set>
#include <string>
#include <vector>

#include "drevalcore/blk_cache.h"
#include "drevalcore/blk_reloc.h"
#include "drevalcore/blk_subsys.h"
#include "drevalcore/blk_volume.h"
#include "drevalcore/blockdev.h"
#include "drevalcore/console.h"
#include "drevalcore/crc64.h"
#include "drevalcore/kheap.h"
#include "drevalcore/log.h"
#include "drevalcore/pmm.h"
#include "drevalcore/timer.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "memmap_builder.h"

namespace blktest {

inline bool kernel_heap_ready() {
  static bool ready = memtest::kernel_heap_over_low_ram(256ull << 20, 192ull << 20);
  return ready;
}

// A block device over host memory, or over a host file when opened with a
// path. Reads and writes of listed blocks fail with -3; every call is counted.
struct HostDisk {
  BlockDevice dev{};
  std::vector<uint8_t> mem;
  int fd = -1;
  uint32_t blocks = 0;
  uint32_t sector_size = 512;
  std::set<uint32_t> bad_reads, bad_writes;
  bool fail_writes = false;
  bool fail_flush = false;
  uint32_t reads = 0, writes = 0, flushes = 0;

  HostDisk() = default;
  HostDisk(const HostDisk&) = delete;
  HostDisk& operator=(const HostDisk&) = delete;
  ~HostDisk() {
    if (fd >= 0) close(fd);
  }

  // Memory-backed, zero-filled.
  bool open_mem(uint32_t n) {
    blocks = n;
    mem.assign(static_cast<size_t>(n) * 1024, 0);
    return open_dev();
  }
  // File-backed; the file is created (sized to n blocks) when n is non-zero.
  bool open_file(const std::string& path, uint32_t n = 0) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return false;
    if (n) {
      if (ftruncate(fd, static_cast<off_t>(n) * 1024) != 0) return false;
      blocks = n;
    } else {
      blocks = static_cast<uint32_t>(lseek(fd, 0, SEEK_END) / 1024);
    }
    return open_dev();
  }

  uint8_t* at(uint64_t byte) { return mem.data() + byte; }
  std::vector<uint8_t> bytes(uint64_t off, uint64_t n) {
    std::vector<uint8_t> out(n);
    if (fd >= 0) {
      if (pread(fd, out.data(), n, static_cast<off_t>(off)) != static_cast<ssize_t>(n)) out.clear();
    } else {
      std::memcpy(out.data(), mem.data() + off, n);
    }
    return out;
  }
  void reset_counts() { reads = writes = flushes = 0; }

  static HostDisk* of(BlockDevice* d) { return static_cast<HostDisk*>(d->priv); }
  static int32_t op_open(BlockDevice* d, const BlockDeviceConfig* c) {
    d->priv = c->priv;
    return 0;
  }
  static int32_t op_close(BlockDevice*) { return 0; }
  static int32_t op_read(BlockDevice* d, uint32_t b, void* buf) {
    HostDisk* h = of(d);
    h->reads++;
    if (h->bad_reads.count(b)) return BLKDEV_EIO;
    if (h->fd >= 0) return pread(h->fd, buf, 1024, static_cast<off_t>(b) * 1024) == 1024 ? 0 : BLKDEV_EIO;
    std::memcpy(buf, h->mem.data() + static_cast<size_t>(b) * 1024, 1024);
    return 0;
  }
  static int32_t op_write(BlockDevice* d, uint32_t b, const void* buf) {
    HostDisk* h = of(d);
    h->writes++;
    if (h->fail_writes || h->bad_writes.count(b)) return BLKDEV_EIO;
    if (h->fd >= 0) return pwrite(h->fd, buf, 1024, static_cast<off_t>(b) * 1024) == 1024 ? 0 : BLKDEV_EIO;
    std::memcpy(h->mem.data() + static_cast<size_t>(b) * 1024, buf, 1024);
    return 0;
  }
  static int32_t op_flush(BlockDevice* d) {
    HostDisk* h = of(d);
    h->flushes++;
    if (h->fail_flush) return BLKDEV_EIO;
    return 0;
  }
  static int32_t op_info(BlockDevice* d, BlockDeviceInfo* out) {
    HostDisk* h = of(d);
    out->block_size = 1024;
    out->block_count = h->blocks;
    out->sector_size = h->sector_size;
    out->total_bytes = static_cast<uint64_t>(h->blocks) * 1024;
    out->read_only = 0;
    return 0;
  }
  static const BlockDeviceOps* ops() {
    static const BlockDeviceOps o = {op_open, op_close, op_read, op_write, op_flush, op_info};
    return &o;
  }

 private:
  bool open_dev() {
    BlockDeviceConfig cfg = {1024, blocks, this};
    return blkdev_open(&dev, ops(), &cfg) == 0;
  }
};

// The block subsystem over a fresh RAM area, optionally with the 1024-block
// RAM drive (so the first disk starts at LBN 3072), a running clock and
// captured console output.
class BlkTest : public ::testing::Test {
 protected:
  std::vector<uint8_t> area = std::vector<uint8_t>(BLK_RAM_AREA_MIN, 0);
  std::vector<uint8_t> ram_drive = std::vector<uint8_t>(1024 * 1024, 0);
  std::list<HostDisk> disks;  // outlive TearDown, which shuts the subsystem down

  HostDisk& mem_disk(uint32_t blocks) {
    disks.emplace_back();
    EXPECT_TRUE(disks.back().open_mem(blocks));
    return disks.back();
  }
  HostDisk& file_disk(const std::string& path, uint32_t blocks = 0) {
    disks.emplace_back();
    EXPECT_TRUE(disks.back().open_file(path, blocks));
    return disks.back();
  }

  void SetUp() override {
    ASSERT_TRUE(kernel_heap_ready());
    console_serial_init(0);
    console_set_tag_name(nullptr);
    fake::set_counter(1000000);
    timer_init(nullptr);
    fake::advance_counter(1000);
    klog_set_level(LOG_INFO);
    fake::uart_clear();
    ASSERT_EQ(blk_subsys_init(area.data(), area.size()), 0);
  }
  void TearDown() override { blk_subsys_shutdown(); }

  void attach_ram_drive() { ASSERT_EQ(blk_subsys_attach_raw(ram_drive.data(), 1024), 0); }

  // The disk attached and formatted; returns its first LBN.
  uint32_t formatted(HostDisk& d) {
    EXPECT_EQ(blk_subsys_attach_device(&d.dev), 0);
    uint32_t first = 0, count = 0;
    EXPECT_EQ(blk_device_range(&d.dev, &first, &count), 0);
    EXPECT_EQ(blk_format_at(first), 0);
    return first;
  }

  // Forgets the chain as a reboot would (nothing is written) and starts over.
  void reboot() {
    ASSERT_EQ(blk_subsys_init(area.data(), area.size()), 0);
    fake::advance_counter(1000);
  }

  std::string out() const { return fake::uart_output(); }
  bool logged(const std::string& text) const { return out().find(text) != std::string::npos; }
};

inline void fill(uint8_t* p, uint8_t seed) {
  for (int i = 0; i < 1024; i++) p[i] = static_cast<uint8_t>(seed + i * 7);
}

}  // namespace blktest
