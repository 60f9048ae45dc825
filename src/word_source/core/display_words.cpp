// The display words: TTF-TEXT (registered by register_ttf_words), SCROLL-BACK
// SCROLL-FWD (register_scroll_words), both in every VM through the master
// order, and PLOT FB-WIDTH FB-HEIGHT (register_framebuffer_words), which only
// the VM born as "Zizode" gets.
//
// The words draw through the framebuffer module, which clips to the screen
// and does nothing without a framebuffer, and scroll the screen terminal
// through the console. Forth values are range-checked before they become
// framebuffer coordinates or counts: a coordinate outside the u32 range never
// wraps onto the screen, and TTF-TEXT reads its text only through VM-address
// checks. TTF-TEXT keeps its own font and 32-slot glyph cache, loaded on its
// first use in any VM and shared by all VMs from then on.
#include "display_words.h"

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/console/console.h"
#include "drevalcore/display/fb.h"
#include "drevalcore/math/q48.h"
#include "drevalcore/display/ttf.h"
#include "forth/vm.h"
#include "forth/word_sets.h"

namespace {

constexpr uint32_t TEXT_CACHE_SLOTS = 32;
constexpr uint32_t REPLACEMENT = 0xFFFD;
constexpr Cell MAX_TEXT_SIZE = 64;
// Text starting further than this from the screen cannot reach it: the widest
// advance (65,535 font units at up to 64 pixels each) times every byte of VM
// memory stays below 2^45, so no pen position can overflow either.
constexpr Cell FAR_AWAY = static_cast<Cell>(1) << 50;

constinit TtfFont text_font = {};
constinit GlyphCache text_cache = {};
constinit GlyphCacheSlot text_slots[TEXT_CACHE_SLOTS] = {};
constinit uint32_t text_font_loaded = 0;

// A Forth value as an unsigned 32-bit framebuffer coordinate; false outside
// 0 .. 2^32 - 1, where the point is off every screen.
bool coordinate(Cell v, uint32_t* out) {
  if (v < 0 || v > static_cast<Cell>(0xFFFFFFFFu)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// A line count for the terminal: negative counts as 0, more than the u32
// range as its largest value.
uint32_t line_count(Cell n) {
  if (n < 0) return 0;
  return n > static_cast<Cell>(0xFFFFFFFFu) ? 0xFFFFFFFFu : static_cast<uint32_t>(n);
}

void w_plot(VM* vm) {
  if (vm->dsp + 1 < 3) return vm_fail(vm, "PLOT: Stack underflow");
  const Cell colour = vm_pop(vm);
  const Cell y = vm_pop(vm);
  const Cell x = vm_pop(vm);
  uint32_t ux, uy;
  if (!coordinate(x, &ux) || !coordinate(y, &uy)) return;
  fb_put_pixel(ux, uy, static_cast<uint32_t>(colour));
}

void w_fb_width(VM* vm) { vm_push(vm, static_cast<Cell>(fb_width())); }
void w_fb_height(VM* vm) { vm_push(vm, static_cast<Cell>(fb_height())); }

// Plots the covered pixels of one cached glyph with its origin at (pen,
// baseline); the slot's origin is 8 pixels in from its left edge and size + 8
// rows down from its top.
void plot_glyph(const GlyphBitmap& g, Cell pen, Cell baseline, Cell size, uint32_t colour) {
  const Cell w = fb_width(), h = fb_height();
  for (int32_t i = 0; i < g.height; i++) {
    const Cell py = baseline + i - size - 8;
    if (py < 0 || py >= h) continue;
    for (int32_t j = 0; j < g.width; j++) {
      if (g.coverage[static_cast<int64_t>(i) * g.width + j] == 0) continue;
      const Cell px = pen + j - 8;
      if (px < 0 || px >= w) continue;
      fb_put_pixel(static_cast<uint32_t>(px), static_cast<uint32_t>(py), colour);
    }
  }
}

// Whole pixels the pen moves after a code point at this scale.
Cell advance_pixels(uint32_t code_point, uint64_t scale) {
  const uint32_t glyph = ttf_cmap_lookup(&text_font, code_point);
  const uint64_t width = static_cast<uint64_t>(ttf_advance_width(&text_font, glyph)) << 16;
  return static_cast<Cell>(q48_mul(width, scale) >> 16);
}

void draw_text(VM* vm, uint64_t addr, int64_t count, Cell x, Cell y, Cell size, uint32_t colour) {
  if (!fb_ready()) return;
  const Cell w = fb_width(), h = fb_height();
  if (x < -FAR_AWAY || x >= w + 8 || y < -FAR_AWAY || y > FAR_AWAY) return;
  const Cell baseline = h - y;
  const Cell slot = static_cast<Cell>(TTF_CACHE_SLOT_SIZE);
  if (baseline - size - 8 >= h || baseline - size - 8 + slot <= 0) return;  // no slot row on screen
  const uint64_t scale = q48_div(static_cast<uint64_t>(size) * Q48_ONE,
                                 static_cast<uint64_t>(text_font.units_per_em) * Q48_ONE);
  Cell pen = x;
  while (count >= 1) {
    const uint32_t cp = utf8_decode(vm, &addr, &count);
    if (pen - 8 >= w) break;  // the pen only moves right: nothing more can show
    if (pen - 8 + slot > 0) {
      GlyphBitmap g{};
      if (ttf_cache_render(&text_cache, &text_font, cp, static_cast<uint32_t>(size), &g, nullptr) == 0)
        plot_glyph(g, pen, baseline, size, colour);
    }
    pen += advance_pixels(cp, scale);
  }
}

void w_ttf_text(VM* vm) {
  if (vm->dsp + 1 < 6) return vm_fail(vm, "TTF-TEXT: Stack underflow");
  const Cell colour = vm_pop(vm);
  const Cell size = vm_pop(vm);
  const Cell y = vm_pop(vm);
  const Cell x = vm_pop(vm);
  const Cell n = vm_pop(vm);
  const Cell a = vm_pop(vm);
  if (ttf_text_load_font() != 0) return vm_fail(vm, "TTF-TEXT: font capsule load failed");
  if (size < 1 || size > MAX_TEXT_SIZE) return vm_fail(vm, "TTF-TEXT: size out of range");
  draw_text(vm, static_cast<uint64_t>(a), n, x, y, size, static_cast<uint32_t>(colour));
}

void w_scroll_back(VM* vm) {
  const bool empty = vm->dsp < 0;
  const Cell n = vm_pop(vm);
  if (empty) return;
  console_screen_scroll_back(line_count(n));
}

void w_scroll_fwd(VM* vm) {
  const bool empty = vm->dsp < 0;
  const Cell n = vm_pop(vm);
  if (empty) return;
  console_screen_scroll_forward(line_count(n));
}

}  // namespace

int32_t ttf_text_load_font() {
  if (text_font_loaded) return 0;
  const int32_t rc = ttf_load_font_capsule(capsule_get_directory(), capsule_get_descriptors(), capsule_get_names(),
                                           capsule_get_arena(), "fonts:JetBrainsMono-Regular.ttf", &text_font);
  if (rc != 0) return rc;
  ttf_cache_init(&text_cache, text_slots, TEXT_CACHE_SLOTS);
  text_font_loaded = 1;
  return 0;
}

uint32_t utf8_decode(VM* vm, uint64_t* addr, int64_t* count) {
  if (*count <= 0 || !vm_range_ok(vm, *addr, 1)) {
    *count = 0;
    return REPLACEMENT;
  }
  const uint8_t b0 = vm_load_u8(vm, *addr);
  int64_t len = 0;
  if (b0 < 0x80) len = 1;
  else if (b0 >= 0xC0 && b0 <= 0xDF) len = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF7) len = 4;
  if (len == 0 || len > *count || !vm_range_ok(vm, *addr, static_cast<uint64_t>(len))) {
    *addr += 1;
    *count -= 1;
    return REPLACEMENT;
  }
  uint32_t b[4] = {b0, 0, 0, 0};
  for (int64_t k = 1; k < len; k++) b[k] = vm_load_u8(vm, *addr + static_cast<uint64_t>(k));
  uint32_t cp;
  switch (len) {
    case 1: cp = b[0]; break;
    case 2: cp = (b[0] & 0x1F) << 6 | (b[1] & 0x3F); break;
    case 3: cp = (b[0] & 0x0F) << 12 | (b[1] & 0x3F) << 6 | (b[2] & 0x3F); break;
    default: cp = (b[0] & 0x07) << 18 | (b[1] & 0x3F) << 12 | (b[2] & 0x3F) << 6 | (b[3] & 0x3F); break;
  }
  *addr += static_cast<uint64_t>(len);
  *count -= len;
  return cp;
}

void register_ttf_words(VM* vm) { vm_register_word(vm, "TTF-TEXT", w_ttf_text); }

void register_scroll_words(VM* vm) {
  vm_register_word(vm, "SCROLL-BACK", w_scroll_back);
  vm_register_word(vm, "SCROLL-FWD", w_scroll_fwd);
}

void register_framebuffer_words(VM* vm) {
  vm_register_word(vm, "PLOT", w_plot);
  vm_register_word(vm, "FB-WIDTH", w_fb_width);
  vm_register_word(vm, "FB-HEIGHT", w_fb_height);
}
