/*
 * Checks that the fake PL011 captures a written byte and reports its receive FIFO as empty.
 */
#include <gtest/gtest.h>

#include "fakes/fake_mmio.h"
#include "drevalcore/arch/mmio.h"

TEST(FakeMmio, Pl011CapturesTransmittedBytes) {
  fake::uart_clear();
  mmio_write32(fake::PL011_BASE, 'x');
  EXPECT_EQ(fake::uart_output(), "x");
  EXPECT_EQ(mmio_read32(fake::PL011_BASE + 0x18) & 0x10, 0x10u);  // receive FIFO empty
}
