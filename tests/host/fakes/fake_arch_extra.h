// Host stand-ins for the target's halt and kernel-code markers.
//
// arch_idle_forever copies the fake UART's output to stderr and ends the
// process with IDLE_EXIT_CODE, so a death test can check what was printed
// before the halt:
//   EXPECT_EXIT(hal_panic("x"), testing::ExitedWithCode(fake::IDLE_EXIT_CODE), "PANIC: x");
// kernel_text_start/end answer this test program's own code until a test sets
// other bounds.
#pragma once

#include <cstdint>

namespace fake {

constexpr int IDLE_EXIT_CODE = 77;

void set_kernel_text(uint64_t start, uint64_t end);
void reset_kernel_text();

}  // namespace fake
