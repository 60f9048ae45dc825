/*
 * Each mmio_* call looks up its address in a table of device ranges and passes the matching
 * handler an offset and a width in bytes. The built-in PL011 sits in the same table and works on
 * the scripted UART state here. The counter and the relax hook let tests drive time and wait
 * loops.
 */
#include "fake_mmio.h"

#include <deque>
#include <map>

#include "drevalcore/arch/arch.h"
#include "drevalcore/arch/mmio.h"

namespace fake {
namespace {

struct Device {
  uint64_t base, size;
  MmioRead rd;
  MmioWrite wr;
};

// Built on first call, so devices can be registered during static initialization, as
// pl011_installer does.
std::map<int, Device>& devices() {
  static std::map<int, Device> d;
  return d;
}
// Starts at 1 because id 0 belongs to the PL011; removed ids are not reused.
int next_id = 1;
std::string uart_out;
std::deque<uint8_t> uart_in;
bool uart_busy = false;
bool uart_fifo = false;
uint64_t flag_reads = 0;
uint64_t counter = 0, counter_freq = 62500000;
std::function<void()> relax_hook;

// The end is exclusive, and where ranges overlap the lowest id wins, so the PL011 comes first.
Device* find(uint64_t addr) {
  for (auto& [id, d] : devices())
    if (addr >= d.base && addr < d.base + d.size) return &d;
  return nullptr;
}

// PL011: data register 0 (offset 0), flag register 6 (offset 0x18).
uint64_t pl011_read(uint64_t off, int) {
  if (off == 0) {
    if (uart_in.empty()) return 0;
    uint8_t b = uart_in.front();
    uart_in.pop_front();
    return b;
  }
  if (off == 0x18) {
    flag_reads++;
    // With no input, an idle transmitter and FIFOs on, this gives 0x10 | 0x80 = 0x90; with input
    // waiting and a busy transmitter it gives 0x20.
    return (uart_in.empty() ? 0x10 : 0) | (uart_busy ? 0x20 : 0) | (uart_fifo && !uart_busy ? 0x80 : 0);
  }
  if (off == 0x2C) return uart_fifo ? 0x10 : 0;  // LCR_H: FEN
  return 0;
}
void pl011_write(uint64_t off, uint64_t v, int) {
  // Bytes are captured even while uart_busy is set; busy only changes the flags.
  if (off == 0) uart_out.push_back(static_cast<char>(v & 0xFF));
}

struct Pl011Installer {
  Pl011Installer() { devices()[0] = Device{PL011_BASE, 0x1000, pl011_read, pl011_write}; }
} pl011_installer;

// Unclaimed addresses read as 0. A handler must not remove its own device, as that destroys the
// function being run.
uint64_t dev_read(uint64_t addr, int width) {
  Device* d = find(addr);
  return d ? d->rd(addr - d->base, width) : 0;
}
void dev_write(uint64_t addr, uint64_t v, int width) {
  Device* d = find(addr);
  if (d) d->wr(addr - d->base, v, width);
}

}  // namespace

int add_device(uint64_t base, uint64_t size, MmioRead rd, MmioWrite wr) {
  int id = next_id++;
  devices()[id] = Device{base, size, std::move(rd), std::move(wr)};
  return id;
}
void remove_device(int id) {
  if (id != 0) devices().erase(id);
}
void remove_all_devices() {
  // erase returns the next iterator, which keeps the loop valid; id 0 is skipped so the PL011
  // survives.
  for (auto it = devices().begin(); it != devices().end();)
    it = it->first == 0 ? std::next(it) : devices().erase(it);
}
std::string& uart_output() { return uart_out; }
// The FIFO setting is kept, so a test that turned it on must turn it off itself.
void uart_clear() {
  uart_out.clear();
  uart_in.clear();
  uart_busy = false;
  flag_reads = 0;
}
void uart_feed(const std::string& bytes) {
  for (char c : bytes) uart_in.push_back(static_cast<uint8_t>(c));
}
void uart_set_tx_busy(bool busy) { uart_busy = busy; }
void uart_set_fifo(bool on) { uart_fifo = on; }
uint64_t uart_flag_reads() { return flag_reads; }
void set_counter(uint64_t value, uint64_t frequency) {
  counter = value;
  counter_freq = frequency;
}
void advance_counter(uint64_t ticks) { counter += ticks; }
void set_relax_hook(std::function<void()> hook) { relax_hook = std::move(hook); }

}  // namespace fake

// The handler's 64-bit result is cut to the access width, so 0x1FF reads as 0xFF here.
uint8_t mmio_read8(uint64_t a) { return static_cast<uint8_t>(fake::dev_read(a, 1)); }
void mmio_write8(uint64_t a, uint8_t v) { fake::dev_write(a, v, 1); }
uint16_t mmio_read16(uint64_t a) { return static_cast<uint16_t>(fake::dev_read(a, 2)); }
void mmio_write16(uint64_t a, uint16_t v) { fake::dev_write(a, v, 2); }
uint32_t mmio_read32(uint64_t a) { return static_cast<uint32_t>(fake::dev_read(a, 4)); }
void mmio_write32(uint64_t a, uint32_t v) { fake::dev_write(a, v, 4); }
uint64_t mmio_read64(uint64_t a) { return fake::dev_read(a, 8); }
void mmio_write64(uint64_t a, uint64_t v) { fake::dev_write(a, v, 8); }

void cpu_relax() {
  if (fake::relax_hook) fake::relax_hook();
}
void cpu_wait_for_interrupt() {}
uint64_t arch_counter_now() { return fake::counter; }
uint64_t arch_counter_frequency() { return fake::counter_freq; }
