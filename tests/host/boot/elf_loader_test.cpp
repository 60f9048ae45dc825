// The ELF64 loader on small images built here. EXEC images load at their own
// addresses, so the segments and relocations target a host buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "drevalcore/boot/loader.h"

namespace {

void put(std::vector<uint8_t>& b, size_t off, uint64_t v, int n) {
  if (b.size() < off + n) b.resize(off + n);
  for (int i = 0; i < n; i++) b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

alignas(16) uint8_t target[256];

// Header, one PT_LOAD of 16 bytes to `target`, a symbol table and one RELA entry.
std::vector<uint8_t> make_image(uint16_t machine, uint32_t rel_type) {
  std::vector<uint8_t> b(64, 0);
  b[0] = 0x7F; b[1] = 'E'; b[2] = 'L'; b[3] = 'F';
  b[4] = 2; b[5] = 1; b[6] = 1;
  put(b, 16, 2, 2);            // EXEC
  put(b, 18, machine, 2);
  put(b, 24, reinterpret_cast<uint64_t>(target) + 4, 8);  // entry
  put(b, 32, 64, 8);           // phoff
  put(b, 54, 56, 2);           // phentsize
  put(b, 56, 1, 2);            // phnum
  // Program header at 64: PT_LOAD, file bytes at 200, 16 bytes, memsz 32.
  put(b, 64, 1, 4);
  put(b, 64 + 8, 200, 8);
  put(b, 64 + 16, reinterpret_cast<uint64_t>(target), 8);
  put(b, 64 + 32, 16, 8);
  put(b, 64 + 40, 32, 8);
  // Segment bytes.
  for (int i = 0; i < 16; i++) put(b, 200 + i, 0xA0 + i, 1);
  // Symbol table at 216: two 24-byte symbols, the second with value 0x1000.
  put(b, 216 + 24 + 8, 0x1000, 8);
  // RELA at 264: one entry writing at target + 64.
  put(b, 264, reinterpret_cast<uint64_t>(target) + 64, 8);
  put(b, 264 + 8, (uint64_t{1} << 32) | rel_type, 8);
  put(b, 264 + 16, 0x20, 8);
  // Section headers at 288: null, symtab, rela.
  size_t sh = 288;
  put(b, 40, sh, 8);
  put(b, 58, 64, 2);
  put(b, 60, 3, 2);
  put(b, sh + 64 + 4, 2, 4);    // SHT_SYMTAB
  put(b, sh + 64 + 24, 216, 8);
  put(b, sh + 64 + 32, 48, 8);
  put(b, sh + 64 + 56, 24, 8);
  put(b, sh + 128 + 4, 4, 4);   // SHT_RELA
  put(b, sh + 128 + 24, 264, 8);
  put(b, sh + 128 + 32, 24, 8);
  put(b, sh + 128 + 40, 1, 4);  // link: symtab
  put(b, sh + 128 + 56, 24, 8);
  put(b, sh + 192 - 1, 0, 1);
  return b;
}

uint64_t read64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

TEST(ElfLoader, LoadsSegmentsAndAppliesAbs64) {
  std::memset(target, 0xFF, sizeof target);
  auto img = make_image(183, 257);
  uint64_t entry = 0;
  ASSERT_EQ(elf_load_image(img.data(), img.size(), &entry), 1);
  EXPECT_EQ(entry, reinterpret_cast<uint64_t>(target) + 4);
  for (int i = 0; i < 16; i++) EXPECT_EQ(target[i], 0xA0 + i);
  for (int i = 16; i < 32; i++) EXPECT_EQ(target[i], 0);  // zero-filled up to memsz
  EXPECT_EQ(read64(target + 64), 0x1000u + 0x20u);         // symbol value + base 0 + addend
}

TEST(ElfLoader, RelativeRelocation) {
  auto img = make_image(183, 1027);
  uint64_t entry = 0;
  ASSERT_EQ(elf_load_image(img.data(), img.size(), &entry), 1);
  EXPECT_EQ(read64(target + 64), 0x20u);
}

TEST(ElfLoader, RefusesOtherMachinesUnknownRelocationsAndTruncation) {
  uint64_t entry = 77;
  auto other = make_image(62, 1027);
  EXPECT_EQ(elf_load_image(other.data(), other.size(), &entry), 0);
  auto badrel = make_image(183, 5);
  EXPECT_EQ(elf_load_image(badrel.data(), badrel.size(), &entry), 0);
  auto good = make_image(183, 1027);
  EXPECT_EQ(elf_load_image(good.data(), 100, &entry), 0);  // program header cut off
  EXPECT_EQ(elf_load_image(good.data(), 210, &entry), 0);  // segment bytes cut off
  EXPECT_EQ(elf_load_image(nullptr, 0, &entry), 0);
  EXPECT_EQ(entry, 77u);
}

}  // namespace
