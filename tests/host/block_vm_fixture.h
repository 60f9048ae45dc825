// Test support for the words over the block layer: a Forth session (see
// vm_session.h) next to a fresh block subsystem over a RAM area, with the
// optional 1024-block RAM drive (so the first disk starts at LBN 3072) and
// host-memory disks (HostDisk of blk_fixture.h) that can fail on demand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "blk_fixture.h"
#include "drevalcore/timer.h"
#include "vm_session.h"

namespace blockvm {

using blktest::HostDisk;

class BlockVm : public ::testing::Test {
 protected:
  std::vector<uint8_t> area = std::vector<uint8_t>(BLK_RAM_AREA_MIN, 0);
  std::vector<uint8_t> ram_drive = std::vector<uint8_t>(1024 * 1024, 0);
  std::list<HostDisk> disks;  // outlive TearDown's shutdown of the block layer
  std::unique_ptr<vmtest::Session> session;

  void SetUp() override {
    session = std::make_unique<vmtest::Session>();
    fake::set_counter(1000000);
    timer_init(nullptr);
    fake::advance_counter(1000);
    ASSERT_EQ(blk_subsys_init(area.data(), area.size()), 0);
    fake::uart_clear();
  }
  void TearDown() override {
    blk_subsys_shutdown();
    for (HostDisk& d : disks) blkdev_close(&d.dev);
    session.reset();
  }

  VM* vm() { return session->vm(); }
  vmtest::Result run(const std::string& line) { return session->run(line); }
  vmtest::Result run_lines(const std::vector<std::string>& lines) { return session->run(lines); }

  void attach_ram_drive() { ASSERT_EQ(blk_subsys_attach_raw(ram_drive.data(), 1024), 0); }
  HostDisk& mem_disk(uint32_t blocks) {
    disks.emplace_back();
    EXPECT_TRUE(disks.back().open_mem(blocks));
    return disks.back();
  }
  // RAM drive, then a formatted disk of 4096 device blocks at LBN 3072.
  HostDisk& formatted_disk() {
    attach_ram_drive();
    HostDisk& d = mem_disk(4096);
    EXPECT_EQ(blk_subsys_attach_device(&d.dev), 0);
    EXPECT_EQ(blk_format_at(3072), 0);
    return d;
  }
  // Byte offset of an LBN's bytes on the disk that holds it.
  static uint64_t disk_offset(HostDisk& d, uint32_t lbn) {
    BlkDeviceEntry* e = blk_entry_of_device(&d.dev);
    EXPECT_NE(e, nullptr);
    if (!e) return 0;
    uint64_t u = lbn - e->first_lbn + 32;
    return (u / 3 + e->base_page) * 4096 + (u % 3) * 1024;
  }

  // The block layer's copy of an LBN.
  std::string layer_bytes(uint64_t lbn, size_t n = 1024) {
    const uint8_t* p = blk_get_buffer(lbn, 0);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }
  void put_block(uint64_t lbn, const std::string& text) {
    uint8_t* p = blk_buffer_zeroed(lbn);
    ASSERT_NE(p, nullptr) << lbn;
    std::memcpy(p, text.data(), text.size() < 1024 ? text.size() : 1024);
  }
  uint8_t* slot(int s) { return vm()->memory + VM_BLOCK_WINDOW + 1024ull * static_cast<uint64_t>(s); }
};

}  // namespace blockvm
