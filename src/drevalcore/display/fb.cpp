// Framebuffer drawing: pixels, rectangles, font_8x16 glyphs and scrolling,
// straight into frame-buffer memory through a volatile pointer (aligned 32-bit
// stores only, as device-like mappings on real hardware require). Coordinate
// sums are formed in 64 bits so that nothing near the top of the u32 range
// can wrap around onto the screen.
#include "drevalcore/display/fb.h"
#include "drevalcore/boot/boot_info.h"

namespace {

// One framebuffer is shared by all the functions here. It starts zeroed, so ready is 0 and drawing
// calls return without touching memory until fb_init has accepted a description.
struct FbState {
  volatile uint32_t* pixels;
  uint32_t stride;  // pixels per scan line
  uint32_t width;
  uint32_t height;
  uint32_t swap;
  uint32_t ready;
  uint32_t scale;  // font_8x16 magnification
};

constinit FbState fb = {};

// Exclusive right end of a span, clipped to the screen. Widening before the addition matters: x =
// 0xFFFFFFF0 with w = 0x20 gives a sum above 2^32, which clips to fb.width instead of wrapping to
// 0x10.
uint64_t right_edge(uint32_t x, uint32_t w) {
  uint64_t r = static_cast<uint64_t>(x) + w;
  return r < fb.width ? r : fb.width;
}

uint64_t bottom_edge(uint32_t y, uint32_t h) {
  uint64_t b = static_cast<uint64_t>(y) + h;
  return b < fb.height ? b : fb.height;
}

// Rows are stride pixels apart, not width, because a scan line may be longer than its visible
// part. Nothing is checked here; callers must have bounded y.
volatile uint32_t* row(uint64_t y) { return fb.pixels + y * fb.stride; }

// Takes a value that has already been through fb_color, so a caller holding a converted colour
// does not swap it twice. A zero w or h draws nothing because the loops are empty.
void fill_converted(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t value) {
  if (!fb.ready || x >= fb.width || y >= fb.height) return;
  const uint64_t r = right_edge(x, w), b = bottom_edge(y, h);
  for (uint64_t yy = y; yy < b; yy++) {
    volatile uint32_t* p = row(yy);
    for (uint64_t xx = x; xx < r; xx++) p[xx] = value;
  }
}

}  // namespace

// Index 1 is red and index 4 is blue, the ANSI colour order. Entries are 0xRRGGBB and still have
// to pass through fb_color before they are stored.
constinit const uint32_t vga_palette[16] = {
    0x000000, 0xAA0000, 0x00AA00, 0xAA5500, 0x0000AA, 0xAA00AA, 0x00AAAA, 0xAAAAAA,
    0x555555, 0xFF5555, 0x55FF55, 0xFFFF55, 0x5555FF, 0xFF55FF, 0x55FFFF, 0xFFFFFF,
};

// State is written only after every check has passed, so a rejected description leaves the
// previous framebuffer in use.
void fb_init(const FramebufferInfo* info, uint32_t swap) {
  if (info == nullptr || info->base == 0 || info->width == 0 || info->height == 0) return;
  if (info->pixels_per_scan_line < info->width) return;
  // Four bytes per pixel over the full stride: 1920 x 1080 needs 8294400 bytes. A size of 0 skips
  // the comparison.
  const uint64_t needed = static_cast<uint64_t>(info->pixels_per_scan_line) * info->height * 4;
  if (info->size != 0 && info->size < needed) return;
  fb.pixels = reinterpret_cast<volatile uint32_t*>(info->base);
  fb.stride = info->pixels_per_scan_line;
  fb.width = info->width;
  fb.height = info->height;
  fb.swap = swap ? 1 : 0;
  // Keeps text legible on dense screens: 3840 pixels wide gives 32 x 64 cells, 120 to a row, and
  // 2560 gives 16 x 32 cells, 160 to a row.
  fb.scale = info->width >= 3840 ? 4 : info->width >= 2560 ? 2 : 1;
  fb.ready = 1;
}

uint32_t fb_ready() { return fb.ready; }
uint32_t fb_width() { return fb.width; }
uint32_t fb_height() { return fb.height; }
// Scale is 0 until fb_init succeeds; falling back to 1 keeps the cell size non-zero for callers
// that divide by it.
uint32_t fb_cell_width() { return 8 * (fb.scale ? fb.scale : 1); }
uint32_t fb_cell_height() { return 16 * (fb.scale ? fb.scale : 1); }

