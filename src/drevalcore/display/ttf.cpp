// TrueType font reading: the table directory, cmap format 4, horizontal
// metrics, loca/glyf glyph headers and glyph outlines.
//
// Every read of the font goes through ttf_font_range_ok first; offsets are
// computed in 64 bits so that no sum can wrap. Outline reading recurses into
// compound components, at most TTF_MAX_NESTING levels deep and at most
// TTF_MAX_COMPONENTS component records per outline, so a hostile font can
// neither recurse without end nor fan out into an endless walk.
#include "drevalcore/display/ttf.h"

namespace {

// Packs four characters with the first in the top byte, matching what ttf_read_u32 returns for a
// tag in the file: "head" is 0x68656164.
constexpr uint32_t tag(char a, char b, char c, char d) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8) | static_cast<uint32_t>(static_cast<uint8_t>(d));
}

constexpr uint32_t SFNT_TRUETYPE = 0x00010000;
constexpr uint32_t SFNT_TRUE = 0x74727565;  // 'true'

// Simple-glyph flag bits.
constexpr uint8_t PT_ON_CURVE = 0x01;
constexpr uint8_t PT_X_SHORT = 0x02;
constexpr uint8_t PT_Y_SHORT = 0x04;
constexpr uint8_t PT_REPEAT = 0x08;
constexpr uint8_t PT_X_SAME = 0x10;  // with X_SHORT: the byte is positive
constexpr uint8_t PT_Y_SAME = 0x20;

// Compound-glyph component flag bits.
constexpr uint16_t CG_ARGS_ARE_WORDS = 0x0001;
constexpr uint16_t CG_ARGS_ARE_XY = 0x0002;
constexpr uint16_t CG_SCALE = 0x0008;
constexpr uint16_t CG_MORE = 0x0020;
constexpr uint16_t CG_XY_SCALE = 0x0040;
constexpr uint16_t CG_TWO_BY_TWO = 0x0080;
constexpr uint16_t F2DOT14_ONE = 0x4000;

// Scratch for one simple glyph: its flags and coordinates before they are
// appended to the outline. Only the innermost step of an outline walk uses
// it, and it is done with it before it returns.
constinit uint8_t glyph_flags[TTF_MAX_GLYPH_POINTS] = {};
constinit int32_t glyph_x[TTF_MAX_GLYPH_POINTS] = {};
constinit int32_t glyph_y[TTF_MAX_GLYPH_POINTS] = {};

// Reads the directory without range checks; ttf_parse_font has already checked 12 + 16 *
// num_tables bytes. The first matching record wins, and off and len stay unset when none does. The
// range they describe is untrusted and is left to the caller to check.
bool find_table(const TtfFont* f, uint16_t num_tables, uint32_t want, uint32_t* off, uint32_t* len) {
  for (uint32_t i = 0; i < num_tables; i++) {
    uint64_t e = 12 + 16ull * i;
    if (ttf_read_u32(f->data, e) == want) {
      *off = ttf_read_u32(f->data, e + 8);
      *len = ttf_read_u32(f->data, e + 12);
      return true;
    }
  }
  return false;
}

// Reads one coordinate array (x or y) for n points.
int32_t read_coords(const TtfFont* f, uint64_t* p, uint32_t n, uint8_t short_bit, uint8_t same_bit, int32_t* out) {
  int32_t v = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t fl = glyph_flags[i];
    // Coordinates are stored as differences from the previous point. A short one is a single
    // unsigned byte whose sign comes from same_bit; without short_bit, same_bit means no change
    // and uses no bytes. Short bytes 5 (same_bit set) and 3 (clear), then a point with only
    // same_bit, give 5, 2, 2.
    if (fl & short_bit) {
      if (!ttf_font_range_ok(f, *p, 1)) return TTF_ERR_BOUNDS;
      int32_t d = ttf_read_u8(f->data, *p);
      *p += 1;
      v += (fl & same_bit) ? d : -d;
    } else if (!(fl & same_bit)) {
      if (!ttf_font_range_ok(f, *p, 2)) return TTF_ERR_BOUNDS;
      v += ttf_read_i16(f->data, *p);
      *p += 2;
    }
    out[i] = v;
  }
  return 0;
}

