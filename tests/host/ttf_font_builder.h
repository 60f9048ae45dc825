// Builds small TrueType fonts in memory for the renderer's tests: a table
// directory over any set of tables, and glyf/loca/cmap/hmtx contents from
// simple descriptions. Tables can be left out or corrupted to reach every
// error path.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ttftest {

using Bytes = std::vector<uint8_t>;

// Only the low 16 bits are kept, so a signed value cast to uint16_t goes out in two's complement:
// -100 is written as FF 9C.
inline void be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void be32(Bytes& b, uint32_t v) {
  be16(b, v >> 16);
  be16(b, v & 0xFFFF);
}
// Overwrites two bytes already present and never grows the buffer, so at + 1 must lie inside b.
inline void put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

struct Pt {
  int32_t x, y;
  bool on;
};
using Contour = std::vector<Pt>;

// A simple glyph with full 16-bit coordinates and no instructions.
inline Bytes simple_glyph(const std::vector<Contour>& contours) {
  Bytes g;
  be16(g, static_cast<uint32_t>(contours.size()));
  for (int i = 0; i < 4; i++) be16(g, 0);  // bounding box, unused by the renderer
  uint32_t end = 0;
  for (const Contour& c : contours) {
    end += static_cast<uint32_t>(c.size());
    // The format stores the index of each contour's last point, counted over the whole glyph:
    // contours of 4 and 3 points give 3 and 6.
    be16(g, end - 1);
  }
  be16(g, 0);  // instruction length
  // Only the on-curve bit is ever set. With the short, repeat and same-value bits clear, a reader
  // expects a 16-bit delta for every coordinate, which the loops below write.
  for (const Contour& c : contours)
    for (const Pt& p : c) g.push_back(p.on ? 1 : 0);
  // Deltas run on across contours, so prev is reset only between the x and y passes. rect(0, 0,
  // 100, 50) gives x deltas 0, 100, 0, -100 and y deltas 0, 0, 50, 0.
  int32_t prev = 0;
  for (const Contour& c : contours)
    for (const Pt& p : c) {
      be16(g, static_cast<uint16_t>(p.x - prev));
      prev = p.x;
    }
  prev = 0;
  for (const Contour& c : contours)
    for (const Pt& p : c) {
      be16(g, static_cast<uint16_t>(p.y - prev));
      prev = p.y;
    }
  return g;
}

// With x0 < x1 and y0 < y1 the points run counter-clockwise (y up); swapping x0 and x1 reverses
// the winding.
inline Contour rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return {{x0, y0, true}, {x1, y0, true}, {x1, y1, true}, {x0, y1, true}};
}

struct Component {
  uint16_t flags;  // ARGS_ARE_XY (0x2) and ARGS_ARE_WORDS (0x1) set by default
  uint16_t glyph;
  int16_t dx, dy;
  // compound_glyph writes these values but sets no scale bit, so flags must announce as many
  // values as are listed here.
  std::vector<uint16_t> transform;  // F2Dot14 values after the arguments
};

inline Bytes compound_glyph(const std::vector<Component>& parts) {
  Bytes g;
  be16(g, 0xFFFF);  // -1 contours
  for (int i = 0; i < 4; i++) be16(g, 0);
  for (size_t i = 0; i < parts.size(); i++) {
    const Component& c = parts[i];
    // 0x20 says that another component follows; a reader walks on until it meets a component
    // without it.
    uint16_t fl = c.flags | (i + 1 < parts.size() ? 0x20 : 0);
    be16(g, fl);
    be16(g, c.glyph);
    if (fl & 1) {
      be16(g, static_cast<uint16_t>(c.dx));
      be16(g, static_cast<uint16_t>(c.dy));
    } else {
      // Without the words flag an offset keeps only its low byte, so dx and dy must fit -128 to
      // 127.
      g.push_back(static_cast<uint8_t>(c.dx));
      g.push_back(static_cast<uint8_t>(c.dy));
    }
    for (uint16_t t : c.transform) be16(g, t);
  }
  return g;
}

// A cmap format-4 subtable from segments (start, end, delta, and optional
// glyph array used through idRangeOffset).
struct Segment {
  uint16_t start, end, delta;
  std::vector<uint16_t> glyphs;  // non-empty: mapped through idRangeOffset
};

inline Bytes cmap_format4(std::vector<Segment> segs) {
  // The format requires a last segment ending at 0xFFFF; delta 1 wraps that code to glyph 0. The
  // caller's segments are written in the order given, so they must already ascend.
  segs.push_back({0xFFFF, 0xFFFF, 1, {}});
  const uint32_t n = static_cast<uint32_t>(segs.size());
  Bytes t;
  be16(t, 4);
  be16(t, 0);  // length, patched below
  be16(t, 0);
  be16(t, n * 2);
  be16(t, 0);
  be16(t, 0);
  be16(t, 0);
  for (const Segment& s : segs) be16(t, s.end);
  be16(t, 0);
  for (const Segment& s : segs) be16(t, s.start);
  for (const Segment& s : segs) be16(t, s.delta);
  // idRangeOffset array, then the glyph arrays after it.
  size_t ranges = t.size();
  // An offset of 0 means the glyph is code + delta, modulo 65536.
  for (uint32_t i = 0; i < n; i++) be16(t, 0);
  for (uint32_t i = 0; i < n; i++) {
    if (segs[i].glyphs.empty()) continue;
    size_t at = ranges + 2 * i;
    // The offset counts from its own entry, not from the table's start. With one mapped segment
    // plus the closing one, the entry is at 28 and the glyphs start at 32, so 4 is stored.
    put16(t, at, static_cast<uint32_t>(t.size() - at));
    for (uint16_t g : segs[i].glyphs) be16(t, g);
  }
  put16(t, 2, static_cast<uint32_t>(t.size()));
  return t;
}

