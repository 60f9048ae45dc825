// The Artemis log ring in the fence pages of the system volume: the header and
// record layout on disk, growth from 16 to 32 and on to 128 records (with the
// move of the older records when the oldest is not at index 0), the level rule
// of a full ring, headers whose geometry cannot be trusted, a record whose CRC
// no longer matches, failing pages, and the rule that only a disk that is
// Artemis's own or blank ever gets a new ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "drevalcore/vm/artemis/log_region.h"
#include "fixtures/blk_fixture.h"

namespace {

using blktest::HostDisk;

constexpr uint32_t DISK_BLOCKS = 8192;  // 2048 pages

uint64_t le(const std::vector<uint8_t>& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = v << 8 | b[at + i];
  return v;
}

class LogRing : public blktest::BlkTest {
 protected:
  HostDisk* disk = nullptr;

  // The RAM drive, then a blank disk of `blocks` blocks as the system volume.
  HostDisk& system_disk(uint32_t blocks = DISK_BLOCKS) {
    attach_ram_drive();
    HostDisk& d = mem_disk(blocks);
    EXPECT_EQ(blk_subsys_attach_device(&d.dev), 0);
    disk = &d;
    fake::uart_clear();
    return d;
  }
  // Byte offset of fence page i on the disk.
  uint64_t fence_at(uint32_t i) const { return (uint64_t{disk->blocks / 4} - 1 - i) * 4096; }
  std::vector<uint8_t> header_bytes() { return disk->bytes(fence_at(LOG_RING_HEADER_PAGE), 4096); }
  std::vector<uint8_t> record_bytes(uint32_t i) {
    return disk->bytes(fence_at(log_region_record_page(i)) + (i % 4) * 1024, 1024);
  }
  LogRingHeader header() {
    LogRingHeader h{};
    std::vector<uint8_t> b = header_bytes();
    std::memcpy(&h, b.data(), sizeof h);
    return h;
  }
  int32_t append(uint8_t level, const std::string& text, const std::string& tag = "Hera", uint64_t time = 7) {
    return log_region_append(level, time, tag.data(), tag.size(), text.data(), text.size());
  }
  std::string text_of(uint32_t n, int32_t* rc = nullptr) {
    LogRecord r{};
    int32_t got = log_region_read_newest(n, &r);
    if (rc) *rc = got;
    return got == LOG_REGION_OK ? std::string(r.text, r.length) : "<" + std::to_string(got) + ">";
  }
  // A header written as given (CRC stamped).
  void put_header(LogRingHeader h) { ASSERT_EQ(log_region_write_header(&h), 0); }
  // A valid Artemis superblock on fence page 64: the disk is Artemis's own.
  void stamp() {
    ArtemisSuperblock sb{};
    sb.magic = ARTEMIS_SB_MAGIC;
    sb.const_32 = 1;
    sb.crc = crc64(&sb, ARTEMIS_SB_CRC_SPAN);
    std::memcpy(disk->at(fence_at(64)), &sb, sizeof sb);
  }
};

TEST_F(LogRing, FirstAppendLaysTheHeaderAndTheRecordOut) {
  system_disk();
  std::string tag(20, 'T');  // 20 characters are kept as their first 16
  std::string text(1000, 'x');
  text[996] = 'y';
  text[997] = 'z';
  ASSERT_EQ(log_region_append(LOG_WARN, 0x1122334455667788ull, tag.data(), tag.size(), text.data(), text.size()),
            LOG_REGION_OK);

  std::vector<uint8_t> h = header_bytes();
  EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "LGLG");
  EXPECT_EQ(le(h, 4, 4), 0u);
  EXPECT_EQ(le(h, 8, 4), 4u) << "pages";
  EXPECT_EQ(le(h, 12, 4), 0u) << "oldest";
  EXPECT_EQ(le(h, 16, 4), 1u) << "next";
  EXPECT_EQ(le(h, 20, 4), 1u) << "count";
  EXPECT_EQ(le(h, 24, 8), crc64(h.data(), 24));

  std::vector<uint8_t> r = record_bytes(0);
  EXPECT_EQ(le(r, 0, 8), 0x1122334455667788ull);
  EXPECT_EQ(le(r, 8, 2), 997u) << "a text of 1000 bytes keeps 997";
  EXPECT_EQ(r[10], LOG_WARN);
  EXPECT_EQ(std::string(r.begin() + 11, r.begin() + 27), std::string(16, 'T'));
  EXPECT_EQ(r[27 + 996], 'y');
  EXPECT_EQ(le(h, 32, 8), crc64(r.data(), 1024)) << "the record's CRC in its header slot";
  EXPECT_EQ(std::vector<uint8_t>(h.begin() + 40, h.end()), std::vector<uint8_t>(4096 - 40, 0));