// Parses into the scratch arrays first and appends to the outline only after every check has
// passed, so a failing simple glyph adds nothing to it.
int32_t simple_glyph(const TtfFont* f, const GlyphHeader& h, GlyphOutline* o) {
  if (h.num_contours < 1 || static_cast<uint32_t>(h.num_contours) > TTF_MAX_GLYPH_CONTOURS)
    return TTF_ERR_CONTOURS;
  const uint32_t nc = static_cast<uint32_t>(h.num_contours);
  uint64_t p = static_cast<uint64_t>(h.offset) + 10;
  // Covers the contour ends and the two-byte instruction length that follows them, so the reads up
  // to ilen need no check of their own.
  if (!ttf_font_range_ok(f, p, 2ull * nc + 2)) return TTF_ERR_BOUNDS;
  const uint32_t last_end = ttf_read_u16(f->data, p + 2ull * (nc - 1));
  // Contour ends are indexes of last points, so the final one plus 1 is the point count: ends 3
  // and 7 mean 8 points.
  const uint32_t n = last_end + 1;
  if (n > TTF_MAX_GLYPH_POINTS) return TTF_ERR_POINTS;
  // Contour ends must rise strictly: each contour holds at least one point and
  // no end lies past the point count.
  for (uint32_t c = 1; c < nc; c++) {
    if (ttf_read_u16(f->data, p + 2ull * c) <= ttf_read_u16(f->data, p + 2ull * (c - 1))) return TTF_ERR_POINTS;
  }
  // Remembered because p moves on, while the ends are read again when they are appended.
  const uint64_t ends_at = p;
  p += 2ull * nc;
  const uint32_t ilen = ttf_read_u16(f->data, p);
  p += 2;
  if (!ttf_font_range_ok(f, p, ilen)) return TTF_ERR_BOUNDS;
  // Hinting instructions are skipped, not run.
  p += ilen;

  for (uint32_t i = 0; i < n;) {
    if (!ttf_font_range_ok(f, p, 1)) return TTF_ERR_BOUNDS;
    uint8_t fl = ttf_read_u8(f->data, p++);
    glyph_flags[i++] = fl;
    if (fl & PT_REPEAT) {
      if (!ttf_font_range_ok(f, p, 1)) return TTF_ERR_BOUNDS;
      uint32_t r = ttf_read_u8(f->data, p++);
      // The repeat count excludes the flag just stored. With n = 10 and i = 4, at most 6 more fit;
      // a larger count would write past the points the glyph declares.
      if (r > n - i) return TTF_ERR_POINTS;
      while (r--) glyph_flags[i++] = fl;
    }
  }
  // All x values precede all y values in the file, and p carries the position from one call to the
  // next, so the two calls cannot change places.
  int32_t rc = read_coords(f, &p, n, PT_X_SHORT, PT_X_SAME, glyph_x);
  if (rc != 0) return rc;
  rc = read_coords(f, &p, n, PT_Y_SHORT, PT_Y_SAME, glyph_y);
  if (rc != 0) return rc;

  // Capacity is compared with the room left, as earlier components of a compound glyph may already
  // have filled part of the outline.
  if (n > o->point_capacity - o->point_count) return TTF_ERR_POINTS;
  if (nc > o->contour_capacity - o->contour_count) return TTF_ERR_CONTOURS;
  // Contour ends in the file count from this glyph's own first point. Adding base makes them index
  // the whole outline: after 8 existing points, an end of 3 becomes 11.
  const uint32_t base = o->point_count;
  for (uint32_t i = 0; i < n; i++) {
    OutlinePoint& pt = o->points[base + i];
    pt.x = fx_from_font_units(glyph_x[i]);
    pt.y = fx_from_font_units(glyph_y[i]);
    pt.on_curve = glyph_flags[i] & PT_ON_CURVE;
  }
  for (uint32_t c = 0; c < nc; c++)
    o->contour_ends[o->contour_count + c] = static_cast<uint16_t>(ttf_read_u16(f->data, ends_at + 2ull * c) + base);
  o->point_count += n;
  o->contour_count += nc;
  return 0;
}

// Declared ahead because compound_glyph and outline_step call each other.
int32_t outline_step(const TtfFont* f, uint32_t glyph, GlyphOutline* o, uint32_t depth, uint32_t* components);

