// Generic timer arithmetic. The read path of the clock is one counter read, a
// subtraction, a multiplication and a shift; the division happens once at init.
#include "drevalcore/timer/timer.h"

#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "engine/heartbeat.h"

namespace {
struct TimerState {
  uint64_t frequency;
  uint64_t origin;
  uint64_t offset;
  uint64_t multiplier;  // 16.16 nanoseconds per counter tick
  uint64_t reload;
  uint64_t tick_frequency;
};
constinit TimerState timer = {};
constinit TimerCalibration calibration = {};

bool bytes_equal(const uint8_t* a, const char* b, int n) {
  for (int i = 0; i < n; i++)
    if (a[i] != static_cast<uint8_t>(b[i])) return false;
  return true;
}
}  // namespace

int32_t timer_init(const BootInfo* bi) {
  uint64_t f = arch_counter_frequency();
  if (f == 0) f = TIMER_DEFAULT_FREQUENCY;
  timer.frequency = f;
  timer.origin = timer_read_counter();
  timer.offset = 0;
  timer.multiplier = 65536000000000ull / f;
  calibration.frequency_hz = f;
  calibration.vm_mode = static_cast<uint8_t>(timer_detect_vm(bi));
  console_println("Timer: AArch64 generic timer initialised.");
  return 0;
}

uint64_t timer_frequency() { return timer.frequency ? timer.frequency : TIMER_DEFAULT_FREQUENCY; }

uint64_t timer_read_counter() { return arch_counter_now(); }

uint64_t timer_monotonic_ns() {
  if (timer.multiplier == 0) return 0;
  // A 128-bit product keeps the clock right past 2^44 elapsed counter ticks
  // (about 78 hours at 62.5 MHz); before that it equals the 64-bit form.
  unsigned __int128 p = static_cast<unsigned __int128>(timer_read_counter() - timer.origin) * timer.multiplier;
  return timer.offset + static_cast<uint64_t>(p >> 16);
}

int32_t timer_configure_tick(uint64_t frequency, uint64_t ticks_per_second) {
  timer.reload = (frequency > 0 && ticks_per_second > 0) ? frequency / ticks_per_second : TIMER_DEFAULT_RELOAD;
  timer.tick_frequency = frequency;
  return 0;
}

void timer_arm() {
  arch_timer_write_tval(static_cast<uint32_t>(timer.reload));
  arch_timer_write_ctl(1);
  arch_isb();
}

void timer_rearm() {
  uint64_t ticks = timer.tick_frequency != 0 ? heartbeat_interval_ns() * timer.tick_frequency / 1000000000ull
                                             : timer.reload;
  if (ticks == 0) ticks = 1;
  arch_timer_write_tval(static_cast<uint32_t>(ticks));
}

const TimerCalibration* timer_calibration_record() { return &calibration; }

int32_t timer_detect_vm(const BootInfo* bi) {
  if (!bi || bi->acpi_rsdp == 0) return 0;
  const auto* rsdp = reinterpret_cast<const uint8_t*>(bi->acpi_rsdp);
  return bytes_equal(rsdp, "RSD PTR ", 8) && bytes_equal(rsdp + 9, "BOCHS ", 6) ? 1 : 0;
}

void timer_stop() {
  arch_timer_write_ctl(0);
  arch_isb();
}

uint64_t timer_reload() { return timer.reload; }
uint64_t timer_ns_multiplier() { return timer.multiplier; }
