// Glyph cache: rendered glyphs in fixed 80 x 80 slots, keyed by font, code
// point and pixel size. A miss takes the first invalid slot, else the victim
// slot in round-robin order (hits play no part). Also the font capsule
// loader and the renderer's heap shims.
#include "drevalcore/mm/kheap.h"
#include "drevalcore/math/q48.h"
#include "drevalcore/display/ttf.h"

// Must run before the first render, since the valid flags decide which slots are free. A null
// slots array yields a count of 0, which ttf_cache_render rejects.
void ttf_cache_init(GlyphCache* cache, GlyphCacheSlot* slots, uint32_t slot_count) {
  if (cache == nullptr) return;
  cache->slots = slots;
  cache->slot_count = slots ? slot_count : 0;
  cache->victim = 0;
  for (uint32_t i = 0; i < cache->slot_count; i++) {
    slots[i].valid = 0;
    slots[i].hits = 0;
  }
}

int32_t ttf_cache_render(GlyphCache* cache, const TtfFont* font, uint32_t code_point, uint32_t pixel_size,
                         GlyphBitmap* out, int32_t* hit) {
  if (cache == nullptr || font == nullptr || out == nullptr) return TTF_ERR_MALFORMED;
  if (pixel_size > TTF_CACHE_MAX_PIXEL_SIZE) return TTF_ERR_UNSUPPORTED;
  if (cache->slots == nullptr || cache->slot_count == 0) return TTF_ERR_MALFORMED;

  GlyphCacheSlot* slot = nullptr;
  // The scan goes on past the first free slot because a match may still sit in a later one.
  for (uint32_t i = 0; i < cache->slot_count; i++) {
    GlyphCacheSlot& s = cache->slots[i];
    // Fonts are matched by address, not content. Loading another font into the same TtfFont object
    // would keep matching old glyphs until the cache is initialised again.
    if (s.valid && s.font == font && s.code_point == code_point && s.pixel_size == pixel_size) {
      s.hits++;
      if (hit) *hit = 1;
      *out = GlyphBitmap{s.coverage, static_cast<int32_t>(s.width), static_cast<int32_t>(s.height)};
      return 0;
    }
    if (slot == nullptr && !s.valid) slot = &s;
  }
  if (slot == nullptr) {
    // With three slots, all valid, successive misses evict 0, 1, 2 and then 0 again. A bitmap
    // handed out earlier points into its slot, so its pixels change once that slot is reused.
    slot = &cache->slots[cache->victim % cache->slot_count];
    cache->victim = (cache->victim + 1) % cache->slot_count;
  }

  // Clears what the previous glyph left, so none of its coverage can remain around the new one.
  for (uint8_t& b : slot->coverage) b = 0;
  const uint32_t glyph = ttf_cmap_lookup(font, code_point);
  // Pixels per font unit: 32 pixels at 2048 units per em gives 1/64.
  const fx scale = static_cast<fx>(q48_div(static_cast<uint64_t>(pixel_size) * Q48_ONE,
                                           static_cast<uint64_t>(font->units_per_em) * Q48_ONE));
  GlyphBitmap target{slot->coverage, static_cast<int32_t>(TTF_CACHE_SLOT_SIZE),
                     static_cast<int32_t>(TTF_CACHE_SLOT_SIZE)};
  int32_t rc = ttf_rasterize(font, glyph, scale, fx_from_int(8), fx_from_int(static_cast<int64_t>(pixel_size) + 8),
                             255, &target);
  // The old coverage is already gone, so the slot must be marked invalid or its old key would
  // match a damaged bitmap. The next miss can then take it as a free slot.
  if (rc != 0) {
    slot->valid = 0;
    return rc;
  }
  slot->valid = 1;
  slot->font = font;
  slot->code_point = code_point;
  slot->pixel_size = pixel_size;
  slot->width = TTF_CACHE_SLOT_SIZE;
  slot->height = TTF_CACHE_SLOT_SIZE;
  slot->hits = 0;
  if (hit) *hit = 0;
  *out = target;
  return 0;
}

// The capsule is validated before its payload is parsed. ttf_parse_font keeps a pointer to the
// payload instead of copying it, so the arena must outlive the font.
int32_t ttf_load_font_capsule(const CapsuleDirectory* dir, const CapsuleDescriptor* descs,
                              const CapsuleName* names, const uint8_t* arena, const char* name, TtfFont* out) {
  if (dir == nullptr || descs == nullptr || names == nullptr || arena == nullptr || name == nullptr ||
      out == nullptr)
    return TTF_ERR_MALFORMED;
  const CapsuleDescriptor* d = capsule_find_by_name(dir, descs, names, name);
  if (d == nullptr) return TTF_ERR_MISSING;
  if (capsule_validate(d, arena, dir->arena_size, 1) != CAPSULE_VALID) return TTF_ERR_MALFORMED;
  const uint8_t* payload = capsule_payload(d, arena);
  if (payload == nullptr) return TTF_ERR_MALFORMED;
  return ttf_parse_font(payload, d->payload_length, out);
}

void* ttf_malloc(uint64_t size) { return kmalloc(size); }
void* ttf_aligned_malloc(uint64_t size, uint64_t align) { return kmalloc_aligned(size, align); }
void ttf_free(void* p) { kfree(p); }
