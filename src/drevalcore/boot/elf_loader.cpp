// ELF64 loader for AArch64 executables and position-independent images.
// Nothing in the start-up calls it. Every read of the image is checked against
// the image size; segments are copied to base + p_vaddr (DYN images load at
// 0x400000, EXEC images at their own addresses).
#include "drevalcore/boot/loader.h"

namespace {

constexpr uint64_t ELF_DYN_BASE = 0x400000;
constexpr uint16_t ET_EXEC = 2, ET_DYN = 3, EM_AARCH64 = 183;
constexpr uint32_t PT_LOAD = 1, SHT_RELA = 4;
constexpr uint32_t R_AARCH64_NONE = 0, R_AARCH64_ABS64 = 257, R_AARCH64_RELATIVE = 1027;

uint64_t rd(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

struct Image {
  const uint8_t* bytes;
  uint64_t size;
  bool has(uint64_t off, uint64_t len) const { return off <= size && len <= size - off; }
};

bool elf_check_header(const Image& im) {
  if (!im.has(0, 64)) return false;
  const uint8_t* h = im.bytes;
  if (h[0] != 0x7F || h[1] != 'E' || h[2] != 'L' || h[3] != 'F') return false;
  if (h[4] != 2 || h[5] != 1 || h[6] != 1) return false;  // 64-bit, little-endian, version 1
  uint64_t type = rd(h + 16, 2);
  if (type != ET_EXEC && type != ET_DYN) return false;
  return rd(h + 18, 2) == EM_AARCH64;
}

void store64(uint64_t addr, uint64_t v) {
  auto* p = reinterpret_cast<uint8_t*>(addr);
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool elf_load_segments(const Image& im, uint64_t base) {
  uint64_t phoff = rd(im.bytes + 32, 8), phentsize = rd(im.bytes + 54, 2), phnum = rd(im.bytes + 56, 2);
  if (phnum && (phentsize < 56 || !im.has(phoff, phentsize * phnum))) return false;
  for (uint64_t i = 0; i < phnum; i++) {
    const uint8_t* ph = im.bytes + phoff + i * phentsize;
    if (rd(ph, 4) != PT_LOAD) continue;
    uint64_t off = rd(ph + 8, 8), vaddr = rd(ph + 16, 8), filesz = rd(ph + 32, 8), memsz = rd(ph + 40, 8);
    if (filesz > memsz || !im.has(off, filesz)) return false;
    auto* dst = reinterpret_cast<uint8_t*>(base + vaddr);
    for (uint64_t b = 0; b < filesz; b++) dst[b] = im.bytes[off + b];
    for (uint64_t b = filesz; b < memsz; b++) dst[b] = 0;
  }
  return true;
}

bool elf_apply_relocations(const Image& im, uint64_t base) {
  uint64_t shoff = rd(im.bytes + 40, 8), shentsize = rd(im.bytes + 58, 2), shnum = rd(im.bytes + 60, 2);
  if (shnum == 0) return true;
  if (shentsize < 64 || !im.has(shoff, shentsize * shnum)) return false;
  for (uint64_t i = 0; i < shnum; i++) {
    const uint8_t* sh = im.bytes + shoff + i * shentsize;
    if (rd(sh + 4, 4) != SHT_RELA) continue;
    uint64_t link = rd(sh + 40, 4);
    if (link >= shnum) return false;
    const uint8_t* symsh = im.bytes + shoff + link * shentsize;
    uint64_t symoff = rd(symsh + 24, 8), symsize = rd(symsh + 32, 8), syment = rd(symsh + 56, 8);
    if (syment == 0) return false;
    uint64_t nsyms = symsize / syment;
    if (nsyms && (syment < 24 || !im.has(symoff, nsyms * syment))) return false;
    uint64_t off = rd(sh + 24, 8), size = rd(sh + 32, 8);
    if (!im.has(off, size)) return false;
    for (uint64_t r = 0; r + 24 <= size; r += 24) {
      const uint8_t* e = im.bytes + off + r;
      uint64_t r_offset = rd(e, 8), info = rd(e + 8, 8);
      int64_t addend = static_cast<int64_t>(rd(e + 16, 8));
      uint64_t sym = info >> 32, type = info & 0xFFFFFFFFu;
      uint64_t value = 0;
      if (sym < nsyms) value = rd(im.bytes + symoff + sym * syment + 8, 8);
      else if (sym != 0) return false;
      if (type == R_AARCH64_NONE) continue;
      if (type == R_AARCH64_ABS64) store64(base + r_offset, value + base + static_cast<uint64_t>(addend));
      else if (type == R_AARCH64_RELATIVE) store64(base + r_offset, base + static_cast<uint64_t>(addend));
      else return false;
    }
  }
  return true;
}

}  // namespace

int32_t elf_load_image(const uint8_t* image, uint64_t image_size, uint64_t* entry_out) {
  if (!image || !entry_out) return 0;
  Image im{image, image_size};
  if (!elf_check_header(im)) return 0;
  uint64_t base = rd(image + 16, 2) == ET_DYN ? ELF_DYN_BASE : 0;
  if (!elf_load_segments(im, base) || !elf_apply_relocations(im, base)) return 0;
  *entry_out = base + rd(image + 24, 8);
  return 1;
}
