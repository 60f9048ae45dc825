// Relocation (same-space only, one level, persisted per disk so that a pair
// means the same blocks after a reboot with another attach order), named
// runs and the migration step.
#include "fixtures/blk_fixture.h"

namespace {

using blktest::BlkTest;
using blktest::fill;
using blktest::HostDisk;

// No disk is attached in SetUp, since attach order decides the numbering these tests are about:
// behind the RAM drive the first disk starts at LBN 3072, without it at 2048. Each test attaches
// what it needs and picks its LBNs to suit.
class BlkReloc : public BlkTest {
 protected:
  void write_block(uint64_t lbn, uint8_t seed) {
    uint8_t* b = blk_get_buffer(lbn, 1);
    ASSERT_NE(b, nullptr) << lbn;
    fill(b, seed);
    ASSERT_EQ(blk_update(lbn), 0) << lbn;
  }
  // Reads through blk_get_buffer, so a relocated LBN is compared with the block it now maps to. An
  // unreadable block counts as a mismatch.
  bool holds(uint64_t lbn, uint8_t seed) {
    uint8_t want[1024];
    fill(want, seed);
    const uint8_t* p = blk_get_buffer(lbn, 0);
    return p && std::memcmp(p, want, 1024) == 0;
  }
};

TEST_F(BlkReloc, RefusalsInOrder) {
  attach_ram_drive();
  HostDisk& d = mem_disk(65536);
  formatted(d);
  EXPECT_EQ(blk_relocate(5000, 5000), BLK_EARG);
  ASSERT_EQ(blk_relocate(5000, 5001), 0);
  EXPECT_EQ(blk_relocate(5000, 5002), BLK_EARG) << "already a source";
  EXPECT_EQ(blk_relocate(5003, 5001), BLK_EARG) << "already a target";
  EXPECT_EQ(blk_relocate(5004, 5000), BLK_EARG) << "onto a redirected LBN";
  EXPECT_EQ(blk_relocate(5001, 5005), BLK_EARG) << "a target moved on";
  // 5000 is already a source, yet the answer is BLK_ENOENT: the range check comes before the look
  // into the table.
  EXPECT_EQ(blk_relocate(5000, 900000), BLK_ENOENT);
  // Cut to 32 bits this would be 5006, an unused LBN of the disk, and the call would succeed.
  EXPECT_EQ(blk_relocate((1ull << 32) + 5006, 5007), BLK_ENOENT) << "no 32-bit wrap";
  fake::uart_clear();
  EXPECT_EQ(blk_relocate(2050, 5010), BLK_EARG);
  EXPECT_TRUE(logged("blk: refused cross-device relocate LBN 2050 -> 5010"));
  EXPECT_EQ(blk_relocate(10, 2050), BLK_EARG);
}

TEST_F(BlkReloc, RedirectedLbnReachesTheCopyOnTheSameDisk) {
  attach_ram_drive();
  HostDisk& d = mem_disk(65536);
  formatted(d);
  write_block(5000, 50);
  uint64_t g = blk_generation();
  fake::uart_clear();
  ASSERT_EQ(blk_relocate(5000, 5001), 0);
  EXPECT_EQ(blk_generation(), g + 1);
  EXPECT_TRUE(logged("blk: relocated LBN 5000 -> 5001"));
  EXPECT_EQ(blk_reloc_map(5000), 5001u);
  EXPECT_EQ(blk_reloc_map(5001), 5001u);
  EXPECT_TRUE(holds(5000, 50));
  EXPECT_TRUE(holds(5001, 50));
  EXPECT_EQ(blk_is_allocated(5001), 1);
  // 5000's own block is free: look past the relocation table.
  BlkDeviceEntry* e = blk_system_volume();
  EXPECT_EQ(e->block_states[2 * (5000 - e->first_lbn)], 0);
  // UPDATE of 5000 stamps 5001's record.
  fill(blk_get_buffer(5000, 1), 51);
  ASSERT_EQ(blk_update(5000), 0);
  BlockMeta own, target;
  // blk_meta_get_at takes the LBN as it stands, without the relocation blk_meta_get would apply,
  // so the two records can be told apart.
  ASSERT_EQ(blk_meta_get_at(e, 5000, &own), 0);
  ASSERT_EQ(blk_meta_get_at(e, 5001, &target), 0);
  EXPECT_EQ(target.crc, crc64(blk_get_buffer(5001, 0), 1024));
  EXPECT_NE(own.crc, target.crc);
}

TEST_F(BlkReloc, StoredPairNeverPointsAtDataThatIsNotOnDisk) {
  HostDisk& d = mem_disk(65536);
  formatted(d);
  write_block(2100, 21);
  // Puts the source data on disk, so that after the reboot only the copy and the pair depend on
  // what blk_relocate wrote by itself.
  ASSERT_EQ(blk_flush(0), 0);
  ASSERT_EQ(blk_relocate(2100, 2200), 0);
  // No FLUSH before the reboot: the pair and the copy are both on disk.
  reboot();
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  EXPECT_EQ(blk_reloc_map(2100), 2200u);
  EXPECT_TRUE(holds(2100, 21));

  // A relocation page that cannot be written is reported; the pair holds
  // until the next attach, and then the source still has its data.
  write_block(2300, 23);
  ASSERT_EQ(blk_flush(0), 0);
  // Block 12 is the first block of device page 3, where the pairs are stored. The copy to 2400 is
  // not affected, so blk_relocate returns 0 and only the log tells that the pair will not survive.
  d.bad_writes.insert(3 * 4);
  fake::uart_clear();
  ASSERT_EQ(blk_relocate(2300, 2400), 0);
  EXPECT_TRUE(logged("blk: relocation page write failed; LBN 2300 -> 2400 not kept"));
  EXPECT_TRUE(holds(2300, 23));
  d.bad_writes.clear();
  // Although the disk takes writes again, this flush does not store the pair: after the reboot
  // 2300 maps to itself.
  ASSERT_EQ(blk_flush(0), 0);
  reboot();
  ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
  EXPECT_EQ(blk_reloc_map(2300), 2300u);
  EXPECT_TRUE(holds(2300, 23));
  EXPECT_EQ(blk_is_allocated(2300), 1) << "the source is in use again";
  EXPECT_EQ(blk_reloc_map(2100), 2200u) << "the earlier pair stays";
}

TEST_F(BlkReloc, RamPairsWorkAndTheTableFillsAt500) {
  write_block(20, 1);
  ASSERT_EQ(blk_relocate(20, 21), 0);
  EXPECT_TRUE(holds(20, 1));
  // Adds 499 pairs, 101 -> 1001 up to 599 -> 1499, which together with 20 -> 21 make 500. These
  // sources were never written; relocation does not ask for that.
  for (uint32_t i = 1; i < 500; i++) ASSERT_EQ(blk_relocate(100 + i, 1000 + i), 0) << i;
  EXPECT_EQ(blk_relocate(700, 1700), BLK_ENOMEM) << "the 501st";
  EXPECT_EQ(blk_reloc_map(101), 1001u);
  EXPECT_EQ(blk_reloc_map(599), 1499u);
  EXPECT_EQ(blk_reloc_map(600), 600u);
}

TEST_F(BlkReloc, PairsFollowTheirDiskAcrossAttachOrders) {
  std::string path = ::testing::TempDir() + "blk_reloc_order.img";
  unlink(path.c_str());
  // First boot: RAM drive, then the disk at 3072.
  attach_ram_drive();
  HostDisk& d = file_disk(path, 65536);
  ASSERT_EQ(formatted(d), 3072u);
  write_block(3100, 31);
  write_block(3200, 32);
  ASSERT_EQ(blk_relocate(3100, 3300), 0);
  write_block(3100, 33);  // lands in 3300
  ASSERT_EQ(blk_flush(0), 0);
  // The stored page starts with the count, followed by the pairs as two 32-bit LBNs each. The
  // stamp is the disk's first LBN when the pairs were written, which a later attach needs to
  // renumber them.
  auto page = d.bytes(3 * 4096, 4096);
  uint32_t count, from, to, stamp;
  std::memcpy(&count, page.data(), 4);
  std::memcpy(&from, page.data() + 4, 4);
  std::memcpy(&to, page.data() + 8, 4);
  std::memcpy(&stamp, page.data() + BLK_RELOC_STAMP_OFFSET, 4);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(from, 3100u);
  EXPECT_EQ(to, 3300u);
  EXPECT_EQ(stamp, 3072u);

  // Second boot: no RAM drive, the disk starts at 2048; the pair moves with it.
  reboot();
  HostDisk& again = file_disk(path);
  ASSERT_EQ(blk_subsys_attach_device(&again.dev), 0);
  EXPECT_EQ(blk_system_volume()->first_lbn, 2048u);
  // The shift is the new first LBN minus the stamp, 2048 - 3072 = -1024, so 3100 -> 3300 becomes
  // 2076 -> 2276.
  EXPECT_EQ(blk_reloc_map(3100 - 1024), 3300u - 1024);
  EXPECT_TRUE(holds(3100 - 1024, 33));
  EXPECT_TRUE(holds(3200 - 1024, 32));
  EXPECT_EQ(blk_reloc_map(3100), 3100u) << "the old numbers mean nothing now";

  // Third boot: another disk comes first; this one is no longer the system
  // volume and its pair still applies.
  reboot();
  attach_ram_drive();
  HostDisk& other = mem_disk(8192);
  formatted(other);
  HostDisk& third = file_disk(path);
  ASSERT_EQ(blk_subsys_attach_device(&third.dev), 0);
  uint32_t first = 0, n = 0;
  ASSERT_EQ(blk_device_range(&third.dev, &first, &n), 0);
  EXPECT_NE(first, 3072u);
  EXPECT_TRUE(holds(first + 28, 33)) << "3100 was 28 blocks into the disk";
  EXPECT_EQ(blk_reloc_map(first + 28), first + 228u);
  EXPECT_EQ(blk_system_volume()->reloc.count, 0u);
  unlink(path.c_str());
}

TEST_F(BlkReloc, StoredRelocationPagesAreCheckedAtAttach) {
  // The disk starts at 2048 in each case. A stamp of 0 means no shift. Stamp 60000 shifts by 2048
  // - 60000 = -57952 and pushes both LBNs below the disk; stamp 1000 shifts by 1048, so 1100 and
  // 1101 become 2148 and 2149, which are on it.
  struct {
    const char* what;
    uint32_t count;
    uint32_t stamp;
    uint32_t from, to;
    uint32_t loaded;
  } cases[] = {
      {"count above 500", 501, 0, 2100, 2101, 0},
      {"unstamped pairs as numbered", 1, 0, 2100, 2101, 1},
      {"pair outside the disk", 1, 0, 100, 2101, 0},
      {"shifted outside the disk", 1, 60000, 2100, 2101, 0},
      {"shifted into the disk", 1, 1000, 1100, 1101, 1},
  };
  for (const auto& c : cases) {
    reboot();
    HostDisk& d = mem_disk(65536);
    formatted(d);
    uint8_t* page = d.at(3 * 4096);
    std::memcpy(page, &c.count, 4);
    std::memcpy(page + 4, &c.from, 4);
    std::memcpy(page + 8, &c.to, 4);
    std::memcpy(page + BLK_RELOC_STAMP_OFFSET, &c.stamp, 4);
    reboot();
    ASSERT_EQ(blk_subsys_attach_device(&d.dev), 0);
    EXPECT_EQ(blk_system_volume()->reloc.count, c.loaded) << c.what;
  }
}

TEST_F(BlkReloc, NamedRunsTakeWholeFreeTriples) {
  HostDisk& d = mem_disk(600);  // 150 pages: 25 user blocks, 8 triples
  formatted(d);
  BlkDeviceEntry* e = blk_system_volume();
  // LBN first has user index 32, the last slot of its page, so it belongs to no triple. The other
  // 24 blocks make eight triples, and a run of nine cannot fit.
  ASSERT_EQ(e->user_blocks, 25u);
  const uint8_t tag[8] = {'u', 's', 'e', 'r', '-', '0', '0', '1'};
  uint64_t head = 0;
  EXPECT_EQ(blk_run_alloc(tag, 257, &head), BLK_ENOROOM);
  EXPECT_EQ(blk_run_alloc(tag, 9, &head), BLK_ENOROOM);
  EXPECT_EQ(blk_run_find(tag), 0) << "a refused run tags nothing";
  EXPECT_EQ(blk_run_alloc(tag, 0, &head), BLK_EARG);
  EXPECT_EQ(blk_run_alloc(nullptr, 1, &head), BLK_EARG);

  uint64_t free0 = e->header.free_blocks;
  ASSERT_EQ(blk_run_alloc(tag, 3, &head), 0);
  EXPECT_EQ(head, e->first_lbn + 1) << "the first triple head";
  EXPECT_EQ(e->header.free_blocks, free0 - 9);
  uint64_t heads[3] = {head, head + 3, head + 6};
  for (int k = 0; k < 3; k++) {
    BlockMeta m;
    ASSERT_EQ(blk_meta_get(heads[k], &m), 0);
    EXPECT_EQ(m.flags & BLK_META_FLAG_RUN_HEAD, 1u);
    EXPECT_EQ(std::memcmp(m.owner, tag, 8), 0);
    // The heads form a doubly linked chain with 0 as the end on both sides, and run_length counts
    // triples, not blocks.
    EXPECT_EQ(m.prev_head, k == 0 ? 0 : heads[k - 1]);
    EXPECT_EQ(m.next_head, k == 2 ? 0 : heads[k + 1]);
    EXPECT_EQ(m.run_length, 3u);
    for (int i = 0; i < 3; i++) EXPECT_EQ(blk_is_allocated(heads[k] + i), 1);
  }
  EXPECT_EQ(blk_run_find(tag), 1);
  uint8_t near[8];
  std::memcpy(near, tag, 8);
  near[7] = '2';
  EXPECT_EQ(blk_run_find(near), 0);
  EXPECT_EQ(e->migration_enabled, 1);
  // The next run skips the taken triples; a used block makes a triple unfree.
  ASSERT_EQ(blk_mark_allocated(heads[2] + 4), 0);
  uint64_t head2 = 0;
  ASSERT_EQ(blk_run_alloc(near, 1, &head2), 0);
  EXPECT_EQ(head2, heads[2] + 6);
}

TEST_F(BlkReloc, MigrationMovesAHotHeadToAFreeTriple) {
  HostDisk& d = mem_disk(65536);
  uint32_t first = formatted(d);
  BlkDeviceEntry* e = blk_system_volume();
  const uint8_t tag[8] = {'h', 'o', 't', 'r', 'u', 'n', '0', '1'};
  uint64_t head = 0;
  ASSERT_EQ(blk_run_alloc(tag, 1, &head), 0);
  write_block(head + 1, 77);

  // Nothing hot: nothing moves, the cursor walks 256 heads.
  e->migration_cursor = 0;
  blk_migrate_hot();
  EXPECT_EQ(e->reloc.count, 0u);
  // The first head is 2049 and the 256th is 2049 + 255 * 3 = 2814; the cursor stops one past it,
  // at 2815.
  EXPECT_EQ(e->migration_cursor, first + 1 + 255 * 3 + 1);

  BlockMeta m;
  ASSERT_EQ(blk_meta_get(head, &m), 0);
  m.heat = 10000;
  m.acl_ttl = 99;
  ASSERT_EQ(blk_meta_put(head, &m), 0);
  // Back to the start, since the walk above left the cursor past the head that is hot now.
  e->migration_cursor = first;
  blk_migrate_hot_device(e);
  ASSERT_EQ(e->reloc.count, 3u);
  uint64_t to = blk_reloc_map(head);
  EXPECT_NE(to, head);
  EXPECT_EQ(blk_reloc_map(head + 1), to + 1);
  EXPECT_TRUE(holds(head + 1, 77));
  BlockMeta moved, own;
  ASSERT_EQ(blk_meta_get(head, &moved), 0);
  // Masking with both flags checks two things at once: the record reached through the relocation
  // is a run head, and no moving mark is left on it.
  EXPECT_EQ(moved.flags & (BLK_META_FLAG_RUN_HEAD | BLK_META_FLAG_MOVING), BLK_META_FLAG_RUN_HEAD);
  EXPECT_EQ(std::memcmp(moved.owner, tag, 8), 0);
  EXPECT_EQ(moved.acl_ttl, 99u);
  ASSERT_EQ(blk_meta_get_at(e, head, &own), 0);
  EXPECT_EQ(own.flags, 0u) << "the source triple is free again";
  EXPECT_EQ(own.owner[0], 0);
  EXPECT_EQ(blk_run_move(head, head), BLK_EARG);
}

}  // namespace
