// GICv2 register arithmetic on a fake register file, and the interrupt
// dispatcher: spurious interrupts, the timer re-armed before the tick, unknown ids.
#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "drevalcore/console/console.h"
#include "drevalcore/irq/exceptions.h"
#include "drevalcore/irq/gic.h"
#include "drevalcore/timer/timer.h"
#include "fakes/fake_cpu.h"
#include "fakes/fake_mmio.h"
#include "engine/heartbeat.h"

namespace {

// Stands in for the GICv2 register blocks and checks what the driver code does to them. Registers
// are maps keyed by offset, except that reads of the acknowledge register take ids from a queue;
// writes to the end register are also logged. The Gic fixture resets the fakes around one such
// register file, and Dispatch adds a configured controller, heartbeat and timer. A dispatch test
// queues ids, calls irq_dispatch and then looks at the end log, the timer writes or the tick
// count.
struct FakeGic {
  std::map<uint64_t, uint32_t> dist, cpu;
  std::deque<uint32_t> iar;
  std::vector<uint32_t> eoi;
  // Offsets in write order, kept because the map alone cannot tell a write of the same value from
  // no write.
  std::vector<uint64_t> dist_writes;
  int ids[2];
  FakeGic() {
    // The callbacks capture this, so the object must stay at one address until the destructor has
    // unregistered them.
    ids[0] = fake::add_device(
        GICD_DEFAULT_BASE, 0x10000, [this](uint64_t off, int) -> uint64_t { return dist[off]; },
        [this](uint64_t off, uint64_t v, int) {
          dist[off] = static_cast<uint32_t>(v);
          dist_writes.push_back(off);
        });
    ids[1] = fake::add_device(
        GICC_DEFAULT_BASE, 0x10000,
        [this](uint64_t off, int) -> uint64_t {
          if (off != GICC_IAR) return cpu[off];
          // Nothing queued reads as the spurious id, which is what a GICv2 answers when no
          // interrupt is pending.
          if (iar.empty()) return GIC_SPURIOUS;
          uint32_t v = iar.front();
          iar.pop_front();
          return v;
        },
        [this](uint64_t off, uint64_t v, int) {
          if (off == GICC_EOIR) eoi.push_back(static_cast<uint32_t>(v));
          cpu[off] = static_cast<uint32_t>(v);
        });
  }
  ~FakeGic() {
    fake::remove_device(ids[0]);
    fake::remove_device(ids[1]);
  }
};

class Gic : public ::testing::Test {
 protected:
  FakeGic gic;
  BootInfo bi{};
  void SetUp() override {
    fake::uart_clear();
    fake::cpu_reset();
    console_serial_init(0);
  }
};

TEST_F(Gic, InitAtEl1EnablesTimerPpi30) {
  gic.dist[GICD_IPRIORITYR + 28] = 0x11223344;
  ASSERT_EQ(gic_init(&bi), 0);
  EXPECT_EQ(gic_timer_ppi(), 30u);
  EXPECT_EQ(gic.dist[GICD_IPRIORITYR + 28], 0x11803344u);  // byte 2 of the word at 0x41C
  EXPECT_EQ(gic.dist[GICD_ISENABLER], 1u << 30);
  EXPECT_EQ(gic.dist[GICD_CTLR], 1u);
  EXPECT_EQ(gic.cpu[GICC_PMR], 0xFFu);
  EXPECT_EQ(gic.cpu[GICC_CTLR], 1u);
  // A read through the fake would insert an entry as well, so a count of 0 shows the word was not
  // even read.
  EXPECT_EQ(gic.dist.count(GICD_ITARGETSR + 28), 0u);  // target and config of the PPI untouched
  const std::string& out = fake::uart_output();
  EXPECT_NE(out.find("PSCI: no DTB -- using HVC (QEMU virt-machine default)\r\n"), std::string::npos);
  EXPECT_NE(out.find("GICv2: no DTB GIC node -- using QEMU virt-machine defaults\r\n"), std::string::npos);
  EXPECT_NE(out.find("GICv2: distributor+CPU interface enabled, PPI 30\r\n"), std::string::npos);
}

TEST_F(Gic, InitAtEl2UsesPpi26) {
  fake::cpu().el = 2;
  ASSERT_EQ(gic_init(&bi), 0);
  EXPECT_EQ(gic_timer_ppi(), 26u);
  EXPECT_EQ(gic.dist[GICD_ISENABLER], 1u << 26);
  EXPECT_EQ(gic.dist[GICD_IPRIORITYR + 24] >> 16 & 0xFF, 0x80u);
  EXPECT_NE(fake::uart_output().find("enabled, PPI 26\r\n"), std::string::npos);
}

// Interrupt 33 owns byte 1 of the priority and target words at offset 32, bit 1 of the second
// enable word, and bits 2-3 of the ICFGR word at offset 8.
TEST_F(Gic, EnableSpi33TouchesTheRightBytesAndBits) {
  gic.dist[GICD_ICFGR + 8] = 0x0000000Fu;  // interrupts 32 and 33 edge-triggered
  gic.dist[GICD_ITARGETSR + 32] = 0xAABBCCDDu;
  gic_enable_spi(33);
  EXPECT_EQ(gic.dist[0x420] >> 8 & 0xFF, 0x80u);
  EXPECT_EQ(gic.dist[0x104], 1u << 1);
  EXPECT_EQ(gic.dist[0x820], 0xAABB01DDu);
  EXPECT_EQ(gic.dist[0xC08], 0x00000003u);  // 33's field cleared, 32's kept
}

TEST_F(Gic, EnableSpiLeavesLevelSensitiveConfigurationUnwritten) {
  gic.dist[0xC08] = 0x00000001u;  // 33's upper bit clear: level-sensitive
  gic_enable_spi(33);
  for (uint64_t off : gic.dist_writes) EXPECT_NE(off, 0xC08u);
}

class Dispatch : public Gic {
 protected:
  void SetUp() override {
    Gic::SetUp();
    gic_init(&bi);
    heartbeat_init(62500000, 100);
    timer_configure_tick(62500000, 100);
    // Drops any timer writes made during setup, so that a test counts those of irq_dispatch.
    fake::cpu().tval_writes.clear();
    fake::cpu().tval_write_ticks.clear();
  }
};

TEST_F(Dispatch, TimerInterruptRearmsBeforeTheTick) {
  gic.iar.push_back(30);
  irq_dispatch();
  ASSERT_EQ(fake::cpu().tval_writes.size(), 1u);
  EXPECT_EQ(fake::cpu().tval_writes[0], 625000u);       // 10 ms at 62.5 MHz
  EXPECT_EQ(fake::cpu().tval_write_ticks[0], 0u);       // written before the tick counted
  EXPECT_EQ(heartbeat_ticks(), 1u);
  EXPECT_EQ(gic.eoi, std::vector<uint32_t>{30});
}

TEST_F(Dispatch, SpuriousIsNeitherDispatchedNorEnded) {
  gic.iar.push_back(GIC_SPURIOUS);
  irq_dispatch();
  EXPECT_TRUE(gic.eoi.empty());
  EXPECT_TRUE(fake::cpu().tval_writes.empty());
  EXPECT_EQ(heartbeat_ticks(), 0u);
}

TEST_F(Dispatch, UnknownInterruptIsEndedAndIgnored) {
  gic.iar.push_back(77);
  irq_dispatch();
  // Without the end write the interrupt would stay active and hold back others of equal or lower
  // priority.
  EXPECT_EQ(gic.eoi, std::vector<uint32_t>{77});
  EXPECT_TRUE(fake::cpu().tval_writes.empty());
  EXPECT_EQ(heartbeat_ticks(), 0u);
}

TEST_F(Dispatch, ThreeTicksWithoutServiceGiveOneService) {
  for (int i = 0; i < 3; i++) {
    gic.iar.push_back(30);
    irq_dispatch();
  }
  EXPECT_EQ(heartbeat_ticks(), 3u);
  // The first call covers the three pending ticks at once; the second finds none and must not
  // raise the count.
  heartbeat_service();
  heartbeat_service();
  EXPECT_EQ(heartbeat_state()->serviced, 1u);
  EXPECT_EQ(heartbeat_state()->trust, 65536u);
}

}  // namespace
