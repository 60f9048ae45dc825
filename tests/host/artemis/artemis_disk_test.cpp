// The Artemis superblock and the start-up's stamp of the system disk: the
// page's layout on disk, the check's answers for each kind of damage, a
// format that needs entropy and reads its page back, and the stamp's rule
// that only a disk of the system's or one that is blank where the volume and
// its fence pages go is ever written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/entropy_fixture.h"
#include "drevalcore/vm/artemis/artemis_disk.h"
#include "drevalcore/virtio/rng.h"
#include "drevalcore/virtio/virtio.h"
#include "drevalcore/virtio/virtio_rng.h"
#include "drevalcore/vm/artemis/artemis_superblock.h"
#include "fakes/fake_pci.h"

namespace {

using blktest::HostDisk;

// Everything below is computed from this size, so a change here moves the superblock and every
// page number the tests poke.
constexpr uint32_t DISK_BLOCKS = 8192;  // 8 MiB: 2048 pages, 1 BAM page, base page 3
// A page is 4096 bytes, four blocks of 1024, which is why one page write shows up as four in the
// `writes` count.
constexpr uint32_t PAGES = DISK_BLOCKS / 4;
// Fence pages count down from the end of the disk, so fence page 64 is page 2048 - 1 - 64 = 1983,
// at byte 8122368 (block 7932).
constexpr uint64_t SB_OFFSET = uint64_t{PAGES - 65} * 4096;

class ArtemisDisk : public blktest::EntropyBlkTest {
 protected:
  // The disk as the start-up leaves it before the stamp: attached after the RAM drive.
  HostDisk& attached(HostDisk& d) {
    attach_ram_drive();
    EXPECT_EQ(blk_subsys_attach_device(&d.dev), 0);
    // Counts and console output are cleared last, so later checks on `writes` and out() don't
    // include what attaching did.
    d.reset_counts();
    fake::uart_clear();
    return d;
  }
  std::vector<uint8_t> superblock(HostDisk& d) { return d.bytes(SB_OFFSET, 4096); }
  // A whole console line holding exactly text.
  bool printed_line(const std::string& text) const {
    // The added leading newline lets the very first line match too. Carriage returns are dropped,
    // and since text must sit between two newlines, a longer line that merely contains it does not
    // count.
    std::string s = "\n";
    for (char c : out())
      if (c != '\r') s += c;
    return s.find("\n" + text + "\n") != std::string::npos;
  }
};

// Reads eight bytes at `at`, lowest byte first, by shifting in the highest one first. There is no
// bounds check: at + 8 must not exceed the vector's size.
uint64_t le64(const std::vector<uint8_t>& b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = v << 8 | b[at + i];
  return v;
}

TEST_F(ArtemisDisk, FormatWritesThePageAtFencePage64AndReadsItBack) {
  with_entropy();
  HostDisk& d = mem_disk(DISK_BLOCKS);
  ASSERT_EQ(artemis_superblock_format(&d.dev), 0);
  std::vector<uint8_t> sb = superblock(d);
  EXPECT_EQ(std::string(sb.begin(), sb.begin() + 4), "ARTM");
  for (int i = 4; i < 8; i++) EXPECT_EQ(sb[i], 0) << i;
  for (int i = 0; i < 16; i++) EXPECT_EQ(sb[8 + i], i + 1) << "volume id from the entropy source";
  EXPECT_EQ(le64(sb, 24), 0u);
  EXPECT_EQ(le64(sb, 32), 1u);
  EXPECT_EQ(le64(sb, 40), 0u);
  // The CRC covers bytes 0 to 47 and is stored right behind them, which leaves 4096 - 56 = 4040
  // bytes that must be zero.
  EXPECT_EQ(le64(sb, 48), crc64(sb.data(), 48));
  EXPECT_EQ(std::vector<uint8_t>(sb.begin() + 56, sb.end()), std::vector<uint8_t>(4040, 0));
  EXPECT_EQ(d.writes, 4u) << "the page and nothing else";
  EXPECT_EQ(d.flushes, 1u);
  // The 0xEE fill makes the comparison below prove that the check filled the whole page, zero tail
  // included.
  std::vector<uint8_t> copy(4096, 0xEE);
  EXPECT_EQ(artemis_superblock_check(&d.dev, copy.data()), ARTEMIS_SB_VALID);
  EXPECT_EQ(copy, sb);
}

TEST_F(ArtemisDisk, CheckAnswersForEachKindOfDamage) {
  with_entropy();
  // The cases also pin the order of the checks. Byte 4 lies inside the CRC's span, yet the answer
  // is the version's, so magic and version are judged before the CRC. Byte 100 lies outside the
  // span and goes unnoticed.
  const struct {
    const char* name;
    size_t at;      // byte of the page to change (SIZE_MAX: none)
    uint8_t value;  // xor mask
    int32_t answer;
  } cases[] = {
      {"intact", SIZE_MAX, 0, ARTEMIS_SB_VALID},
      {"magic", 3, 0x01, ARTEMIS_SB_BAD_MAGIC},
      {"version", 4, 0x01, ARTEMIS_SB_BAD_VERSION},
      {"volume id", 10, 0x80, ARTEMIS_SB_BAD_CRC},
      {"constant at 32", 32, 0x01, ARTEMIS_SB_BAD_CRC},
      {"stored CRC", 55, 0x01, ARTEMIS_SB_BAD_CRC},
      {"past the CRC", 100, 0x01, ARTEMIS_SB_VALID},
  };
  for (const auto& c : cases) {
    // A new disk for each case keeps one case's damage out of the next.
    HostDisk& d = mem_disk(DISK_BLOCKS);
    ASSERT_EQ(artemis_superblock_format(&d.dev), 0);
    if (c.at != SIZE_MAX) d.at(SB_OFFSET + c.at)[0] ^= c.value;
    EXPECT_EQ(artemis_superblock_check(&d.dev, nullptr), c.answer) << c.name;
  }
  HostDisk& blank = mem_disk(DISK_BLOCKS);
  EXPECT_EQ(artemis_superblock_check(&blank.dev, nullptr), ARTEMIS_SB_BAD_MAGIC) << "a disk never stamped";
  // Block 7932 + 3 is the last of the superblock's four, so a failure anywhere up to the page's
  // end has to be reported, ahead of the bad magic the first block would give.
  blank.bad_reads.insert(static_cast<uint32_t>(SB_OFFSET / 1024 + 3));
  EXPECT_EQ(artemis_superblock_check(&blank.dev, nullptr), ARTEMIS_SB_NO_DEVICE) << "a read failure";
  EXPECT_EQ(artemis_superblock_check(nullptr, nullptr), ARTEMIS_SB_NO_DEVICE);
  // 64 pages have no superblock; 65 pages have it on page 0.
  HostDisk& small = mem_disk(64 * 4 + 3);
  // 259 blocks make 64 whole pages; the three left over don't count as a page.
  EXPECT_EQ(artemis_superblock_check(&small.dev, nullptr), ARTEMIS_SB_NO_DEVICE);
  EXPECT_EQ(artemis_superblock_format(&small.dev), -1);
  EXPECT_EQ(small.writes, 0u);
  // With 65 pages the offset is (65 - 65) * 4096 = 0, the smallest disk that has room.
  HostDisk& least = mem_disk(65 * 4);
  ASSERT_EQ(artemis_superblock_format(&least.dev), 0);
  EXPECT_EQ(std::string(least.mem.begin(), least.mem.begin() + 4), "ARTM");
}

TEST_F(ArtemisDisk, FormatFailsWithoutEntropyOrWhenThePageDoesNotStick) {
  HostDisk& d = mem_disk(DISK_BLOCKS);
  EXPECT_EQ(artemis_superblock_format(&d.dev), -1) << "no entropy source";
  EXPECT_EQ(d.writes, 0u) << "refused before anything is written";

  with_entropy();
  // Each fault is cleared before the next is set, so every -1 below has a single cause.
  d.bad_writes.insert(static_cast<uint32_t>(SB_OFFSET / 1024 + 2));
  EXPECT_EQ(artemis_superblock_format(&d.dev), -1) << "a failing write";
  d.bad_writes.clear();
  d.fail_flush = true;
  EXPECT_EQ(artemis_superblock_format(&d.dev), -1) << "a failing flush";
  d.fail_flush = false;
  // Write and flush work again here, so the failure can come from nothing but reading the page
  // back.
  d.bad_reads.insert(static_cast<uint32_t>(SB_OFFSET / 1024));
  EXPECT_EQ(artemis_superblock_format(&d.dev), -1) << "the read-back fails";
}

// Where a foreign byte sits decides whether the stamp may write.
TEST_F(ArtemisDisk, StampWritesOnlyABlankOrOwnDisk) {
  const std::string stamped = "Artemis: genesis signature stamped";
  const std::string foreign =
      "Artemis: disk holds foreign data -- left untouched (format it with 3072 BLK-CONFIRM-FORMAT)";
  // The fence area is the last 128 pages, 1920 to 2047. Page 1919 is therefore still data and may
  // hold a foreign byte, while page 1920 may not; pages 0 to 2 are guarded the same way at the
  // front.
  const struct {
    const char* name;
    int64_t page;  // page holding one non-zero byte, -1 for none
    std::string line;
  } cases[] = {
      {"blank", -1, stamped},
      {"header page", 0, foreign},
      {"bitmap page", 1, foreign},
      {"relocation page", 2, foreign},
      {"first data page", 3, stamped},
      {"last data page", PAGES - 129, stamped},
      {"first fence page", PAGES - 128, foreign},
      {"last page", PAGES - 1, foreign},
  };
  with_entropy();
  for (const auto& c : cases) {
    reboot();
    HostDisk& d = mem_disk(DISK_BLOCKS);
    // Byte 1500 falls in the page's second block, so a scan that looked at first blocks alone
    // would miss it.
    if (c.page >= 0) d.at(static_cast<uint64_t>(c.page) * 4096 + 1500)[0] = 0x5A;
    attached(d);
    std::vector<uint8_t> before = d.mem;
    // The stamp returns what the check found beforehand, so the answer is a bad magic even when a
    // signature has just been written. The console line tells the outcomes apart.
    EXPECT_EQ(artemis_disk_stamp(&d.dev), ARTEMIS_SB_BAD_MAGIC) << c.name;
    EXPECT_TRUE(printed_line(c.line)) << c.name << "\n" << out();
    if (c.line == stamped) {
      EXPECT_EQ(d.writes, 4u) << c.name;
      EXPECT_EQ(artemis_superblock_check(&d.dev, nullptr), ARTEMIS_SB_VALID) << c.name;
    } else {
      EXPECT_EQ(d.writes, 0u) << c.name;
      EXPECT_EQ(d.mem, before) << c.name;
    }
  }
}

TEST_F(ArtemisDisk, ExplicitFormatMakesAForeignDiskTheSystemsAndTheNextStartStampsIt) {
  with_entropy();
  HostDisk& d = mem_disk(DISK_BLOCKS);
  // Page 1978 is in the fence area but is not the superblock's page 1983, so the check still
  // reports a missing magic.
  d.at(uint64_t{PAGES - 70} * 4096)[0] = 0x77;  // someone's data in the fence area
  attached(d);
  artemis_disk_stamp(&d.dev);
  EXPECT_TRUE(printed_line(
      "Artemis: disk holds foreign data -- left untouched (format it with 3072 BLK-CONFIRM-FORMAT)"))
      << out();
  EXPECT_EQ(d.writes, 0u);
  ASSERT_EQ(blk_format_at(3072), 0) << "BLK-CONFIRM-FORMAT";
  reboot();
  attached(d);
  fake::uart_clear();
  // Formatting the volume writes no superblock, hence the bad magic again; this time the stamp
  // goes ahead because the disk is now the system's.
  EXPECT_EQ(artemis_disk_stamp(&d.dev), ARTEMIS_SB_BAD_MAGIC);
  EXPECT_TRUE(printed_line("Artemis: genesis signature stamped")) << out();
  EXPECT_EQ(artemis_superblock_check(&d.dev, nullptr), ARTEMIS_SB_VALID);
}

TEST_F(ArtemisDisk, StampLeavesPresentOrDamagedSuperblocksAndUnreadableDisksAlone) {
  with_entropy();
  const struct {
    const char* name;
    // Byte 20 belongs to the volume id, so flipping it breaks the CRC and leaves magic and version
    // intact.
    size_t flip;  // byte of the superblock to change, SIZE_MAX for none
    int32_t answer;
  } cases[] = {{"valid", SIZE_MAX, ARTEMIS_SB_VALID},
               {"bad version", 4, ARTEMIS_SB_BAD_VERSION},
               {"bad CRC", 20, ARTEMIS_SB_BAD_CRC}};
  for (const auto& c : cases) {
    reboot();
    HostDisk& d = mem_disk(DISK_BLOCKS);
    // The superblock is written before attached() resets the counts and clears the console, so the
    // silence checked below is the stamp's own.
    ASSERT_EQ(artemis_superblock_format(&d.dev), 0);
    if (c.flip != SIZE_MAX) d.at(SB_OFFSET + c.flip)[0] ^= 1;
    attached(d);
    std::vector<uint8_t> before = d.mem;
    EXPECT_EQ(artemis_disk_stamp(&d.dev), c.answer) << c.name;
    EXPECT_EQ(out(), "") << c.name;
    EXPECT_EQ(d.mem, before) << c.name;
  }

  reboot();
  HostDisk& d = mem_disk(DISK_BLOCKS);
  // Block 5 is in page 5 / 4 = 1. The superblock's page stays readable, so the answer is a bad
  // magic, not a missing device.
  d.bad_reads.insert(5);  // in the bitmap page
  attached(d);
  EXPECT_EQ(artemis_disk_stamp(&d.dev), ARTEMIS_SB_BAD_MAGIC);
  EXPECT_TRUE(printed_line("Artemis: disk could not be read where the volume goes -- left untouched")) << out();
  EXPECT_EQ(d.writes, 0u);
}

// The fixture's entropy source is not set up here. The disk passes as blank, but the format
// refuses before its first write, and the stamp reports that on the console while still returning
// the check's answer.
TEST_F(ArtemisDisk, BlankDiskWithoutEntropyIsNotStamped) {
  HostDisk& d = attached(mem_disk(DISK_BLOCKS));
  EXPECT_EQ(artemis_disk_stamp(&d.dev), ARTEMIS_SB_BAD_MAGIC);
  EXPECT_TRUE(printed_line("Artemis: genesis signature stamp FAILED")) << out();
  EXPECT_EQ(d.writes, 0u);
}

}  // namespace
