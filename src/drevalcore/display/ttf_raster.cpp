// TrueType rasteriser: one glyph's outline, flattened into a polyline in
// pixel space (8 points per quadratic), filled row by row with the even-odd
// rule into an 8-bit bitmap, without anti-aliasing.
//
// The outline (256 points, 16 contours), the polyline (2048 points) and the
// contour ends are module state rather than locals: together they are about
// 40 KB, too much for the firmware stack the kernel may be running on. The
// renderer runs only in the foreground and never re-enters itself.
#include "drevalcore/display/ttf.h"

namespace {

struct PixelPoint {
  fx x, y;
};

constinit OutlinePoint outline_points[TTF_RASTER_POINTS] = {};
constinit uint16_t outline_ends[TTF_RASTER_CONTOURS] = {};
constinit PixelPoint poly[TTF_POLYLINE_POINTS] = {};
constinit uint32_t poly_ends[TTF_RASTER_CONTOURS] = {};

struct Flattener {
  fx scale, x0, y0;
  uint32_t count;  // polyline points so far

  PixelPoint to_pixels(fx x, fx y) const { return {x0 + fx_mul(x, scale), y0 - fx_mul(y, scale)}; }
  PixelPoint to_pixels(const OutlinePoint& p) const { return to_pixels(p.x, p.y); }

  bool add(PixelPoint p) {
    if (count >= TTF_POLYLINE_POINTS) return false;
    poly[count++] = p;
    return true;
  }

  // Eight points at t = k/8, k = 1..8, from the current end over c to e.
  bool quad(PixelPoint c, PixelPoint e) {
    const PixelPoint s = poly[count - 1];
    for (int32_t k = 1; k <= 8; k++) {
      const fx t = static_cast<fx>(k) << 13;
      const fx u = fx_from_int(1) - t;
      const fx a = fx_mul(u, u), b = 2 * fx_mul(u, t), d = fx_mul(t, t);
      if (!add({fx_mul(a, s.x) + fx_mul(b, c.x) + fx_mul(d, e.x), fx_mul(a, s.y) + fx_mul(b, c.y) + fx_mul(d, e.y)}))
        return false;
    }
    return true;
  }