  LogRecord back{};
  ASSERT_EQ(log_region_read_newest(0, &back), LOG_REGION_OK);
  EXPECT_EQ(std::string(back.tag, 16), std::string(16, 'T'));
  EXPECT_EQ(back.level, LOG_WARN);
  EXPECT_EQ(log_region_read_newest(1, &back), LOG_REGION_NOT_HELD);
  EXPECT_EQ(log_region_read_newest(0, nullptr), LOG_REGION_FAILED);
  // Record i lives in fence page 66 + i / 4.
  EXPECT_EQ(log_region_record_page(0), 66u);
  EXPECT_EQ(log_region_record_page(5), 67u);
  EXPECT_EQ(log_region_record_page(127), 97u);
}

TEST_F(LogRing, GrowsFrom16To32AndOnTo128ThenDropsTheOldest) {
  system_disk();
  const struct {
    uint32_t appended;  // records appended so far
    uint32_t pages, oldest, next, count;
  } steps[] = {
      {1, 4, 0, 1, 1},      {16, 4, 0, 0, 16},    {17, 8, 0, 17, 17},    {32, 8, 0, 0, 32},
      {33, 12, 0, 33, 33},  {112, 28, 0, 0, 112}, {113, 32, 0, 113, 113}, {128, 32, 0, 0, 128},
      {129, 32, 1, 1, 128}, {130, 32, 2, 2, 128},
  };
  uint32_t done = 0;
  for (const auto& s : steps) {
    for (; done < s.appended; done++) ASSERT_EQ(append(LOG_INFO, "r" + std::to_string(done)), LOG_REGION_OK);
    LogRingHeader h = header();
    EXPECT_EQ(h.pages, s.pages) << s.appended;
    EXPECT_EQ(h.oldest, s.oldest) << s.appended;
    EXPECT_EQ(h.next, s.next) << s.appended;
    EXPECT_EQ(h.count, s.count) << s.appended;
  }
  // Newest first, and the two oldest are gone.
  EXPECT_EQ(text_of(0), "r129");
  EXPECT_EQ(text_of(127), "r2");
  EXPECT_EQ(text_of(128), "<1>");
}

// A full ring whose oldest record is not at index 0 moves the records from the
// oldest on up by the new room, so that the free indexes follow the newest.
TEST_F(LogRing, GrowthMovesTheOlderRecordsPastTheNewRoom) {
  system_disk();
  for (int i = 0; i < 16; i++) ASSERT_EQ(append(LOG_INFO, "r" + std::to_string(i)), LOG_REGION_OK);
  // Rotate the full 16-record ring so that record "r11" (index 11) is the
  // newest and index 12 the oldest: the order is r12..r15, r0..r11.
  LogRingHeader h = header();
  h.oldest = 12;
  h.next = 12;
  put_header(h);
  ASSERT_EQ(text_of(0), "r11");
  ASSERT_EQ(text_of(15), "r12");

  ASSERT_EQ(append(LOG_INFO, "new"), LOG_REGION_OK);
  h = header();
  EXPECT_EQ(h.pages, 8u);
  EXPECT_EQ(h.oldest, 28u);
  EXPECT_EQ(h.next, 13u);
  EXPECT_EQ(h.count, 17u);
  std::vector<std::string> want = {"new"};
  for (int i = 11; i >= 0; i--) want.push_back("r" + std::to_string(i));
  for (int i = 15; i >= 12; i--) want.push_back("r" + std::to_string(i));
  for (uint32_t n = 0; n < want.size(); n++) EXPECT_EQ(text_of(n), want[n]) << n;
}

// The ring stops growing where the volume's fence area ends.
TEST_F(LogRing, GrowthStopsAtTheFenceAreaOfASmallVolume) {
  system_disk(76 * 4);  // 76 pages: fence pages 66..75 hold 10 record pages
  EXPECT_EQ(log_region_max_pages(), 10u);
  for (int i = 0; i < 41; i++) ASSERT_EQ(append(LOG_INFO, "r" + std::to_string(i)), LOG_REGION_OK);
  LogRingHeader h = header();
  EXPECT_EQ(h.pages, 10u);
  EXPECT_EQ(h.count, 40u);
  EXPECT_EQ(h.oldest, 1u);
  EXPECT_EQ(text_of(0), "r40");
  EXPECT_EQ(text_of(39), "r1");

  reboot();
  system_disk(69 * 4);  // room for 3 record pages only: no ring
  EXPECT_EQ(log_region_max_pages(), 0u);
  EXPECT_EQ(append(LOG_ERROR, "x"), LOG_REGION_NO_RING);
  EXPECT_EQ(disk->writes, 0u);
}

