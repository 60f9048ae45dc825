// TrueType renderer: parses a TrueType font held in memory, maps code points
// through its cmap format-4 subtable, reads glyph outlines (simple glyphs and
// offset-only compound glyphs), fills them scanline by scanline into 8-bit
// bitmaps with the even-odd rule, and keeps rendered glyphs in a cache of
// fixed 80 x 80 slots.
//
// Usage: ttf_load_font_capsule (or ttf_parse_font) fills a TtfFont over the
// font bytes, which are not copied; ttf_cache_init sets up a GlyphCache over
// caller-owned slots; ttf_cache_render answers a glyph's bitmap, rendering it
// on a miss. The renderer allocates nothing. All font fields are big-endian,
// every read of the font is bounds-checked against its size first, and
// coordinates are signed 16.16 fixed point (fx). Foreground only: the
// rasteriser's work buffers are module state, so it is not re-entrant.
//
// Results: 0 success, or a negative code (TTF_ERR_*).
#pragma once

#include "drevalcore/capsule/capsule.h"
#include "drevalcore/rt/types.h"

typedef int64_t fx;  // 16.16 fixed point

enum TtfError : int32_t {
  TTF_ERR_ARG = -1,        // null data or record, size below 12, unknown sfnt version
  TTF_ERR_MISSING = -2,    // required table missing; no capsule of that name
  TTF_ERR_MALFORMED = -3,  // table too short or malformed; null arguments; capsule invalid
  TTF_ERR_GLYPH_INDEX = -4,
  TTF_ERR_BOUNDS = -5,    // table, glyph data or component outside the font data
  TTF_ERR_POINTS = -6,    // point limits, flag repeat overrun, outline or polyline capacity
  TTF_ERR_CONTOURS = -7,  // contour count 0 or above 512, outline contour capacity
  TTF_ERR_NESTING = -8,   // compound glyphs nested too deep or too many components
  TTF_ERR_UNSUPPORTED = -9,  // point matching, a scale other than 1; pixel size above 64
};

constexpr uint32_t TTF_MAX_GLYPH_POINTS = 512;
constexpr uint32_t TTF_MAX_GLYPH_CONTOURS = 512;
constexpr uint32_t TTF_MAX_NESTING = 8;           // compound levels below the first glyph
constexpr uint32_t TTF_MAX_COMPONENTS = 1024;     // component records read per outline
constexpr uint32_t TTF_RASTER_POINTS = 256;       // outline points of one rasterised glyph
constexpr uint32_t TTF_RASTER_CONTOURS = 16;
constexpr uint32_t TTF_POLYLINE_POINTS = 2048;
constexpr uint32_t TTF_MAX_CROSSINGS = 64;        // per bitmap row
constexpr uint32_t TTF_CACHE_SLOT_SIZE = 80;      // slot bitmap width and height
constexpr uint32_t TTF_CACHE_MAX_PIXEL_SIZE = 64;

struct TtfFont {
  const uint8_t* data;  // the font file (not copied, not owned)
  int32_t size;         // its length in bytes
  int32_t head;         // table offsets from the start of the data
  int32_t maxp;
  int32_t loca;
  uint32_t loca_length;
  int32_t glyf;
  uint32_t glyf_length;
  uint16_t units_per_em;
  int16_t index_to_loc_format;  // 0 short offsets, 1 long offsets
  uint16_t num_glyphs;
  int32_t cmap_subtable;  // the chosen format-4 subtable, 0 when none
  int32_t cmap_usable;    // 1 when a format-4 subtable was chosen
  int32_t hmtx;
  uint16_t num_hmetrics;
};

struct GlyphHeader {
  int16_t num_contours;  // negative: a compound glyph
  int16_t x_min, y_min, x_max, y_max;
  int32_t offset;  // of the glyph's data in the font
  int32_t length;  // 0 for an empty glyph
};

struct OutlinePoint {
  fx x, y;  // font units x 65536
  uint8_t on_curve;
};

struct GlyphOutline {
  OutlinePoint* points;
  uint32_t point_capacity;
  uint32_t point_count;
  uint16_t* contour_ends;  // index of each contour's last point in points
  uint32_t contour_capacity;
  uint32_t contour_count;
};