int32_t compound_glyph(const TtfFont* f, const GlyphHeader& h, GlyphOutline* o, uint32_t depth,
                       uint32_t* components) {
  uint64_t p = static_cast<uint64_t>(h.offset) + 10;
  uint16_t flags;
  do {
    // The counter belongs to the whole walk, not to this glyph, so components met in nested glyphs
    // use up the same allowance.
    if (++*components > TTF_MAX_COMPONENTS) return TTF_ERR_NESTING;
    if (!ttf_font_range_ok(f, p, 4)) return TTF_ERR_BOUNDS;
    flags = ttf_read_u16(f->data, p);
    const uint16_t index = ttf_read_u16(f->data, p + 2);
    p += 4;
    // Without this flag the arguments are point numbers to align rather than offsets, and such
    // components are refused.
    if (!(flags & CG_ARGS_ARE_XY)) return TTF_ERR_UNSUPPORTED;
    int32_t dx, dy;
    if (flags & CG_ARGS_ARE_WORDS) {
      if (!ttf_font_range_ok(f, p, 4)) return TTF_ERR_BOUNDS;
      dx = ttf_read_i16(f->data, p);
      dy = ttf_read_i16(f->data, p + 2);
      p += 4;
    } else {
      if (!ttf_font_range_ok(f, p, 2)) return TTF_ERR_BOUNDS;
      dx = ttf_read_i8(f->data, p);
      dy = ttf_read_i8(f->data, p + 1);
      p += 2;
    }
    // A transform is accepted only when it is the identity, so offsets alone place a component.
    // Its bytes must still be consumed, or the next component record would be read from the wrong
    // position. In 2.14 fixed point, 0x4000 is 1.0.
    if (flags & CG_SCALE) {
      if (!ttf_font_range_ok(f, p, 2)) return TTF_ERR_BOUNDS;
      if (ttf_read_u16(f->data, p) != F2DOT14_ONE) return TTF_ERR_UNSUPPORTED;
      p += 2;
    } else if (flags & CG_XY_SCALE) {
      if (!ttf_font_range_ok(f, p, 4)) return TTF_ERR_BOUNDS;
      if (ttf_read_u16(f->data, p) != F2DOT14_ONE || ttf_read_u16(f->data, p + 2) != F2DOT14_ONE)
        return TTF_ERR_UNSUPPORTED;
      p += 4;
    } else if (flags & CG_TWO_BY_TWO) {
      if (!ttf_font_range_ok(f, p, 8)) return TTF_ERR_BOUNDS;
      if (ttf_read_u16(f->data, p) != F2DOT14_ONE || ttf_read_u16(f->data, p + 2) != 0 ||
          ttf_read_u16(f->data, p + 4) != 0 || ttf_read_u16(f->data, p + 6) != F2DOT14_ONE)
        return TTF_ERR_UNSUPPORTED;
      p += 8;
    }
    // Marks where this component's points begin. Everything appended after it moves, including
    // points from nested components, so offsets add up: a shift of 10 inside a component shifted
    // by 100 totals 110.
    const uint32_t before = o->point_count;
    int32_t rc = outline_step(f, index, o, depth + 1, components);
    if (rc != 0) return rc;
    const fx ox = fx_from_font_units(dx), oy = fx_from_font_units(dy);
    for (uint32_t i = before; i < o->point_count; i++) {
      o->points[i].x += ox;
      o->points[i].y += oy;
    }
  } while (flags & CG_MORE);
  return 0;
}

int32_t outline_step(const TtfFont* f, uint32_t glyph, GlyphOutline* o, uint32_t depth, uint32_t* components) {
  // The requested glyph is depth 0, so a component exactly TTF_MAX_NESTING levels down is still
  // accepted.
  if (depth > TTF_MAX_NESTING) return TTF_ERR_NESTING;
  GlyphHeader h;
  int32_t rc = ttf_glyph_header(f, glyph, &h);
  if (rc != 0) return rc;
  // An empty glyph, such as a space, is a success that adds no points.
  if (h.length == 0) return 0;
  // A negative contour count marks a compound glyph; simple_glyph rejects a count of 0.
  return h.num_contours < 0 ? compound_glyph(f, h, o, depth, components) : simple_glyph(f, h, o);
}

}  // namespace

