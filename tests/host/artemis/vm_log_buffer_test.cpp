// Log staging and its way into the ring: the staged record's bytes, the
// 900-byte buffer (twelve 63-character lines fit, the thirteenth sends them),
// the send at once after an ERROR, records dropped while Artemis is not live
// and the notice that announces them, LOG-FLUSH's guarded send, the logger
// staging the lines of the interpreting VM, and Artemis unpacking a type-10
// message into the disk ring under the sender's name.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drevalcore/vm/artemis/artemis_log.h"
#include "drevalcore/vm/artemis/log_region.h"
#include "drevalcore/vm/artemis/vm_log_buffer.h"
#include "fixtures/birth_fixture.h"
#include "fixtures/blk_fixture.h"
#include "fixtures/vm_word_rows.h"

namespace {

using birthtest::TestImage;

struct Staged {
  uint8_t level;
  uint64_t time;
  std::string text;
};

// The records of a packed buffer, walked as Artemis walks them.
std::vector<Staged> unpack(const uint8_t* p, uint64_t n) {
  std::vector<Staged> out;
  uint64_t at = 0;
  while (n - at >= VM_LOG_RECORD_HEADER) {
    Staged s;
    s.level = p[at];
    s.time = 0;
    for (int i = 7; i >= 0; i--) s.time = s.time << 8 | p[at + 1 + i];
    uint64_t len = p[at + 9] | uint64_t{p[at + 10]} << 8;
    if (len > n - at - VM_LOG_RECORD_HEADER) break;
    s.text.assign(reinterpret_cast<const char*>(p + at + VM_LOG_RECORD_HEADER), len);
    out.push_back(s);
    at += VM_LOG_RECORD_HEADER + len;
  }
  return out;
}

class Staging : public birthtest::BirthTest {
 protected:
  TestImage image{{{"artemis:init.4th", "Block 3000\n"}}};
  VmId artemis_id = vm_id_none();
  VM* artemis = nullptr;

  void SetUp() override {
    BirthTest::SetUp();
    hera->log_staging = VmLogStaging{};
  }
  void TearDown() override {
    drain();
    hera->log_staging = VmLogStaging{};
    BirthTest::TearDown();
  }
  // Artemis born from a one-capsule image and named as BIRTH names it.
  void birth_artemis() {
    ASSERT_EQ(image.birth("artemis:init.4th", &artemis_id, &artemis), BIRTH_OK);
    capsule_vm_set_name(artemis_id, "Artemis");
  }
  // The type-10 messages queued for Artemis, taken off its queue.
  std::vector<std::vector<Staged>> drain() {
    std::vector<std::vector<Staged>> out;
    if (vm_id_is_none(artemis_id)) return out;
    while (KhMessage* m = kh_queue_peek(artemis_id)) {
      EXPECT_EQ(m->type, KH_MSG_LOG_RECORDS);
      EXPECT_TRUE(vm_id_equal(m->sender, vm_id_mama()));
      out.push_back(unpack(m->payload, m->length));
      kh_queue_pop(artemis_id);
      kh_release(m);
    }
    return out;
  }
  void stage(uint8_t level, const std::string& text, uint64_t time = 5) {
    vm_log_buffer_append(hera, level, time, text.data(), text.size());
  }
};

TEST(StagedRecord, PackAndCountFollowTheElevenByteHeader) {
  uint8_t buf[1024] = {};
  EXPECT_EQ(vm_log_record_pack(buf, LOG_WARN, 0x0102030405060708ull, "hello", 5), 16u);
  const uint8_t want[16] = {1, 8, 7, 6, 5, 4, 3, 2, 1, 5, 0, 'h', 'e', 'l', 'l', 'o'};
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 16), std::vector<uint8_t>(want, want + 16));
  std::string big(1000, 'b');
  EXPECT_EQ(vm_log_record_pack(buf, LOG_INFO, 1, big.data(), big.size()), 11u + 889u) << "text cut to 889";
  EXPECT_EQ(buf[9] | buf[10] << 8, 889);

  const struct {
    std::vector<uint64_t> lengths;  // records packed back to back
    uint64_t extra;                 // bytes counted past them
    uint32_t count;
  } cases[] = {
      {{}, 0, 0},         {{0}, 0, 1},     {{5, 0, 63}, 0, 3},
      {{5, 7}, 10, 2},    // ten bytes left: no header fits
      {{5, 7}, 11, 3},    // eleven zero bytes read as one more empty record
      {{63}, 0, 1},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b(2048, 0);
    uint64_t at = 0;
    for (uint64_t n : c.lengths) at += vm_log_record_pack(b.data() + at, 2, 0, std::string(n, 'x').data(), n);
    EXPECT_EQ(vm_log_record_count(b.data(), at + c.extra), c.count) << c.lengths.size() << "+" << c.extra;
  }
  EXPECT_EQ(vm_log_record_count(nullptr, 50), 0u);
}

