// AArch64 generic timer: the kernel's only clock and its tick.
//
// timer_init learns the counter frequency and fixes the origin of the
// monotonic nanosecond clock; timer_configure_tick sets the per-tick reload;
// timer_arm starts the tick and every timer interrupt re-arms it with the
// heartbeat's current interval. At EL2 the EL2 physical timer is used, at EL1
// the EL1 physical timer.
#pragma once

#include "drevalcore/boot/boot_info.h"

constexpr uint64_t TIMER_DEFAULT_FREQUENCY = 62500000;
constexpr uint64_t TIMER_DEFAULT_RELOAD = 10000000;

struct TimerCalibration {
  uint64_t frequency_hz;
  uint8_t vm_mode;  // 1 under the QEMU emulator, 0 on real hardware
};

int32_t timer_init(const BootInfo* bi);
uint64_t timer_frequency();
uint64_t timer_read_counter();
// Nanoseconds since timer_init; 0 before it.
uint64_t timer_monotonic_ns();
int32_t timer_configure_tick(uint64_t frequency, uint64_t ticks_per_second);
void timer_arm();
void timer_rearm();
const TimerCalibration* timer_calibration_record();
int32_t timer_detect_vm(const BootInfo* bi);
void timer_stop();
uint64_t timer_reload();
// The 16.16 nanosecond multiplier (for the tests).
uint64_t timer_ns_multiplier();
