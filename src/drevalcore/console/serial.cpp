// The serial line: which UART the console uses and its byte primitives.
//
// console_serial_init picks the line once at start-up: the UART the device
// tree's /chosen "stdout-path" names, else (with no valid device tree) QEMU
// virt's PL011 at 0x9000000. Both UART kinds are memory-mapped; register n
// lies at base + (n << shift) and is accessed 32 bits wide when the width is
// 4, else 8 bits wide. A transmitter that stays busy for TX_BUSY_POLL_LIMIT
// polls turns the line off for the rest of the run (output and input), so a
// dead UART cannot stall the system on every byte.
//
// Output is the boot's main cost under emulation, where every register access
// traps: a PL011 whose FIFO is on and found empty takes 16 bytes (the depth
// of the smallest PL011 FIFO) before the flags are read again. This file is
// the line's only writer of the data register, so the count stays true.
#include "drevalcore/arch/arch.h"
#include "drevalcore/console/console.h"
#include "drevalcore/fdt/fdt.h"
#include "drevalcore/arch/mmio.h"

namespace {

constexpr uint64_t QEMU_PL011_BASE = 0x9000000;
constexpr uint32_t TX_BUSY_POLL_LIMIT = 4000000;

// Register numbers, before the shift.
enum : uint32_t { UART_DATA = 0, UART16550_LSR = 5, PL011_FR = 6, PL011_LCR_H = 11 };
// PL011 flag register and 16550 line status bits.
enum : uint32_t {
  PL011_FR_RXFE = 0x10,  // receive FIFO empty
  PL011_FR_TXFF = 0x20,  // transmit FIFO full
  PL011_FR_TXFE = 0x80,  // transmit FIFO empty
  PL011_LCR_H_FEN = 0x10,  // FIFOs enabled
  LSR_DATA_READY = 0x01,
  LSR_THR_EMPTY = 0x20,  // transmit holding register empty
};

constinit SerialKind line_kind = SERIAL_NONE;
constinit uint64_t line_base = 0;
constinit uint32_t line_shift = 0;
constinit uint32_t line_width = 1;
constinit uint32_t line_named = 0;
constinit uint32_t pl011_fifo = 0;  // the PL011's FIFOs were on at start-up
constinit uint32_t tx_room = 0;     // bytes the transmitter takes before the next poll
constexpr uint32_t PL011_FIFO_MIN = 16;

void print_hex64(uint64_t v) {
  char buf[19];
  buf[0] = '0';
  buf[1] = 'x';
  for (int i = 0; i < 16; i++) buf[2 + i] = "0123456789abcdef"[(v >> (60 - 4 * i)) & 0xF];
  buf[18] = 0;
  console_print(buf);
}

}  // namespace

void console_serial_init(uint64_t dtb) {
  line_kind = SERIAL_NONE;
  line_named = 0;
  UartInfo uart;
  if (fdt_find_console_uart(dtb, &uart)) {
    line_base = uart.base;
    line_shift = uart.shift;
    line_width = uart.width;
    line_kind = uart.kind == UART_PL011 ? SERIAL_PL011 : SERIAL_16550;
    line_named = 1;
  } else if (fdt_check_header(dtb)) {
    // A valid tree that names no usable UART: the line stays off.
  } else {
    line_base = QEMU_PL011_BASE;
    line_shift = 2;
    line_width = 4;
    line_kind = SERIAL_PL011;
  }
  tx_room = 0;
  pl011_fifo = line_kind == SERIAL_PL011 && (uart_read_reg(PL011_LCR_H) & PL011_LCR_H_FEN) != 0;
}

void console_report_serial() {
  if (line_kind == SERIAL_NONE) {
    console_println("Console: no serial line");
    return;
  }
  console_print("Console: serial line is a ");
  console_print(line_kind == SERIAL_PL011 ? "PL011" : "16550");
  console_print(" at ");
  print_hex64(line_base);
  console_println(line_named ? " (named by the devicetree)" : " (no devicetree: QEMU's)");
}

SerialKind serial_kind() { return line_kind; }
uint64_t serial_base() { return line_base; }

uint32_t uart_read_reg(uint32_t n) {
  uint64_t addr = line_base + (uint64_t(n) << line_shift);
  return line_width == 4 ? mmio_read32(addr) : mmio_read8(addr);
}

void uart_write_reg(uint32_t n, uint32_t v) {
  uint64_t addr = line_base + (uint64_t(n) << line_shift);
  if (line_width == 4)
    mmio_write32(addr, v);
  else
    mmio_write8(addr, static_cast<uint8_t>(v));
}

int32_t serial_tx_ready() {
  switch (line_kind) {
    case SERIAL_PL011: return (uart_read_reg(PL011_FR) & PL011_FR_TXFF) == 0;
    case SERIAL_16550: return (uart_read_reg(UART16550_LSR) & LSR_THR_EMPTY) != 0;
    default: return 0;
  }
}

int32_t serial_rx_ready() {
  switch (line_kind) {
    case SERIAL_PL011: return (uart_read_reg(PL011_FR) & PL011_FR_RXFE) == 0;
    case SERIAL_16550: return (uart_read_reg(UART16550_LSR) & LSR_DATA_READY) != 0;
    default: return 0;
  }
}

int32_t serial_rx_ready_pair() { return serial_rx_ready(); }

int32_t serial_getc_nowait() {
  if (!serial_rx_ready()) return -1;
  return static_cast<int32_t>(uart_read_reg(UART_DATA) & 0xFF);
}

namespace {

// Polls until the transmitter takes a byte; the bytes it takes now (a whole
// FIFO when it is on and empty), 0 when the line went off.
uint32_t wait_tx_room() {
  for (uint32_t busy = 0; busy < TX_BUSY_POLL_LIMIT; busy++) {
    if (line_kind == SERIAL_PL011) {
      uint32_t fr = uart_read_reg(PL011_FR);
      if (!(fr & PL011_FR_TXFF)) return pl011_fifo && (fr & PL011_FR_TXFE) ? PL011_FIFO_MIN : 1;
    } else if (serial_tx_ready()) {
      return 1;
    }
    cpu_relax();
  }
  line_kind = SERIAL_NONE;  // the byte is dropped and the line stays off
  return 0;
}

}  // namespace

void serial_write_byte(uint8_t b) {
  if (line_kind == SERIAL_NONE) return;
  if (tx_room == 0 && (tx_room = wait_tx_room()) == 0) return;
  tx_room--;
  uart_write_reg(UART_DATA, b);
}

void serial_putc(char c) {
  if (c == '\n') serial_write_byte('\r');
  serial_write_byte(static_cast<uint8_t>(c));
}