TEST_F(Staging, TwelveLinesOf63FitAndTheThirteenthSendsThemFirst) {
  birth_artemis();
  std::string line(63, 'L');
  for (int i = 0; i < 12; i++) stage(LOG_INFO, line, 100 + i);
  EXPECT_EQ(hera->log_staging.used, 12u * 74u);
  EXPECT_TRUE(drain().empty()) << "888 bytes wait in the buffer";
  stage(LOG_INFO, "thirteenth", 200);
  std::vector<std::vector<Staged>> sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 12u);
  EXPECT_EQ(sent[0][0].time, 100u);
  EXPECT_EQ(sent[0][11].text, line);
  EXPECT_EQ(hera->log_staging.used, 11u + 10u) << "the thirteenth is staged after the send";
}

// Lines logged while Artemis writes its ring (the disk driver's own) are not
// staged, so writing records never makes more records to write.
TEST_F(Staging, LinesLoggedWhileTheRingIsWrittenAreNotStaged) {
  birth_artemis();
  vm_log_buffer_ring_write(true);
  stage(LOG_DEBUG, "xhci: CSW status = PASS");
  stage(LOG_ERROR, "a failing write");
  vm_log_buffer_ring_write(false);
  EXPECT_EQ(hera->log_staging.used, 0u);
  EXPECT_TRUE(drain().empty());
  stage(LOG_INFO, "after");
  EXPECT_EQ(hera->log_staging.used, 11u + 5u);
}

TEST_F(Staging, AnErrorLineIsSentAtOnceWithWhatCameBefore) {
  birth_artemis();
  stage(LOG_INFO, "one");
  stage(LOG_WARN, "two");
  EXPECT_TRUE(drain().empty());
  stage(LOG_ERROR, "boom");
  std::vector<std::vector<Staged>> sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 3u);
  EXPECT_EQ(sent[0][0].text, "one");
  EXPECT_EQ(sent[0][2].level, LOG_ERROR);
  EXPECT_EQ(sent[0][2].text, "boom");
  EXPECT_EQ(hera->log_staging.used, 0u);
  EXPECT_EQ(hera->log_staging.unsent, 0u);
}

TEST_F(Staging, RecordsDroppedWhileArtemisIsAwayAreAnnouncedLater) {
  // No VM named Artemis yet: three records and an ERROR are dropped.
  for (const char* t : {"a", "b", "c"}) stage(LOG_INFO, t);
  stage(LOG_ERROR, "lost");
  EXPECT_EQ(hera->log_staging.unsent, 4u);
  EXPECT_EQ(hera->log_staging.used, 0u);

  // An Artemis that is being born takes nothing either.
  birth_artemis();
  capsule_vm_set_state(artemis_id, VM_STATE_BEING_BORN);
  stage(LOG_ERROR, "also lost");
  EXPECT_EQ(hera->log_staging.unsent, 5u);
  EXPECT_TRUE(drain().empty());

  // Switched out counts as there.
  capsule_vm_set_state(artemis_id, VM_STATE_SWITCHED_OUT);
  stage(LOG_ERROR, "arrives");
  std::vector<std::vector<Staged>> sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 2u);
  EXPECT_EQ(sent[0][0].level, LOG_WARN);
  EXPECT_EQ(sent[0][0].time, 0u);
  EXPECT_EQ(sent[0][0].text, "5 log records not sent: Artemis not ready");
  EXPECT_EQ(sent[0][1].text, "arrives");
  EXPECT_EQ(hera->log_staging.unsent, 0u);
  capsule_vm_set_state(artemis_id, VM_STATE_LIVE);
}

TEST_F(Staging, FlushSendsOnDemandAndSaysWhenArtemisIsAway) {
  EXPECT_EQ(vm_log_buffer_flush(nullptr), -1);
  EXPECT_EQ(vm_log_buffer_flush(hera), 0) << "nothing staged";
  stage(LOG_INFO, "kept for later");
  EXPECT_EQ(vm_log_buffer_flush(hera), -1) << "no Artemis";
  EXPECT_EQ(hera->log_staging.unsent, 1u);
  birth_artemis();
  stage(LOG_INFO, "x");
  stage(LOG_INFO, "y");
  EXPECT_EQ(vm_log_buffer_flush(hera), 2);
  std::vector<std::vector<Staged>> sent = drain();
  ASSERT_EQ(sent.size(), 1u);
  ASSERT_EQ(sent[0].size(), 3u);
  EXPECT_EQ(sent[0][0].text, "1 log records not sent: Artemis not ready");

  // The same at the console: LOG-FLUSH's line when the send fails.
  capsule_vm_set_state(artemis_id, VM_STATE_STOPPED);
  stage(LOG_INFO, "z");
  fake::uart_clear();
  vm_interpret(hera, "LOG-FLUSH");
  EXPECT_NE(output().find("LOG-FLUSH: Artemis not ready -- records counted, sent with the next flush"),
            std::string::npos)
      << output();
  capsule_vm_set_state(artemis_id, VM_STATE_LIVE);
}