// These readers are big-endian, as the font format is, and work bytewise, so off needs no
// alignment. They check nothing: the caller must have range-checked the bytes first.
uint8_t ttf_read_u8(const uint8_t* p, uint64_t off) { return p[off]; }
int8_t ttf_read_i8(const uint8_t* p, uint64_t off) { return static_cast<int8_t>(p[off]); }
uint16_t ttf_read_u16(const uint8_t* p, uint64_t off) {
  return static_cast<uint16_t>((static_cast<uint32_t>(p[off]) << 8) | p[off + 1]);
}
int16_t ttf_read_i16(const uint8_t* p, uint64_t off) { return static_cast<int16_t>(ttf_read_u16(p, off)); }
uint32_t ttf_read_u32(const uint8_t* p, uint64_t off) {
  return (static_cast<uint32_t>(p[off]) << 24) | (static_cast<uint32_t>(p[off + 1]) << 16) |
         (static_cast<uint32_t>(p[off + 2]) << 8) | p[off + 3];
}

// Subtracting instead of adding offset and length leaves nothing to overflow. With limit 100,
// offset 98 and length 4, only 2 bytes remain and the range fails; a zero length at offset 100
// passes.
bool ttf_range_ok(uint64_t offset, uint64_t limit, uint64_t length) {
  return offset <= limit && limit - offset >= length;
}

bool ttf_font_range_ok(const TtfFont* font, uint64_t offset, uint64_t length) {
  return font->size >= 0 && ttf_range_ok(offset, static_cast<uint64_t>(font->size), length);
}

// Fills f table by table and keeps a pointer to data, which must stay in place while the font is
// used. An error can leave f partly filled, so it is usable only after a return of 0.
int32_t ttf_parse_font(const uint8_t* data, uint64_t size, TtfFont* f) {
  // The upper limit lets any offset that passed a range check fit the int32_t fields of TtfFont.
  if (data == nullptr || f == nullptr || size < 12 || size > 0x7FFFFFFFull) return TTF_ERR_ARG;
  const uint32_t version = ttf_read_u32(data, 0);
  if (version != SFNT_TRUETYPE && version != SFNT_TRUE) return TTF_ERR_ARG;
  const uint16_t num_tables = ttf_read_u16(data, 4);
  if (!ttf_range_ok(0, size, 12 + 16ull * num_tables)) return TTF_ERR_BOUNDS;
  // Data and size have to be set first, since find_table and ttf_font_range_ok read them. Clearing
  // cmap_usable here lets the early returns in the cmap part report success with no mapping.
  f->data = data;
  f->size = static_cast<int32_t>(size);
  f->cmap_usable = 0;
  f->cmap_subtable = 0;

  uint32_t off, len;
  if (!find_table(f, num_tables, tag('h', 'e', 'a', 'd'), &off, &len)) return TTF_ERR_MISSING;
  if (len < 54 || !ttf_font_range_ok(f, off, 54)) return TTF_ERR_MALFORMED;
  f->head = static_cast<int32_t>(off);
  f->units_per_em = ttf_read_u16(data, off + 18);
  f->index_to_loc_format = ttf_read_i16(data, off + 50);
  // Format 0 stores loca entries as 16-bit halved offsets, format 1 as 32-bit offsets;
  // ttf_glyph_header relies on no other value getting through.
  if (f->index_to_loc_format != 0 && f->index_to_loc_format != 1) return TTF_ERR_MALFORMED;

  if (!find_table(f, num_tables, tag('m', 'a', 'x', 'p'), &off, &len)) return TTF_ERR_MISSING;
  if (len < 6 || !ttf_font_range_ok(f, off, 6)) return TTF_ERR_MALFORMED;
  f->maxp = static_cast<int32_t>(off);
  f->num_glyphs = ttf_read_u16(data, off + 4);

  if (!find_table(f, num_tables, tag('l', 'o', 'c', 'a'), &off, &len)) return TTF_ERR_MISSING;
  // One entry more than there are glyphs, because a glyph ends where the next begins. 100 glyphs
  // need 202 bytes in the short format or 404 in the long one.
  const uint64_t loca_need = (static_cast<uint64_t>(f->num_glyphs) + 1) * (f->index_to_loc_format ? 4 : 2);
  if (len < loca_need) return TTF_ERR_MALFORMED;
  if (!ttf_font_range_ok(f, off, loca_need)) return TTF_ERR_BOUNDS;
  f->loca = static_cast<int32_t>(off);
  f->loca_length = len;

  if (!find_table(f, num_tables, tag('g', 'l', 'y', 'f'), &off, &len)) return TTF_ERR_MISSING;
  if (!ttf_font_range_ok(f, off, len)) return TTF_ERR_BOUNDS;
  f->glyf = static_cast<int32_t>(off);
  f->glyf_length = len;

  if (!find_table(f, num_tables, tag('h', 'h', 'e', 'a'), &off, &len)) return TTF_ERR_MISSING;
  if (len < 36 || !ttf_font_range_ok(f, off, 36)) return TTF_ERR_MALFORMED;
  f->num_hmetrics = ttf_read_u16(data, off + 34);

  if (!find_table(f, num_tables, tag('h', 'm', 't', 'x'), &off, &len)) return TTF_ERR_MISSING;
  // At least one metric is required: ttf_advance_width falls back to the last one for higher glyph
  // numbers.
  if (f->num_hmetrics == 0 || !ttf_font_range_ok(f, off, 4ull * f->num_hmetrics)) return TTF_ERR_MALFORMED;
  f->hmtx = static_cast<int32_t>(off);

  // The cmap is optional: without a usable one every code point maps to 0.
  if (!find_table(f, num_tables, tag('c', 'm', 'a', 'p'), &off, &len)) return 0;
  if (!ttf_font_range_ok(f, off, 4)) return 0;
  const uint16_t records = ttf_read_u16(data, off + 2);
  if (!ttf_font_range_ok(f, off + 4, 8ull * records)) return 0;
  int32_t best = 0;
  uint64_t chosen = 0;
  for (uint32_t i = 0; i < records; i++) {
    const uint64_t r = off + 4 + 8ull * i;
    const uint16_t platform = ttf_read_u16(data, r);
    const uint16_t encoding = ttf_read_u16(data, r + 2);
    const uint64_t sub = off + static_cast<uint64_t>(ttf_read_u32(data, r + 4));
    // Subtables out of range or of a format other than 4 are passed over without failing the font.
    if (!ttf_font_range_ok(f, sub, 2) || ttf_read_u16(data, sub) != 4) continue;
    int32_t score = 0;
    // Windows Unicode BMP is preferred, then any Unicode platform record, then Windows symbol. The
    // strict comparison below keeps the first of equal scores.
    if (platform == 3 && encoding == 1) score = 3;
    else if (platform == 0) score = 2;
    else if (platform == 3 && encoding == 0) score = 1;
    if (score > best) {
      best = score;
      chosen = sub;
    }
  }
  if (best > 0) {
    f->cmap_subtable = static_cast<int32_t>(chosen);
    f->cmap_usable = 1;
  }
  return 0;
}