TEST_F(LogRing, FullRingKeepsAMoreSevereOldestRecord) {
  const struct {
    uint8_t oldest, incoming;
    int32_t answer;
  } cases[] = {
      {LOG_WARN, LOG_INFO, LOG_REGION_DECLINED},   {LOG_WARN, LOG_DEBUG, LOG_REGION_DECLINED},
      {LOG_ERROR, LOG_TEST, LOG_REGION_DECLINED},  {LOG_WARN, LOG_ERROR, LOG_REGION_OK},
      {LOG_WARN, LOG_WARN, LOG_REGION_OK},         {LOG_ERROR, LOG_WARN, LOG_REGION_OK},
      {LOG_INFO, LOG_INFO, LOG_REGION_OK},         {LOG_DEBUG, LOG_DEBUG, LOG_REGION_OK},
  };
  for (const auto& c : cases) {
    reboot();
    system_disk();
    ASSERT_EQ(append(c.oldest, "oldest"), LOG_REGION_OK);
    for (int i = 1; i < 128; i++) ASSERT_EQ(append(LOG_INFO, "r" + std::to_string(i)), LOG_REGION_OK);
    std::vector<uint8_t> before = disk->mem;
    EXPECT_EQ(append(c.incoming, "incoming"), c.answer) << int(c.oldest) << " " << int(c.incoming);
    LogRingHeader h = header();
    EXPECT_EQ(h.count, 128u);
    if (c.answer == LOG_REGION_DECLINED) {
      EXPECT_EQ(disk->mem, before) << "a declined record changes nothing";
      EXPECT_EQ(text_of(127), "oldest");
    } else {
      EXPECT_EQ(text_of(0), "incoming");
      EXPECT_EQ(text_of(127), "r1") << "the oldest record made room";
      EXPECT_EQ(h.oldest, 1u);
    }
  }
}

// Each header below has a good magic and CRC but cannot describe a ring on
// this volume: nothing is read through it, and the next append starts over.
TEST_F(LogRing, HeadersWithUntrustedGeometryAreInvalid) {
  const struct {
    const char* name;
    uint32_t pages, oldest, next, count;
    uint8_t byte4;
    bool valid;
  } cases[] = {
      {"a real one", 8, 3, 7, 4, 0, true},
      {"0 pages", 0, 0, 0, 0, 0, false},
      {"3 pages", 3, 0, 0, 0, 0, false},
      {"33 pages", 33, 0, 0, 0, 0, false},
      {"1000 pages", 1000, 0, 0, 0, 0, false},
      {"oldest past the ring", 4, 16, 0, 0, 0, false},
      {"next past the ring", 4, 0, 16, 0, 0, false},
      {"count above capacity", 4, 0, 0, 17, 0, false},
      {"byte 4 set", 4, 0, 1, 1, 1, false},
  };
  for (const auto& c : cases) {
    reboot();
    system_disk();
    LogRingHeader h{};
    log_region_new_header(&h);
    h.pages = c.pages;
    h.oldest = c.oldest;
    h.next = c.next;
    h.count = c.count;
    h.zero_4[0] = c.byte4;
    put_header(h);
    LogRingHeader back{};
    EXPECT_EQ(log_region_read_header(&back), c.valid ? 0 : -1) << c.name;
    int32_t rc = 0;
    text_of(0, &rc);
    if (!c.valid) {
      EXPECT_EQ(rc, LOG_REGION_NOT_HELD) << c.name;
      // Not blank any more where the fence pages go, and not stamped: left alone.
      EXPECT_EQ(append(LOG_INFO, "after"), LOG_REGION_NO_RING) << c.name;
    }
    stamp();
    ASSERT_EQ(append(LOG_INFO, "after"), LOG_REGION_OK) << c.name;
    h = header();
    if (!c.valid) {
      EXPECT_EQ(h.pages, 4u) << c.name << ": a new header";
      EXPECT_EQ(h.count, 1u) << c.name;
      EXPECT_EQ(text_of(0), "after") << c.name;
    } else {
      EXPECT_EQ(h.count, 5u) << c.name;
    }
  }
  // A damaged header CRC or magic is invalid as well.
  for (size_t flip : {size_t{0}, size_t{12}, size_t{30}}) {
    reboot();
    system_disk();
    ASSERT_EQ(append(LOG_INFO, "one"), LOG_REGION_OK);
    disk->at(fence_at(LOG_RING_HEADER_PAGE) + flip)[0] ^= 0x04;
    LogRingHeader back{};
    EXPECT_EQ(log_region_read_header(&back), -1) << flip;
  }
}

