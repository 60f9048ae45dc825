// Generic timer arithmetic, the QEMU detection and the heartbeat interval clamp.
#include <gtest/gtest.h>

#include <cstring>

#include "drevalcore/console/console.h"
#include "drevalcore/timer/timer.h"
#include "fakes/fake_cpu.h"
#include "fakes/fake_mmio.h"
#include "engine/heartbeat.h"

namespace {

// Clears the fake UART and the fake CPU's state before each test, so output and timer register
// writes checked here come from that test alone. Heartbeat state is not reset, so a test that
// relies on it calls heartbeat_init itself.
class Timer : public ::testing::Test {
 protected:
  void SetUp() override {
    fake::uart_clear();
    fake::cpu_reset();
    console_serial_init(0);
  }
};

TEST_F(Timer, FrequencyZeroFallsBackTo62500000) {
  // The counter starts at 1000, not 0: the exact 1000000000 ns read below shows that time is
  // counted from timer_init, as those 1000 ticks would add 16000 ns.
  fake::set_counter(1000, 0);
  BootInfo bi{};
  timer_init(&bi);
  EXPECT_EQ(timer_frequency(), 62500000u);
  // Nanoseconds per tick in 16.16 fixed point: 1000000000 / 62500000 = 16, and 16 * 65536 =
  // 1048576.
  EXPECT_EQ(timer_ns_multiplier(), 1048576u);
  EXPECT_EQ(timer_calibration_record()->frequency_hz, 62500000u);
  EXPECT_NE(fake::uart_output().find("Timer: AArch64 generic timer initialised.\r\n"), std::string::npos);
  fake::advance_counter(62500000);  // one second
  EXPECT_EQ(timer_monotonic_ns(), 1000000000u);
}

TEST_F(Timer, MultiplierAt24MHzAndLongUptime) {
  fake::set_counter(5, 24000000);
  timer_init(nullptr);
  EXPECT_EQ(timer_ns_multiplier(), 2730666u);
  // 100 hours: the 64-bit product would have wrapped; the clock keeps counting.
  fake::advance_counter(24000000ull * 3600 * 100);
  uint64_t ns = timer_monotonic_ns();
  // The multiplier drops a fraction (2730666.67 becomes 2730666), so the clock runs slow by about
  // 2.4e-7, inside the 1e-6 tolerance.
  EXPECT_NEAR(static_cast<double>(ns), 3.6e14, 3.6e14 * 1e-6);
}

TEST_F(Timer, ReloadRules) {
  struct {
    // The reload is f / tps, as in 24000000 / 100 = 240000; a zero in either gives 10000000.
    uint64_t f, tps, reload;
  } cases[] = {{0, 100, 10000000}, {62500000, 0, 10000000}, {62500000, 100, 625000}, {24000000, 100, 240000}};
  for (auto& c : cases) {
    timer_configure_tick(c.f, c.tps);
    EXPECT_EQ(timer_reload(), c.reload) << c.f << "/" << c.tps;
  }
}

TEST_F(Timer, ArmAndRearmWriteTheLevelsTimer) {
  fake::set_counter(0, 62500000);
  timer_init(nullptr);
  timer_configure_tick(62500000, 100);
  heartbeat_init(62500000, 100);
  timer_arm();
  EXPECT_EQ(fake::cpu().tval_writes.back(), 625000u);
  EXPECT_EQ(fake::cpu().ctl_writes.back(), 1u);
  heartbeat_set_interval_ns(40000000);
  timer_rearm();
  // 40 ms at 62.5 MHz is 0.04 * 62500000 = 2500000 ticks.
  EXPECT_EQ(fake::cpu().tval_writes.back(), 2500000u);
  heartbeat_set_interval_ns(0);  // clamped to 2.5 ms
  EXPECT_EQ(heartbeat_interval_ns(), 2500000u);
  // One second is above the upper bound and comes back as 40 ms.
  heartbeat_set_interval_ns(1000000000);
  EXPECT_EQ(heartbeat_interval_ns(), 40000000u);
  timer_configure_tick(0, 100);  // no tick frequency: the configured reload
  timer_rearm();
  EXPECT_EQ(fake::cpu().tval_writes.back(), 10000000u);
}

TEST_F(Timer, DetectsQemuOnlyFromAValidRsdpWithTheBochsOemId) {
  uint8_t rsdp[36] = {};
  std::memcpy(rsdp, "RSD PTR ", 8);
  // The OEM ID follows the 8-byte signature and the checksum byte.
  std::memcpy(rsdp + 9, "BOCHS ", 6);
  BootInfo bi{};
  EXPECT_EQ(timer_detect_vm(&bi), 0);
  bi.acpi_rsdp = reinterpret_cast<uint64_t>(rsdp);
  EXPECT_EQ(timer_detect_vm(&bi), 1);
  rsdp[0] = 'X';
  EXPECT_EQ(timer_detect_vm(&bi), 0);
  // The signature is restored so that the next result depends on the OEM ID alone.
  rsdp[0] = 'R';
  std::memcpy(rsdp + 9, "ALASKA", 6);
  EXPECT_EQ(timer_detect_vm(&bi), 0);
  EXPECT_EQ(timer_detect_vm(nullptr), 0);
}

TEST(Heartbeat, InitRecord) {
  heartbeat_init(62500000, 100);
  EXPECT_EQ(heartbeat_state()->ticks_per_interval, 625000u);
  EXPECT_EQ(heartbeat_trust(), 65536u);
  EXPECT_EQ(heartbeat_interval_ns(), 10000000u);
  heartbeat_init(0, 100);
  EXPECT_EQ(heartbeat_state()->ticks_per_interval, 10000000u);
  heartbeat_service();  // nothing pending
  EXPECT_EQ(heartbeat_state()->serviced, 0u);
}

}  // namespace