TEST_F(Staging, TheLoggerStagesOnlyTheLinesOfTheInterpretingVm) {
  klog_set_level(LOG_WARN);
  log_message(LOG_WARN, "not while nothing is interpreted");
  EXPECT_EQ(hera->log_staging.used, 0u);
  vm_interpret(hera, "LOG-WARN\" staged line\" LOG-INFO\" below the threshold\"");
  ASSERT_EQ(hera->log_staging.used, 11u + 11u);
  std::vector<Staged> s = unpack(hera->log_staging.bytes, hera->log_staging.used);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].level, LOG_WARN);
  EXPECT_EQ(s[0].text, "staged line");
}

// Artemis unpacking a message into the ring of a disk attached as the system
// volume.
class Unpack : public Staging {
 protected:
  std::vector<uint8_t> area = std::vector<uint8_t>(BLK_RAM_AREA_MIN, 0);
  blktest::HostDisk disk;

  void SetUp() override {
    Staging::SetUp();
    ASSERT_EQ(blk_subsys_init(area.data(), area.size()), 0);
    ASSERT_TRUE(disk.open_mem(8192));
    ASSERT_EQ(blk_subsys_attach_device(&disk.dev), 0);
    birth_artemis();
  }
  void TearDown() override {
    blk_subsys_shutdown();
    Staging::TearDown();
  }
  std::vector<uint8_t> message(const std::vector<Staged>& records) {
    std::vector<uint8_t> m(2048);
    uint64_t at = 0;
    for (const Staged& s : records)
      at += vm_log_record_pack(m.data() + at, s.level, s.time, s.text.data(), s.text.size());
    m.resize(at);
    return m;
  }
  std::string newest(uint32_t n) {
    LogRecord r{};
    if (log_region_read_newest(n, &r) != LOG_REGION_OK) return "<none>";
    return std::string(r.tag, strnlen(r.tag, 16)) + " " + std::to_string(r.level) + " " +
           std::string(r.text, r.length);
  }
};

TEST_F(Unpack, DeliveredRecordsReachTheRingUnderTheSendersName) {
  stage(LOG_INFO, "first");
  stage(LOG_ERROR, "second");  // sent at once
  fake::uart_clear();
  ASSERT_EQ(kh_deliver(artemis), 1);
  EXPECT_EQ(newest(0), "Hera 0 second");
  EXPECT_EQ(newest(1), "Hera 2 first");
  EXPECT_EQ(output(), "") << "nothing to say when every record is kept";

  // Only Artemis unpacks; a sender without a record is "?".
  std::vector<uint8_t> m = message({{LOG_WARN, 9, "from nowhere"}});
  EXPECT_EQ(artemis_log_unpack(hera, vm_id_mama(), m.data(), static_cast<uint32_t>(m.size())), -1);
  EXPECT_EQ(newest(0), "Hera 0 second");
  EXPECT_EQ(artemis_log_unpack(artemis, VmId{0x77, 0x77}, m.data(), static_cast<uint32_t>(m.size())), 1);
  EXPECT_EQ(newest(0), "? 1 from nowhere");
}

TEST_F(Unpack, TheWalkStopsAtATruncatedRecordAndCountsOnlyRecordsKept) {
  std::vector<uint8_t> m = message({{LOG_INFO, 1, "whole"}, {LOG_INFO, 2, "cut short"}});
  m.resize(m.size() - 3);
  EXPECT_EQ(artemis_log_unpack(artemis, vm_id_mama(), m.data(), static_cast<uint32_t>(m.size())), 1);
  EXPECT_EQ(newest(0), "Hera 2 whole");

  // A full ring whose oldest record is WARN declines INFO records: not counted.
  for (int i = 0; i < 128; i++) ASSERT_EQ(log_region_append(LOG_WARN, 0, "t", 1, "w", 1), LOG_REGION_OK);
  std::vector<uint8_t> infos = message({{LOG_INFO, 1, "a"}, {LOG_INFO, 2, "b"}, {LOG_ERROR, 3, "c"}});
  EXPECT_EQ(artemis_log_unpack(artemis, vm_id_mama(), infos.data(), static_cast<uint32_t>(infos.size())), 1);
  EXPECT_EQ(newest(0), "Hera 0 c");
}

TEST_F(Unpack, AFailedRingWriteIsReportedOncePerMessage) {
  disk.fail_writes = true;
  std::vector<uint8_t> m = message({{LOG_INFO, 1, "a"}, {LOG_INFO, 2, "b"}});
  fake::uart_clear();
  EXPECT_EQ(artemis_log_unpack(artemis, vm_id_mama(), m.data(), static_cast<uint32_t>(m.size())), 0);
  EXPECT_EQ(vmtest::occurrences(output(), "Artemis: log ring write failed -- records not kept"), 1) << output();

  // Without a system volume there is no ring to keep them: nothing is said.
  disk.fail_writes = false;
  ASSERT_EQ(blk_subsys_detach_device(&disk.dev), 0);
  fake::uart_clear();
  EXPECT_EQ(artemis_log_unpack(artemis, vm_id_mama(), m.data(), static_cast<uint32_t>(m.size())), 0);
  EXPECT_EQ(output(), "");
}

}  // namespace