TEST_F(LogRing, RecordWithAFlippedByteIsSkippedWithAWarning) {
  system_disk();
  for (const char* t : {"first", "second", "third"}) ASSERT_EQ(append(LOG_INFO, t), LOG_REGION_OK);
  disk->at(fence_at(66) + 1024 + 40)[0] ^= 0x20;  // inside record 1's text
  fake::uart_clear();
  int32_t rc = 0;
  EXPECT_EQ(text_of(1, &rc), "<2>");
  EXPECT_EQ(rc, LOG_REGION_DAMAGED);
  EXPECT_TRUE(logged("Artemis: log record 1 CRC mismatch -- skipped")) << out();
  EXPECT_EQ(text_of(0), "third");
  EXPECT_EQ(text_of(2), "first");

  // A damaged oldest WARN record does not hold a full ring against INFO.
  reboot();
  system_disk();
  ASSERT_EQ(append(LOG_WARN, "oldest"), LOG_REGION_OK);
  for (int i = 1; i < 128; i++) ASSERT_EQ(append(LOG_INFO, "r"), LOG_REGION_OK);
  disk->at(fence_at(66) + 30)[0] ^= 1;
  EXPECT_EQ(append(LOG_INFO, "incoming"), LOG_REGION_OK);
  EXPECT_EQ(text_of(0), "incoming");
}

TEST_F(LogRing, FailingPagesAnswerMinusOneAndLeaveTheHeader) {
  system_disk();
  ASSERT_EQ(append(LOG_INFO, "kept"), LOG_REGION_OK);
  std::vector<uint8_t> before = header_bytes();
  // Record 1 shares fence page 66 with record 0: its writes fail.
  uint32_t page66 = static_cast<uint32_t>(fence_at(66) / 1024);
  disk->bad_writes.insert(page66 + 2);
  EXPECT_EQ(append(LOG_INFO, "lost"), LOG_REGION_FAILED);
  EXPECT_EQ(header_bytes(), before) << "the header stays as it was";
  disk->bad_writes.clear();
  disk->bad_writes.insert(static_cast<uint32_t>(fence_at(LOG_RING_HEADER_PAGE) / 1024));
  EXPECT_EQ(append(LOG_INFO, "lost"), LOG_REGION_FAILED);
  disk->bad_writes.clear();
  EXPECT_EQ(text_of(0), "kept");

  disk->bad_reads.insert(page66 + 1);
  int32_t rc = 0;
  text_of(0, &rc);
  EXPECT_EQ(rc, LOG_REGION_FAILED);
  // A record page that cannot be read is rewritten from zeros.
  ASSERT_EQ(append(LOG_INFO, "over"), LOG_REGION_OK);
  disk->bad_reads.clear();
  EXPECT_EQ(text_of(0), "over");
  EXPECT_EQ(record_bytes(0), std::vector<uint8_t>(1024, 0)) << "record 0's bytes were not readable";
}

// A ring is started only on a disk the system may write there.
TEST_F(LogRing, OnlyAnOwnOrBlankDiskGetsANewRing) {
  {
    SCOPED_TRACE("no system volume");
    EXPECT_EQ(append(LOG_ERROR, "x"), LOG_REGION_NO_RING);
    LogRecord r{};
    EXPECT_EQ(log_region_read_newest(0, &r), LOG_REGION_FAILED);
  }
  // Someone's data in the volume's header page, no superblock: left alone.
  system_disk();
  disk->at(100)[0] = 0x5A;
  std::vector<uint8_t> before = disk->mem;
  EXPECT_EQ(append(LOG_ERROR, "x"), LOG_REGION_NO_RING);
  EXPECT_EQ(disk->mem, before);
  LogRecord r{};
  EXPECT_EQ(log_region_read_newest(0, &r), LOG_REGION_NOT_HELD) << "an attached disk without a ring holds none";

  // The same disk stamped with a valid Artemis superblock is Artemis's own.
  stamp();
  EXPECT_EQ(append(LOG_ERROR, "x"), LOG_REGION_OK);
  EXPECT_EQ(text_of(0), "x");

  // A formatted volume of the system is its own too.
  reboot();
  attach_ram_drive();
  HostDisk& d = mem_disk(DISK_BLOCKS);
  disk = &d;
  formatted(d);
  EXPECT_EQ(append(LOG_INFO, "on a volume"), LOG_REGION_OK);
  EXPECT_EQ(text_of(0), "on a volume");
}

TEST_F(LogRing, LevelsOutsideTheLoggersAreKeptAsError) {
  system_disk();
  ASSERT_EQ(append(200, "odd"), LOG_REGION_OK);
  LogRecord r{};
  ASSERT_EQ(log_region_read_newest(0, &r), LOG_REGION_OK);
  EXPECT_EQ(r.level, LOG_ERROR);
}

}  // namespace
