// screen-render: draws text through the system's own framebuffer and vt100
// terminal into a host framebuffer and writes the picture as a binary PPM, so
// that a boot test can compare QEMU's screen with what the code should draw
// (a test tool).
//
//   screen-render [--ttf] [--width W] [--height H] OUT.ppm < text
//
// The frame buffer is W x H (default 800 x 600) 32-bit BGRx pixels, the
// layout of QEMU's ramfb (GOP pixel format 1, so no red/blue swap). The
// terminal starts in boot mode (font_8x16); --ttf switches it to TrueType
// with the built-in font capsule before any text. Standard input is fed to
// the terminal byte for byte, escape sequences included, with CR before each
// LF as the console sends it. Exit status 1 when the kernel heap or the
// TrueType switch fails (the log lines go to standard error).
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drevalcore/boot/boot_info.h"
#include "drevalcore/console/console.h"
#include "drevalcore/display/fb.h"
#include "drevalcore/mm/kheap.h"
#include "drevalcore/mm/pmm.h"
#include "drevalcore/boot/uefi.h"
#include "drevalcore/display/vt100.h"
#include "fakes/fake_arch_extra.h"
#include "fakes/fake_mmio.h"
#include "fixtures/memmap_builder.h"

namespace {

constexpr uint64_t RAM_SIZE = 64ull << 20;
constexpr uint64_t HEAP_SIZE = 32ull << 20;
constexpr uint32_t MAX_SIDE = 8192;

bool kernel_heap() { return memtest::kernel_heap_over_low_ram(RAM_SIZE, HEAP_SIZE); }

bool parse_side(const char* s, uint32_t* out) {
  char* end = nullptr;
  unsigned long v = std::strtoul(s, &end, 10);
  if (end == s || *end != 0 || v == 0 || v > MAX_SIDE) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Pixels are stored as 0x00RRGGBB words (swap 0): bytes B, G, R, X.
bool write_ppm(const char* path, const std::vector<uint32_t>& px, uint32_t w, uint32_t h) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::fprintf(f, "P6\n%u %u\n255\n", w, h);
  std::vector<uint8_t> rgb(static_cast<size_t>(w) * h * 3);
  for (size_t i = 0; i < px.size(); i++) {
    rgb[i * 3 + 0] = static_cast<uint8_t>(px[i] >> 16);
    rgb[i * 3 + 1] = static_cast<uint8_t>(px[i] >> 8);
    rgb[i * 3 + 2] = static_cast<uint8_t>(px[i]);
  }
  bool ok = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  return std::fclose(f) == 0 && ok;
}

void show_log() {
  std::string& out = fake::uart_output();
  std::fwrite(out.data(), 1, out.size(), stderr);
  fake::uart_clear();
}

int usage(const char* me) {
  std::fprintf(stderr, "usage: %s [--ttf] [--width W] [--height H] OUT.ppm < text\n", me);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool ttf = false;
  uint32_t width = 800, height = 600;
  const char* out = nullptr;
  for (int i = 1; i < argc; i++) {
    if (std::strcmp(argv[i], "--ttf") == 0) {
      ttf = true;
    } else if (std::strcmp(argv[i], "--width") == 0 && i + 1 < argc) {
      if (!parse_side(argv[++i], &width)) return usage(argv[0]);
    } else if (std::strcmp(argv[i], "--height") == 0 && i + 1 < argc) {
      if (!parse_side(argv[++i], &height)) return usage(argv[0]);
    } else if (argv[i][0] != '-' && out == nullptr) {
      out = argv[i];
    } else {
      return usage(argv[0]);
    }
  }
  if (out == nullptr) return usage(argv[0]);
  if (!kernel_heap()) {
    std::fprintf(stderr, "screen-render: cannot set up the kernel heap at 0x%llx\n",
                 static_cast<unsigned long long>(memtest::RAM_BASE));
    return 1;
  }
  console_serial_init(0);  // log lines go to the fake UART

  std::vector<uint32_t> px(static_cast<size_t>(width) * height, 0);
  FramebufferInfo info{reinterpret_cast<uint64_t>(px.data()), px.size() * 4, width, height, width, 1};
  fb_init(&info, 0);
  vt100_boot_init();
  if (ttf) {
    vt100_switch_to_ttf();
    if (vt100_state_for_tests()->mode != 1) {
      show_log();
      std::fprintf(stderr, "screen-render: the terminal did not switch to TrueType\n");
      return 1;
    }
  }
  for (int c; (c = std::getchar()) != EOF;) {
    if (c == '\n') vt100_putc('\r');
    vt100_putc(static_cast<uint8_t>(c));
  }
  show_log();
  if (!write_ppm(out, px, width, height)) {
    std::fprintf(stderr, "screen-render: cannot write %s\n", out);
    return 1;
  }
  return 0;
}