// Returns glyph 0 for anything unmapped, the same value as for a font with no usable cmap. Format
// 4 holds 16-bit codes, so code points from 0x10000 up cannot be found.
uint32_t ttf_cmap_lookup(const TtfFont* f, uint32_t cp) {
  if (f == nullptr || f->cmap_usable == 0 || cp >= 0x10000) return 0;
  const uint64_t sub = static_cast<uint64_t>(f->cmap_subtable);
  if (!ttf_font_range_ok(f, sub, 14)) return 0;
  // The field holds twice the segment count, which is also the byte length of each of the four
  // parallel arrays. The check below covers those arrays and the two padding bytes between ends
  // and starts.
  const uint32_t seg_x2 = ttf_read_u16(f->data, sub + 6);
  if (!ttf_font_range_ok(f, sub + 14, 4ull * seg_x2 + 2)) return 0;
  const uint64_t ends = sub + 14;
  const uint64_t starts = ends + seg_x2 + 2;
  const uint64_t deltas = starts + seg_x2;
  const uint64_t ranges = deltas + seg_x2;
  for (uint32_t s = 0; s < seg_x2 / 2; s++) {
    // Segments are sorted by end code, so the first whose end reaches cp is the only candidate. If
    // it starts after cp, the code falls in a gap.
    if (ttf_read_u16(f->data, ends + 2ull * s) < cp) continue;
    const uint32_t start = ttf_read_u16(f->data, starts + 2ull * s);
    if (start > cp) return 0;
    const uint32_t delta = ttf_read_u16(f->data, deltas + 2ull * s);
    const uint64_t range_at = ranges + 2ull * s;
    const uint32_t range = ttf_read_u16(f->data, range_at);
    // The delta is applied modulo 65536, which lets it act as a negative number: 0x41 with delta
    // 0xFFC2 gives glyph 3.
    if (range == 0) return (delta + cp) & 0xFFFF;
    // A non-zero range offset counts from the address of its own entry, not from the start of the
    // subtable, so range_at is part of the sum. The result can point anywhere and needs its own
    // check.
    const uint64_t at = range_at + range + 2ull * (cp - start);
    if (!ttf_font_range_ok(f, at, 2)) return 0;
    const uint32_t g = ttf_read_u16(f->data, at);
    // A stored 0 means no glyph and must not have delta added, which would turn it into a real
    // glyph number.
    return g == 0 ? 0 : (delta + g) & 0xFFFF;
  }
  return 0;
}

