// Fake processor state behind the arch_* calls of the interrupt, timer and
// PSCI code: the exception level, the interrupt mask, the timer registers and
// the PSCI calls made.
#pragma once

#include <cstdint>
#include <vector>

namespace fake {

struct Cpu {
  uint32_t el = 1;
  bool irq_enabled = false;
  bool vectors_installed = false;
  std::vector<uint32_t> tval_writes;
  std::vector<uint64_t> tval_write_ticks;  // heartbeat tick count at each TVAL write
  std::vector<uint32_t> ctl_writes;
  std::vector<std::pair<uint32_t, uint64_t>> psci_calls;  // conduit, function id
};

Cpu& cpu();
void cpu_reset();

constexpr int HALT_EXIT_CODE = 78;

}  // namespace fake