struct CmapRecord {
  uint16_t platform, encoding;
  Bytes subtable;
};

inline Bytes cmap_table(const std::vector<CmapRecord>& recs) {
  Bytes t;
  be16(t, 0);
  be16(t, static_cast<uint32_t>(recs.size()));
  // Subtable offsets count from the start of the cmap table; with two records the first subtable
  // is at 20.
  uint32_t off = 4 + 8 * static_cast<uint32_t>(recs.size());
  for (const CmapRecord& r : recs) {
    be16(t, r.platform);
    be16(t, r.encoding);
    be32(t, off);
    off += static_cast<uint32_t>(r.subtable.size());
  }
  for (const CmapRecord& r : recs) t.insert(t.end(), r.subtable.begin(), r.subtable.end());
  return t;
}

struct Font {
  uint16_t units_per_em = 1000;
  int16_t loc_format = 1;
  std::vector<Bytes> glyphs;               // glyph 0 first
  std::vector<uint16_t> advances = {500};  // one long metric per entry
  // Maps only code 65, to glyph 1: the delta 1 - 65 wraps to 65472, and 65 + 65472 is 1 modulo
  // 65536.
  Bytes cmap = cmap_table({{3, 1, cmap_format4({{65, 65, static_cast<uint16_t>(1 - 65), {}}})}});
  std::map<std::string, Bytes> overrides;  // table replaced (empty: left out)
  std::map<std::string, bool> omit;

  std::map<std::string, Bytes> tables() const {
    std::map<std::string, Bytes> t;
    Bytes head(54, 0);
    put16(head, 18, units_per_em);
    put16(head, 50, static_cast<uint16_t>(loc_format));
    t["head"] = head;
    Bytes maxp(6, 0);
    put16(maxp, 4, static_cast<uint32_t>(glyphs.size()));
    t["maxp"] = maxp;
    Bytes glyf, loca;
    for (const Bytes& g : glyphs) {
      if (loc_format) be32(loca, static_cast<uint32_t>(glyf.size()));
      else be16(loca, static_cast<uint32_t>(glyf.size() / 2));
      glyf.insert(glyf.end(), g.begin(), g.end());
      // The short loca format stores offsets halved, so each glyph must start at an even byte.
      if (glyf.size() % 2) glyf.push_back(0);
    }
    // One closing offset makes loca a glyph longer than the list, since a glyph's length is the
    // next offset minus its own. An empty glyph yields two equal offsets.
    if (loc_format) be32(loca, static_cast<uint32_t>(glyf.size()));
    else be16(loca, static_cast<uint32_t>(glyf.size() / 2));
    t["glyf"] = glyf;
    t["loca"] = loca;
    Bytes hhea(36, 0);
    put16(hhea, 34, static_cast<uint32_t>(advances.size()));
    t["hhea"] = hhea;
    Bytes hmtx;
    for (uint16_t a : advances) {
      be16(hmtx, a);
      be16(hmtx, 0);
    }
    t["hmtx"] = hmtx;
    t["cmap"] = cmap;
    // Overrides come first, so omit wins for a tag in both. An empty override keeps its directory
    // entry with length 0, while omit removes the entry.
    for (const auto& kv : overrides) t[kv.first] = kv.second;
    for (const auto& kv : omit)
      if (kv.second) t.erase(kv.first);
    return t;
  }

  Bytes build() const {
    std::map<std::string, Bytes> t = tables();
    Bytes out;
    be32(out, 0x00010000);
    be16(out, static_cast<uint32_t>(t.size()));
    be16(out, 0);
    be16(out, 0);
    be16(out, 0);
    uint32_t off = 12 + 16 * static_cast<uint32_t>(t.size());
    for (const auto& kv : t) {
      // Each tag must be four characters, or the fields after it shift. The map's order keeps the
      // directory sorted by tag.
      for (char c : kv.first) out.push_back(static_cast<uint8_t>(c));
      be32(out, 0);
      be32(out, off);
      be32(out, static_cast<uint32_t>(kv.second.size()));
      // This rounding must match the padding written below: head is listed with length 54 but
      // takes 56 bytes.
      off += static_cast<uint32_t>((kv.second.size() + 3) & ~size_t(3));
    }
    for (const auto& kv : t) {
      out.insert(out.end(), kv.second.begin(), kv.second.end());
      while (out.size() % 4) out.push_back(0);
    }
    return out;
  }
};

// Offset of a table's directory entry in a built font.
inline size_t dir_entry(const Bytes& font, const std::string& tag) {
  uint32_t n = (font[4] << 8) | font[5];
  for (uint32_t i = 0; i < n; i++) {
    size_t e = 12 + 16 * i;
    if (std::string(font.begin() + static_cast<long>(e), font.begin() + static_cast<long>(e) + 4) == tag) return e;
  }
  return 0;
}

}  // namespace ttftest
