// Test helpers for the Stadium: a kernel heap whose free bytes are set to a
// chosen budget before the pool is sized, and small accessors. The Stadium is
// one static pool made once, so every test runs its body in a fresh process
// (fresh::run).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "drevalcore/console.h"
#include "drevalcore/kheap.h"
#include "drevalcore/q48.h"
#include "fakes/fake_mmio.h"
#include "fresh_process.h"
#include "memmap_builder.h"
#include "stadium.h"

namespace stadiumtest {

constexpr uint64_t MiB = 1ull << 20;
constexpr VmId HERA{0, 0};

// A heap of 192 MiB whose free bytes are then brought down to budget by one
// filler block.
inline bool heap_with_free(uint64_t budget) {
  if (!memtest::kernel_heap_over_low_ram(256 * MiB, 192 * MiB)) return false;
  console_serial_init(0);
  uint64_t free = kheap_stats().free;
  if (free > budget && !kmalloc(free - budget)) return false;
  return kheap_stats().free == budget;
}

// A ready Stadium over a budget of free bytes, with its session table and word
// rows, patron zero seated for Hera when seat is set.
inline bool stadium_over(uint64_t budget, bool seat = true) {
  if (!heap_with_free(budget) || stadium_init(HERA) != 0) return false;
  if (session_table_init() != 0) return false;
  stadium_words_init();
  return !seat || stadium_seat_hera() == 0;
}

inline const StadiumQuota& quota(VmId id) { return *stadium_quota_at(static_cast<uint64_t>(stadium_slot_of(id))); }

inline StadiumCell patron(uint64_t payload, uint64_t heat, uint8_t behaviour = STADIUM_COOL) {
  return stadium_record(payload, heat, behaviour);
}

// Admission as the feeders do it: the heat comes out of the reservoir first
// and goes back when the admission is refused.
inline int64_t admit_drawn(VmId id, uint64_t payload, uint64_t heat, uint8_t behaviour = STADIUM_COOL) {
  uint64_t got = stadium_reservoir_withdraw(id, heat);
  StadiumCell rec = patron(payload, got, behaviour);
  int64_t cell = stadium_admit(id, &rec);
  if (cell < 0) stadium_reservoir_deposit(id, got);
  return cell;
}

// The console output so far, without the serial line's carriage returns.
inline std::string output() {
  std::string out;
  for (char ch : fake::uart_output())
    if (ch != '\r') out += ch;
  return out;
}
inline bool output_has(const std::string& text) { return output().find(text) != std::string::npos; }

}  // namespace stadiumtest