struct GlyphBitmap {
  uint8_t* coverage;  // one byte per pixel, rows top to bottom, stride = width
  int32_t width;
  int32_t height;
};

struct GlyphCacheSlot {
  int32_t valid;
  const TtfFont* font;
  uint32_t code_point;
  uint32_t pixel_size;
  uint32_t width;   // always 80
  uint32_t height;  // always 80
  int32_t hits;
  uint8_t coverage[TTF_CACHE_SLOT_SIZE * TTF_CACHE_SLOT_SIZE];
};
static_assert(sizeof(GlyphCacheSlot) == 6440, "a cache slot is 6,440 bytes");

struct GlyphCache {
  GlyphCacheSlot* slots;
  uint32_t slot_count;
  uint32_t victim;  // next slot replaced when every slot is valid
};

// ---- Fixed point ----------------------------------------------------------
inline fx fx_from_int(int64_t v) { return static_cast<fx>(static_cast<uint64_t>(v) << 16); }
inline fx fx_from_font_units(int64_t v) { return fx_from_int(v); }
inline fx fx_mul(fx a, fx b) {
  return static_cast<fx>((static_cast<__int128>(a) * b) >> 16);
}
inline fx fx_average(fx a, fx b) { return (a + b) >> 1; }
inline fx fx_add(fx a, fx b) { return a + b; }
inline fx fx_sub(fx a, fx b) { return a - b; }

// ---- Readers (big-endian at a byte offset; the caller checks the range) ---
uint8_t ttf_read_u8(const uint8_t* p, uint64_t off);
int8_t ttf_read_i8(const uint8_t* p, uint64_t off);
uint16_t ttf_read_u16(const uint8_t* p, uint64_t off);
int16_t ttf_read_i16(const uint8_t* p, uint64_t off);
uint32_t ttf_read_u32(const uint8_t* p, uint64_t off);
// offset <= limit and limit - offset >= length.
bool ttf_range_ok(uint64_t offset, uint64_t limit, uint64_t length);
bool ttf_font_range_ok(const TtfFont* font, uint64_t offset, uint64_t length);

// ---- Font -----------------------------------------------------------------
int32_t ttf_parse_font(const uint8_t* data, uint64_t size, TtfFont* font);
// Glyph index of a code point; 0 when unmapped.
uint32_t ttf_cmap_lookup(const TtfFont* font, uint32_t code_point);
// Advance width in font units; 0 when unavailable.
uint32_t ttf_advance_width(const TtfFont* font, uint32_t glyph);
int32_t ttf_glyph_header(const TtfFont* font, uint32_t glyph, GlyphHeader* out);
// Resets the outline's counts and appends the glyph's points and contours.
int32_t ttf_glyph_outline(const TtfFont* font, uint32_t glyph, GlyphOutline* outline);
// Renders the glyph into the target: a font point (x, y) lands at
// (x_origin + x * scale, y_origin - y * scale); covered pixels get `fill`.
int32_t ttf_rasterize(const TtfFont* font, uint32_t glyph, fx scale, fx x_origin, fx y_origin, uint8_t fill,
                      GlyphBitmap* target);

// ---- Glyph cache ------------------------------------------------------------
void ttf_cache_init(GlyphCache* cache, GlyphCacheSlot* slots, uint32_t slot_count);
// The glyph of the code point at that pixel size, its origin 8 pixels from the
// slot's left and its baseline pixel_size + 8 rows from the top. `hit` (may be
// null) is 1 when the bitmap came from the cache.
int32_t ttf_cache_render(GlyphCache* cache, const TtfFont* font, uint32_t code_point, uint32_t pixel_size,
                         GlyphBitmap* out, int32_t* hit);

// Finds the capsule by exact name, validates it with its payload hash and
// parses its payload: 0, -2 no such capsule, -3 null argument or invalid
// capsule, or a ttf_parse_font code.
int32_t ttf_load_font_capsule(const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                              const CapsuleName* names, const uint8_t* arena, const char* name, TtfFont* out);

// Kernel-heap allocation for callers that keep caches or bitmaps.
void* ttf_malloc(uint64_t size);
void* ttf_aligned_malloc(uint64_t size, uint64_t align);
void ttf_free(void* p);