  // One contour of n outline points starting at first.
  int32_t contour(const OutlinePoint* pts, uint32_t n) {
    const OutlinePoint& first = pts[0];
    const OutlinePoint& last = pts[n - 1];
    PixelPoint start;
    uint32_t walk_from, walk_count;  // the points walked after the start, in order, wrapping
    if (first.on_curve) {
      start = to_pixels(first);
      walk_from = 1;
      walk_count = n - 1;
    } else if (last.on_curve) {
      start = to_pixels(last);
      walk_from = 0;
      walk_count = n - 1;
    } else {
      start = to_pixels(fx_average(last.x, first.x), fx_average(last.y, first.y));
      walk_from = 0;
      walk_count = n;
    }
    if (!add(start)) return TTF_ERR_POINTS;
    for (uint32_t i = 0; i < walk_count;) {
      const OutlinePoint& p = pts[(walk_from + i) % n];
      if (p.on_curve) {
        if (!add(to_pixels(p))) return TTF_ERR_POINTS;
        i++;
        continue;
      }
      if (i + 1 < walk_count) {
        const OutlinePoint& q = pts[(walk_from + i + 1) % n];
        if (q.on_curve) {
          if (!quad(to_pixels(p), to_pixels(q))) return TTF_ERR_POINTS;
          i += 2;
        } else {
          if (!quad(to_pixels(p), to_pixels(fx_average(p.x, q.x), fx_average(p.y, q.y)))) return TTF_ERR_POINTS;
          i += 1;
        }
      } else {
        if (!quad(to_pixels(p), start)) return TTF_ERR_POINTS;
        i++;
      }
    }
    const PixelPoint end = poly[count - 1];
    if (end.x != start.x || end.y != start.y) {
      if (!add(start)) return TTF_ERR_POINTS;
    }
    return 0;
  }
};

// Quotient of a 128-bit magnitude by a 64-bit one, by shift and subtract (the
// image has no 128-bit division routine).
unsigned __int128 udiv128(unsigned __int128 n, uint64_t d) {
  unsigned __int128 q = 0, r = 0;
  for (int32_t i = 127; i >= 0; i--) {
    r = (r << 1) | ((n >> i) & 1);
    if (r >= d) {
      r -= d;
      q |= static_cast<unsigned __int128>(1) << i;
    }
  }
  return q;
}

// Abscissa where the edge a-b crosses ordinate y: a.x + (b.x - a.x) * (y -
// a.y) / (b.y - a.y), truncating. The product only outgrows 64 bits for
// points far outside any bitmap; then it is formed in 128 bits.
fx crossing(const PixelPoint& a, const PixelPoint& b, fx y) {
  const fx dx = b.x - a.x, dy = y - a.y, den = b.y - a.y;
  constexpr fx LIMIT = static_cast<fx>(1) << 31;
  if (dx > -LIMIT && dx < LIMIT && dy > -LIMIT && dy < LIMIT) return a.x + dx * dy / den;
  const __int128 num = static_cast<__int128>(dx) * dy;
  const bool negative = (num < 0) != (den < 0);
  const unsigned __int128 mag = num < 0 ? -static_cast<unsigned __int128>(num) : static_cast<unsigned __int128>(num);
  const uint64_t dmag = den < 0 ? static_cast<uint64_t>(-den) : static_cast<uint64_t>(den);
  const fx q = static_cast<fx>(udiv128(mag, dmag));  // |q| <= |dx|
  return a.x + (negative ? -q : q);
}

void fill_row(uint8_t* row, int32_t width, fx* xs, uint32_t n, uint8_t fill) {
  for (uint32_t i = 1; i < n; i++) {  // insertion sort, ascending
    fx v = xs[i];
    uint32_t j = i;
    for (; j > 0 && xs[j - 1] > v; j--) xs[j] = xs[j - 1];
    xs[j] = v;
  }
  for (uint32_t i = 0; i + 1 < n; i += 2) {
    int64_t a = xs[i] >> 16;  // floor
    int64_t b = xs[i + 1] >> 16;
    if (a < 0) a = 0;
    if (b > width) b = width;
    for (int64_t p = a; p < b; p++) row[p] = fill;
  }
}

}  // namespace

int32_t ttf_rasterize(const TtfFont* font, uint32_t glyph, fx scale, fx x_origin, fx y_origin, uint8_t fill,
                      GlyphBitmap* target) {
  if (font == nullptr || target == nullptr || target->coverage == nullptr) return TTF_ERR_MALFORMED;
  GlyphOutline o{outline_points, TTF_RASTER_POINTS, 0, outline_ends, TTF_RASTER_CONTOURS, 0};
  int32_t rc = ttf_glyph_outline(font, glyph, &o);
  if (rc != 0) return rc;
  if (o.contour_count == 0) return 0;
  if (o.contour_count > TTF_RASTER_CONTOURS) return TTF_ERR_CONTOURS;

  Flattener fl{scale, x_origin, y_origin, 0};
  uint32_t first = 0;
  for (uint32_t c = 0; c < o.contour_count; c++) {
    const uint32_t end = o.contour_ends[c];
    if (end < first || end >= o.point_count) return TTF_ERR_POINTS;
    rc = fl.contour(&o.points[first], end - first + 1);
    if (rc != 0) return rc;
    poly_ends[c] = fl.count - 1;
    first = end + 1;
  }

  fx xs[TTF_MAX_CROSSINGS];
  for (int32_t j = 0; j < target->height; j++) {
    const fx y = fx_from_int(j) + 0x8000;
    uint32_t n = 0;
    uint32_t begin = 0;
    for (uint32_t c = 0; c < o.contour_count; c++) {
      const uint32_t last = poly_ends[c];
      for (uint32_t i = begin; i <= last; i++) {
        const PixelPoint& a = poly[i];
        const PixelPoint& b = poly[i == last ? begin : i + 1];
        if ((y >= a.y) == (y >= b.y)) continue;
        if (n >= TTF_MAX_CROSSINGS) continue;
        xs[n++] = crossing(a, b, y);
      }
      begin = last + 1;
    }
    fill_row(target->coverage + static_cast<int64_t>(j) * target->width, target->width, xs, n, fill);
  }
  return 0;
}