uint32_t fb_color(uint32_t rgb) {
  // Exchanges red and blue and leaves green in place: 0x112233 becomes 0x332211. Both paths clear
  // the top byte.
  if (fb.swap) return ((rgb & 0xFF) << 16) | (rgb & 0xFF00) | ((rgb >> 16) & 0xFF);
  return rgb & 0xFFFFFF;
}

void fb_put_pixel(uint32_t x, uint32_t y, uint32_t rgb) {
  if (!fb.ready || x >= fb.width || y >= fb.height) return;
  row(y)[x] = fb_color(rgb);
}

void fb_fill_rect(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t rgb) {
  fill_converted(x, y, w, h, fb_color(rgb));
}

const uint8_t* fb_font_glyph(uint32_t c) { return font_8x16[c & 0xFF]; }

void fb_draw_glyph(uint32_t x, uint32_t y, uint32_t c, uint32_t fg, uint32_t bg) {
  if (!fb.ready) return;
  const uint32_t f = fb_color(fg), b = fb_color(bg);
  const uint8_t* g = fb_font_glyph(c);
  const uint64_t s = fb.scale;
  for (uint64_t i = 0; i < 16; i++) {
    for (uint64_t k = 0; k < s; k++) {
      const uint64_t yy = y + (15 - i) * s + k;
      if (yy >= fb.height) continue;
      volatile uint32_t* p = row(yy);
      for (uint64_t j = 0; j < 8; j++) {
        // Bit 7 is the leftmost pixel. Background pixels are stored too, so a glyph fully replaces
        // what the cell held.
        const uint32_t v = (g[i] & (0x80u >> j)) ? f : b;
        for (uint64_t l = 0; l < s; l++) {
          const uint64_t xx = x + j * s + l;
          if (xx < fb.width) p[xx] = v;
        }
      }
    }
  }
}

void fb_scroll_up(uint32_t n, uint32_t fill) {
  if (!fb.ready || n == 0) return;
  // Handled apart because fb.height - n below would wrap once n exceeds the height.
  if (n >= fb.height) {
    fb_fill_rect(0, 0, fb.width, fb.height, fill);
    return;
  }
  // Top to bottom order is required: each source row lies below its destination and must be read
  // before a later pass overwrites it.
  for (uint64_t y = 0; y + n < fb.height; y++) {
    volatile uint32_t* dst = row(y);
    volatile uint32_t* src = row(y + n);
    for (uint64_t x = 0; x < fb.width; x++) dst[x] = src[x];
  }
  fill_converted(0, fb.height - n, fb.width, n, fb_color(fill));
}

void fb_scroll_rect_up(uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t n, uint32_t fill) {
  if (!fb.ready || n == 0 || w == 0 || h == 0 || x >= fb.width || y >= fb.height) return;
  const uint64_t r = right_edge(x, w), b = bottom_edge(y, h);
  const uint64_t ch = b - y;
  const uint32_t value = fb_color(fill);
  // Compared with the clipped height, not h, so b - n below cannot fall under y when the rectangle
  // hangs off the screen.
  if (n >= ch) {
    fill_converted(x, y, static_cast<uint32_t>(r - x), static_cast<uint32_t>(ch), value);
    return;
  }
  for (uint64_t yy = y; yy + n < b; yy++) {
    volatile uint32_t* dst = row(yy);
    volatile uint32_t* src = row(yy + n);
    for (uint64_t xx = x; xx < r; xx++) dst[xx] = src[xx];
  }
  fill_converted(x, static_cast<uint32_t>(b - n), static_cast<uint32_t>(r - x), n, value);
}

void fb_test_pattern() {
  if (!fb.ready) return;
  const uint32_t s = fb.width / 8 ? fb.width / 8 : 1;
  const uint32_t t = fb.height / 8 ? fb.height / 8 : 1;
  const uint32_t right = fb.width > s ? fb.width - s : 0;
  const uint32_t bottom = fb.height > t ? fb.height - t : 0;
  fb_fill_rect(0, 0, s, t, 0xFF0000);
  fb_fill_rect(right, 0, s, t, 0x00FF00);
  fb_fill_rect(0, bottom, s, t, 0x0000FF);
  fb_fill_rect(right, bottom, s, t, 0xFFFF00);
}
