// Fake devices behind the mmio_* calls for the host tests.
//
// A PL011 at 0x9000000 is always present: it takes every byte written to its
// data register into a capture buffer and hands out scripted input bytes.
// Tests register further devices as address ranges with read/write handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace fake {

using MmioRead = std::function<uint64_t(uint64_t offset, int width)>;
using MmioWrite = std::function<void(uint64_t offset, uint64_t value, int width)>;

// Registers a device at [base, base + size); returns an id for remove_device.
int add_device(uint64_t base, uint64_t size, MmioRead rd, MmioWrite wr);
void remove_device(int id);
void remove_all_devices();

// The built-in PL011 at 0x9000000.
constexpr uint64_t PL011_BASE = 0x9000000;
std::string& uart_output();       // bytes transmitted so far
void uart_clear();                // forget output and pending input
void uart_feed(const std::string& bytes);  // bytes the guest will receive
void uart_set_tx_busy(bool busy); // transmit FIFO full while true
// The PL011's FIFOs on (LCR_H.FEN), so an idle transmitter reports its FIFO
// empty; and the flag-register reads counted since the last uart_clear.
void uart_set_fifo(bool on);
uint64_t uart_flag_reads();

// The counter that arch_counter_now returns.
void set_counter(uint64_t value, uint64_t frequency = 62500000);
void advance_counter(uint64_t ticks);

// Runs at every cpu_relax (the yield hint of wait loops); empty to remove.
void set_relax_hook(std::function<void()> hook);

}  // namespace fake
