// Page cache and metadata: UPDATE stamps, the allocation state and free
// count, FIFO eviction, flush of one LBN and of everything, CRC checks on
// load, and write failures that must be reported instead of dropped.
#include "fixtures/blk_fixture.h"

namespace {

using blktest::BlkTest;
using blktest::fill;
using blktest::HostDisk;

// Each test starts behind the RAM drive, with one formatted disk of 65536 device blocks. Blocks
// lie three to a 4096-byte page, and LBN first has user index 32, so it is slot 2 of page 10. Page
// 11, which starts at first + 1, is thus the lowest page whose three slots all have LBNs.
class BlkCache : public BlkTest {
 protected:
  HostDisk* d = nullptr;
  uint32_t first = 0;
  // Belongs to the current subsystem state. reboot() rebuilds that state, so device_offset() has
  // to be used before it, or e fetched again.
  BlkDeviceEntry* e = nullptr;

  void SetUp() override {
    BlkTest::SetUp();
    attach_ram_drive();
    d = &mem_disk(65536);
    first = formatted(*d);
    e = blk_system_volume();
    ASSERT_NE(e, nullptr);
  }
  // The LBN whose data page is p (slot 0 of that page).
  uint64_t lbn_of_page(uint32_t p) const { return first + 3ull * p - 32; }
  // Fills before calling blk_update, because UPDATE takes the stored CRC from the buffer as it is
  // at that moment. A failed ASSERT returns only from this helper, so the calling test carries on.
  void write_block(uint64_t lbn, uint8_t seed) {
    uint8_t* b = blk_get_buffer(lbn, 1);
    ASSERT_NE(b, nullptr) << lbn;
    fill(b, seed);
    ASSERT_EQ(blk_update(lbn), 0) << lbn;
  }
  // Works for any slot: first + 5 has user index 37, so page 37 / 3 = 12 and slot 37 % 3 = 1,
  // which gives (12 + base_page) * 4096 + 1024. Relocation is not taken into account.
  uint64_t device_offset(uint64_t lbn) const {
    uint64_t u = lbn - first + 32;
    return (u / 3 + e->base_page) * 4096 + (u % 3) * 1024;
  }
};

TEST_F(BlkCache, UpdateStampsTheRecordOnceAndCountsTheBlockOnce) {
  uint64_t lbn = first + 1;
  uint64_t free0 = e->header.free_blocks;
  BlockMeta m;
  ASSERT_EQ(blk_meta_get(lbn, &m), 0);
  EXPECT_EQ(m.magic, BLOCK_META_MAGIC) << "an empty record carries the magic";
  EXPECT_EQ(m.created, 0u);

  write_block(lbn, 1);
  ASSERT_EQ(blk_meta_get(lbn, &m), 0);
  EXPECT_NE(m.created, 0u);
  EXPECT_EQ(m.created, m.modified);
  EXPECT_EQ(m.crc, crc64(blk_get_buffer(lbn, 0), 1024));
  EXPECT_EQ(blk_is_allocated(lbn), 1);
  EXPECT_EQ(e->header.free_blocks, free0 - 1);

  // Without moving the clock the second stamp could equal the first, and the strict EXPECT_GT
  // below would fail.
  fake::advance_counter(5000);
  uint64_t created = m.created;
  write_block(lbn, 2);
  ASSERT_EQ(blk_meta_get(lbn, &m), 0);
  EXPECT_EQ(m.created, created);
  EXPECT_GT(m.modified, created);
  EXPECT_EQ(m.crc, crc64(blk_get_buffer(lbn, 0), 1024));
  EXPECT_EQ(e->header.free_blocks, free0 - 1);
}

TEST_F(BlkCache, RamAndRawBlocksHaveNoMetadata) {
  uint8_t* p = blk_get_buffer(7, 1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(blk_update(7), 0);
  EXPECT_EQ(blk_state()->ram_dirty[7 + 32], 1);
  EXPECT_EQ(blk_flush(7), 0);
  EXPECT_EQ(blk_state()->ram_dirty[7 + 32], 0);
  for (uint64_t lbn : {7ull, 2050ull}) {
    BlockMeta m;
    // A value the call has to overwrite, which shows that the empty record is really filled in.
    // The 7 in allow below does the same for the getter.
    m.acl_allow = 9;
    ASSERT_EQ(blk_meta_get(lbn, &m), 0);
    EXPECT_EQ(m.magic, BLOCK_META_MAGIC);
    EXPECT_EQ(m.acl_allow, 0);
    EXPECT_EQ(blk_meta_set_acl_allow(lbn, 1), 0);
    uint8_t allow = 7;
    ASSERT_EQ(blk_meta_get_acl_allow(lbn, &allow), 0);
    EXPECT_EQ(allow, 0) << "nothing is stored for LBN " << lbn;
  }
  EXPECT_EQ(blk_is_allocated(7), BLK_EARG);
  EXPECT_EQ(blk_mark_allocated(7), BLK_EARG);
  // The RAM drive: UPDATE marks the block, no page is involved.
  EXPECT_EQ(blk_update(2050), 0);
  EXPECT_EQ(blk_is_allocated(2050), 1);
  // LBN 60000 is past every attached space: 65536 device blocks are 16384 pages, so at most 49152
  // LBNs from 3072 on, ending before 52224. The null pointer is refused before the range counts,
  // hence BLK_EARG here and BLK_ENOENT below.
  EXPECT_EQ(blk_meta_get(60000, nullptr), BLK_EARG);
  BlockMeta m;
  EXPECT_EQ(blk_meta_get(60000, &m), BLK_ENOENT);
  EXPECT_EQ(blk_update(60000), BLK_ENOENT);
  EXPECT_EQ(blk_flush(60000), BLK_ENOENT);
}

TEST_F(BlkCache, NinthPageEvictsTheOldestAfterWritingItBack) {
  // Pages 11 to 18 fill all eight slots, each made dirty through its first block. Slots are listed
  // by age, so index 0 is the next to be evicted.
  for (uint32_t p = 11; p < 19; p++) write_block(lbn_of_page(p), static_cast<uint8_t>(p));
  EXPECT_EQ(blk_cache_slot_at(e, 0)->page, 11u);
  EXPECT_EQ(blk_cache_slot_at(e, 7)->page, 18u);
  d->reset_counts();
  ASSERT_NE(blk_get_buffer(lbn_of_page(19), 0), nullptr);
  EXPECT_EQ(d->writes, 4u) << "the dirty oldest page goes to disk";
  EXPECT_EQ(blk_cache_slot_at(e, 0)->page, 12u);
  EXPECT_EQ(blk_cache_slot_at(e, 7)->page, 19u);
  uint8_t want[1024];
  fill(want, 11);
  EXPECT_EQ(d->bytes(device_offset(lbn_of_page(11)), 1024), std::vector<uint8_t>(want, want + 1024));
  // A hit does not reorder.
  ASSERT_NE(blk_get_buffer(lbn_of_page(12), 0), nullptr);
  EXPECT_EQ(blk_cache_slot_at(e, 0)->page, 12u);
}

TEST_F(BlkCache, FlushOfACleanPageWritesNothing) {
  ASSERT_NE(blk_get_buffer(first + 5, 0), nullptr);
  d->reset_counts();
  EXPECT_EQ(blk_flush(first + 5), 0);
  EXPECT_EQ(d->writes, 0u);
  EXPECT_EQ(d->flushes, 0u);
  write_block(first + 5, 3);
  EXPECT_EQ(blk_flush(first + 5), 0);
  EXPECT_EQ(d->writes, 4u + 2 * 4) << "the page and the two BAM pages' blocks in use";
  EXPECT_GT(d->flushes, 0u);
}

TEST_F(BlkCache, FlushWritesTheBitmapButNeverTheHeader) {
  write_block(first + 1, 4);  // user index 33
  // Reads the header from the device, where it must stay as it was although write_block has
  // already changed free_blocks in the memory copy.
  auto header_before = d->bytes(0, 4096);
  ASSERT_EQ(blk_flush(0), 0);
  // 33 = 4 * 8 + 1, so the bit is in byte 4 of the bitmap with mask 2. The four 0xFF bytes before
  // it cover indexes 0 to 31, which lie below the first LBN and must not look free.
  EXPECT_EQ(d->bytes(4096 + 4, 1)[0] & 2, 2) << "bit 33";
  EXPECT_EQ(d->bytes(4096, 4), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(d->bytes(0, 4096), header_before);
  EXPECT_EQ(e->bam_dirty, 0);
  // block_states has two bytes per block, counted from first: the allocated state, then the
  // touched mark.
  EXPECT_EQ(e->block_states[2 * 1 + 1], 0) << "touched is cleared";
}

TEST_F(BlkCache, UnallocateRaisesTheFreeCountAndLowersTheHint) {
  write_block(first + 40, 1);
  e->header.next_free_hint = first + 100;
  uint64_t free1 = e->header.free_blocks;
  EXPECT_EQ(blk_unallocate(first + 40), 0);
  EXPECT_EQ(blk_is_allocated(first + 40), 0);
  EXPECT_EQ(e->header.free_blocks, free1 + 1);
  EXPECT_EQ(e->header.next_free_hint, first + 40);
  EXPECT_EQ(blk_unallocate(first + 40), 0) << "already free";
  EXPECT_EQ(e->header.free_blocks, free1 + 1);
  EXPECT_EQ(blk_mark_allocated(first + 40), 0);
  EXPECT_EQ(e->header.free_blocks, free1);
}

TEST_F(BlkCache, AllocatorTakesTheNextFreeBlockFromTheHint) {
  uint64_t lbn = 0;
  ASSERT_EQ(blk_alloc_block(&lbn), 0);
  EXPECT_EQ(lbn, first);
  // Takes the block right after the one just allocated, so the second allocation has to skip it.
  // The hint then ends one past the block returned.
  ASSERT_EQ(blk_mark_allocated(first + 1), 0);
  ASSERT_EQ(blk_alloc_block(&lbn), 0);
  EXPECT_EQ(lbn, first + 2);
  EXPECT_EQ(e->header.last_allocated, first + 2);
  EXPECT_EQ(e->header.next_free_hint, first + 3);
  EXPECT_EQ(blk_alloc_block(nullptr), BLK_EARG);
}

TEST_F(BlkCache, UnformattedDiskReadsButRefusesWrites) {
  HostDisk& raw = mem_disk(8192);
  std::memset(raw.at(0), 0, 4096);
  ASSERT_EQ(blk_subsys_attach_device(&raw.dev), 0);
  BlkDeviceEntry* u = blk_entry_of_device(&raw.dev);
  uint64_t lbn = u->first_lbn + 1;  // user index 33: data page 11 slot 0, device page 14
  std::memset(raw.at(14 * 4096), 0x3C, 1024);
  EXPECT_EQ(blk_get_buffer(lbn, 1), nullptr);
  const uint8_t* p = blk_get_buffer(lbn, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p[0], 0x3C);
  EXPECT_EQ(p[1023], 0x3C);
  BlockMeta m{};
  EXPECT_EQ(blk_meta_put(lbn, &m), BLK_EUNFORMATTED);
}

TEST_F(BlkCache, CorruptBlockIsReportedWhenItsPageLoadsAndStillHandedOut) {
  uint64_t lbn = first + 4;
  write_block(lbn, 9);
  // The two blocks have user indexes 36 and 37, so both are in page 12 and a single load checks
  // both CRCs.
  write_block(lbn + 1, 10);
  ASSERT_EQ(blk_flush(0), 0);
  // Flips one bit after the flush, so the stored CRC no longer fits the stored data. The cached
  // copy is still good, which is why a reboot has to follow.
  d->at(device_offset(lbn))[100] ^= 0x40;  // the disk changes under the cache

  reboot();
  attach_ram_drive();
  ASSERT_EQ(blk_subsys_attach_device(&d->dev), 0);
  fake::uart_clear();
  const uint8_t* p = blk_get_buffer(lbn, 0);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(logged("blk: CRC-64 mismatch in LBN " + std::to_string(lbn))) << out();
  EXPECT_FALSE(logged("LBN " + std::to_string(lbn + 1) + " ")) << "its good neighbour is not named";
  uint8_t want[1024];
  fill(want, 9);
  want[100] ^= 0x40;
  EXPECT_EQ(std::memcmp(p, want, 1024), 0) << "the stored bytes are handed out";
  // A hit logs nothing further.
  fake::uart_clear();
  ASSERT_NE(blk_get_buffer(lbn, 0), nullptr);
  EXPECT_EQ(out(), "");
}

TEST_F(BlkCache, FailedWritesAreReportedByFlush) {
  write_block(first + 1, 1);
  d->fail_writes = true;
  EXPECT_EQ(blk_flush(first + 1), BLK_EIO) << "one LBN";
  EXPECT_EQ(blk_flush(0), BLK_EIO) << "everything";
  d->fail_writes = false;
  EXPECT_EQ(blk_flush(0), 0) << "the page stayed dirty and is written now";
  uint8_t want[1024];
  fill(want, 1);
  EXPECT_EQ(d->bytes(device_offset(first + 1), 1024), std::vector<uint8_t>(want, want + 1024));

  write_block(first + 2, 2);
  d->fail_flush = true;
  EXPECT_EQ(blk_flush(0), BLK_EIO) << "a device flush failure";
  d->fail_flush = false;
  write_block(first + 2, 3);
  // Device block 4 starts at byte 4096, where the bitmap begins. The data page can still be
  // written, so the error comes from the bitmap alone, and bam_dirty stays set for a later flush.
  d->bad_writes.insert(4);  // the first BAM block
  EXPECT_EQ(blk_flush(first + 2), BLK_EIO) << "the bitmap write";
  EXPECT_EQ(e->bam_dirty, 1);
}

TEST_F(BlkCache, PageWhoseWriteBackFailsStaysCachedInsteadOfBeingDropped) {
  uint64_t victim = lbn_of_page(11);
  write_block(victim, 0x77);
  // Fills the other seven slots with clean pages, leaving page 11 the oldest and the only dirty
  // one. When its write-back fails, the cache can still make room by dropping a clean page.
  for (uint32_t p = 12; p < 19; p++) ASSERT_NE(blk_get_buffer(lbn_of_page(p), 0), nullptr);
  uint64_t dev_block = (11 + e->base_page) * 4;
  d->bad_writes.insert(static_cast<uint32_t>(dev_block));
  fake::uart_clear();
  ASSERT_NE(blk_get_buffer(lbn_of_page(19), 0), nullptr);
  EXPECT_TRUE(logged("blk: write-back of page 11 failed; page kept in cache"));
  EXPECT_EQ(blk_cache_slot_at(e, 0)->page, 11u) << "the failing page stays";
  EXPECT_EQ(blk_cache_slot_at(e, 7)->page, 19u);
  EXPECT_EQ(blk_flush(0), BLK_EIO);
  d->bad_writes.clear();
  EXPECT_EQ(blk_flush(0), 0);
  uint8_t want[1024];
  fill(want, 0x77);
  EXPECT_EQ(d->bytes(device_offset(victim), 1024), std::vector<uint8_t>(want, want + 1024));

  // With every page dirty and the disk refusing writes, a new page cannot be
  // loaded: the caller gets no buffer and nothing is lost.
  for (uint32_t p = 20; p < 28; p++) write_block(lbn_of_page(p), static_cast<uint8_t>(p));
  // Pages 20 to 27 now fill all eight slots, so unlike in the case above no clean page can give
  // way.
  d->fail_writes = true;
  EXPECT_EQ(blk_get_buffer(lbn_of_page(40), 0), nullptr);
  EXPECT_EQ(blk_update(lbn_of_page(40)), BLK_EIO);
  d->fail_writes = false;
  EXPECT_EQ(blk_flush(0), 0);
  for (uint32_t p = 20; p < 28; p++) {
    fill(want, static_cast<uint8_t>(p));
    EXPECT_EQ(d->bytes(device_offset(lbn_of_page(p)), 1024), std::vector<uint8_t>(want, want + 1024)) << p;
  }
}

TEST_F(BlkCache, ZeroedBufferAndMetadataSetters) {
  write_block(first + 7, 5);
  uint8_t* z = blk_buffer_zeroed(first + 7);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(z, z + 1024), std::vector<uint8_t>(1024, 0));
  const uint8_t tag[8] = {'o', 'w', 'n', 'e', 'r', '-', '0', '1'};
  ASSERT_EQ(blk_meta_set_owner(first + 7, tag), 0);
  ASSERT_EQ(blk_meta_set_acl_allow(first + 7, 1), 0);
  ASSERT_EQ(blk_meta_set_acl_ttl(first + 7, 600), 0);
  ASSERT_EQ(blk_meta_set_flags(first + 7, 0), 0);
  uint8_t owner[8];
  // These results start at values other than the expected ones (0 against 1, 0 against 600, 1
  // against 0), so a getter that returns 0 without storing anything is caught.
  uint8_t allow = 0;
  uint32_t ttl = 0;
  uint64_t flags = 1;
  ASSERT_EQ(blk_meta_get_owner(first + 7, owner), 0);
  ASSERT_EQ(blk_meta_get_acl_allow(first + 7, &allow), 0);
  ASSERT_EQ(blk_meta_get_acl_ttl(first + 7, &ttl), 0);
  ASSERT_EQ(blk_meta_get_flags(first + 7, &flags), 0);
  EXPECT_EQ(std::memcmp(owner, tag, 8), 0);
  EXPECT_EQ(allow, 1);
  EXPECT_EQ(ttl, 600u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(e->migration_enabled, 0);
  ASSERT_EQ(blk_meta_set_flags(first + 7, BLK_META_FLAG_RUN_HEAD), 0);
  EXPECT_EQ(e->migration_enabled, 1) << "a run-head record enables migration";
  EXPECT_EQ(blk_meta_get_owner(first + 7, nullptr), BLK_EARG);
}

}  // namespace