uint32_t ttf_advance_width(const TtfFont* f, uint32_t glyph) {
  if (f == nullptr || f->num_hmetrics == 0) return 0;
  // Glyphs past the last full metric share its advance. With 3 metrics, glyph 10 uses entry 2,
  // which monospaced fonts rely on to store the width once.
  const uint32_t i = glyph < f->num_hmetrics ? glyph : f->num_hmetrics - 1u;
  const uint64_t at = static_cast<uint64_t>(f->hmtx) + 4ull * i;
  if (!ttf_font_range_ok(f, at, 2)) return 0;
  return ttf_read_u16(f->data, at);
}

// Finds the glyph through two neighbouring loca entries and reads its 10-byte header. An empty
// glyph returns 0 with all fields zero, so callers must test length before using offset.
int32_t ttf_glyph_header(const TtfFont* f, uint32_t glyph, GlyphHeader* out) {
  if (f == nullptr || out == nullptr || f->data == nullptr) return TTF_ERR_MALFORMED;
  if (glyph >= f->num_glyphs) return TTF_ERR_GLYPH_INDEX;
  uint64_t start, end;
  if (f->index_to_loc_format == 1) {
    const uint64_t at = static_cast<uint64_t>(f->loca) + 4ull * glyph;
    if (!ttf_font_range_ok(f, at, 8)) return TTF_ERR_BOUNDS;
    start = ttf_read_u32(f->data, at);
    end = ttf_read_u32(f->data, at + 4);
  } else {
    const uint64_t at = static_cast<uint64_t>(f->loca) + 2ull * glyph;
    if (!ttf_font_range_ok(f, at, 4)) return TTF_ERR_BOUNDS;
    // Short entries hold half the byte offset: a stored 150 means byte 300 of glyf.
    start = 2ull * ttf_read_u16(f->data, at);
    end = 2ull * ttf_read_u16(f->data, at + 2);
  }
  if (end < start) return TTF_ERR_MALFORMED;
  *out = GlyphHeader{};
  if (end == start) return 0;
  const uint64_t at = static_cast<uint64_t>(f->glyf) + start;
  if (!ttf_font_range_ok(f, at, 10)) return TTF_ERR_BOUNDS;
  out->num_contours = ttf_read_i16(f->data, at);
  out->x_min = ttf_read_i16(f->data, at + 2);
  out->y_min = ttf_read_i16(f->data, at + 4);
  out->x_max = ttf_read_i16(f->data, at + 6);
  out->y_max = ttf_read_i16(f->data, at + 8);
  out->offset = static_cast<int32_t>(at);  // inside the data, so below 2^31
  const uint64_t len = end - start;
  // Limits the length to the font size, so the cast to int32_t cannot overflow on a huge loca
  // difference.
  out->length = len > static_cast<uint64_t>(f->size) ? f->size : static_cast<int32_t>(len);
  return 0;
}

// The caller supplies both arrays and their capacities; the counts are reset here. On an error the
// counts may still cover components appended before the failure, so the outline is meaningful only
// after a return of 0.
int32_t ttf_glyph_outline(const TtfFont* f, uint32_t glyph, GlyphOutline* o) {
  if (f == nullptr || o == nullptr || o->points == nullptr || o->contour_ends == nullptr) return TTF_ERR_MALFORMED;
  o->point_count = 0;
  o->contour_count = 0;
  uint32_t components = 0;
  return outline_step(f, glyph, o, 0, &components);
}
